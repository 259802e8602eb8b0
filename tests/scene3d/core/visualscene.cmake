# The scene interface, its slots and the screen-ray unprojection.
viewer_add_test(test_visual_scene SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_visual_scene.cpp
                ${CMAKE_CURRENT_LIST_DIR}/RecordingVisualScene.h LIBS viewer_scene3d_core viewer_net)
