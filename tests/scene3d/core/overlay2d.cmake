# The 2D overlay output.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_overlay2d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_overlay2d.cpp
                LIBS viewer_gltest viewer_scene3d_core viewer_resources)
endif()
