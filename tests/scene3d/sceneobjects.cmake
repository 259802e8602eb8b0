# The scene's placement of a processed tile's static objects.
viewer_add_test(test_scene_objects SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scene_objects.cpp LIBS viewer_scene3d)
