# Label placement of 10 000 candidates, and the rectangle tree beside boost::geometry's R-tree (header-only).
viewer_add_benchmark(bench_vector2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_vector2d.cpp LIBS viewer_view2d)
