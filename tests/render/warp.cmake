# Projector warp: the channel's meshes on the CPU and the warp output on llvmpipe.
viewer_add_test(test_warp_meshes SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_warp_meshes.cpp LIBS viewer_render)
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_warp_renderer GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_warp_renderer.cpp
                  LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_warp_scene GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_warp_scene.cpp
                  LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
