# Object renderer: the light-range table, buffers, cloud noise and the culling passes on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_object_renderer GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_renderer.cpp
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
