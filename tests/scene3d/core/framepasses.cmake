# The frame's pass plan: which passes run for the visual-mode flags, night and the scene's contents.
viewer_add_test(test_frame_pass_plan SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_pass_plan.cpp LIBS viewer_scene3d_core)
