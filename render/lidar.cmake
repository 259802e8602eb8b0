# Lidar sensors: depth cube maps per sensor, scan lines and the cube field of the unseen volume (render/lidar/).
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lidar/CLidarRenderer.h ${CMAKE_CURRENT_LIST_DIR}/lidar/CLidarRenderer.cpp)
