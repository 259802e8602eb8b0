# The scene's signals and slots towards its workers, the worker-context hand-over and the flush fences.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_scene_signals GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scene_signals.cpp
                ${CMAKE_CURRENT_LIST_DIR}/core/RecordingVisualScene.h LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
