# 2D tile quadtree, tile meshes, texture caches, distance ruler and the float interval search.
viewer_add_test(test_find_float_interval SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_find_float_interval.cpp
                LIBS viewer_geo)
viewer_add_test(test_tiles2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tiles2d.cpp LIBS viewer_view2d)
viewer_add_test(test_tile_grids2d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_grids2d.cpp LIBS viewer_view2d Qt5::Gui)
viewer_add_test(test_ruler2d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ruler2d.cpp LIBS viewer_view2d Qt5::Gui)
