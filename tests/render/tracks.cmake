# Object tracks and tactical figures (render/tracks/): CPU tables, and drawing on llvmpipe read back at 64 x 64.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_track_math SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_track_math.cpp
                  LIBS viewer_render viewer_geo)
  viewer_add_test(test_track_gl GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_track_gl.cpp ${CMAKE_CURRENT_LIST_DIR}/test_track_frame.h
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
  viewer_add_test(test_figure_gl GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_figure_gl.cpp ${CMAKE_CURRENT_LIST_DIR}/test_track_frame.h
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
