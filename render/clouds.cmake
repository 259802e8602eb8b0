# Cloud layers, volumetric clouds and the aerial scattering pass (render/clouds/).
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clouds/CloudMath.h ${CMAKE_CURRENT_LIST_DIR}/clouds/CloudMath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clouds/CCloudLayerRenderer.h ${CMAKE_CURRENT_LIST_DIR}/clouds/CCloudLayerRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clouds/CVolumetricClouds.h ${CMAKE_CURRENT_LIST_DIR}/clouds/CVolumetricClouds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clouds/CAerialScattering.h ${CMAKE_CURRENT_LIST_DIR}/clouds/CAerialScattering.cpp)
