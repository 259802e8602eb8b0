# The 2D scene (tile layers) and the tactical object layer, on real views.
viewer_add_test(test_object_layer2d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_layer2d.cpp
                LIBS viewer_gltest viewer_view2d viewer_resources Qt5::Widgets)
viewer_add_test(test_scene2d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scene2d.cpp
                LIBS viewer_gltest viewer_view2d viewer_resources Qt5::Widgets)
