# The scene state the controller's commands set: time, screen settings, winds, clouds and fog, visual mode, video
# frames, stars.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_scene_state GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scene_state.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
# Tiles on the resource thread and the pending-tile queue of the GUI thread, and the frame's snapshot.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_scene_tiles GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scene_tiles.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources TIMEOUT 600)
endif()
