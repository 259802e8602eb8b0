# The 3D view's wiring against the view's own viewer and scene classes.
viewer_add_test(test_visual_view_wiring SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_visual_view_wiring.cpp
                LIBS viewer_scene3d viewer_net)
