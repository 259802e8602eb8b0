# objects2d-icons: draws the symbol icons of the 2D object layer into resources/objects2d/ (run by hand when the
# artwork changes; the PNG files are kept in the tree).
viewer_add_tool(objects2d-icons SOURCES ${CMAKE_CURRENT_LIST_DIR}/objects2d-icons/main.cpp LIBS Qt5::Gui)
