# The scene's frame on llvmpipe over a synthetic tile: water, overlays, output and the slot ring.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_frame_water_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_water_gl.cpp TIMEOUT 600
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_frame_output_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_output_gl.cpp TIMEOUT 600
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
