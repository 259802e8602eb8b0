# Cloud layers, volumetric clouds and the aerial scattering pass: CPU references, shader functions in a harness,
# the passes on llvmpipe and a lit frame under an overcast sky.
viewer_add_test(test_cloud_math SOURCES ${CMAKE_CURRENT_LIST_DIR}/clouds/test_cloud_math.cpp LIBS viewer_render)
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_cloud_passes GL TIMEOUT 600 SOURCES ${CMAKE_CURRENT_LIST_DIR}/clouds/test_cloud_passes.cpp ${CMAKE_CURRENT_LIST_DIR}/clouds/CloudTestSupport.h
                  ${CMAKE_CURRENT_LIST_DIR}/AtmosphereTestSupport.h ${CMAKE_CURRENT_LIST_DIR}/DeferredFixture.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/LitFrameScene.cpp
                  LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
endif()
