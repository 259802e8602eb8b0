# The frame's pass plan: which passes run for the visual-mode flags, night and the scene's contents.
viewer_add_test(test_frame_pass_plan SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_pass_plan.cpp LIBS viewer_scene3d_core)
# The scene's frame on llvmpipe over a synthetic tile: water, overlays, output and the slot ring.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_frame_water_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_water_gl.cpp TIMEOUT 600
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_frame_output_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_output_gl.cpp TIMEOUT 600
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
