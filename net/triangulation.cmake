# Area triangulation (net/triangulateFigure.cpp, the only translation unit that includes CGAL).
find_package(CGAL REQUIRED)
target_link_libraries(viewer_net PRIVATE CGAL::CGAL)
