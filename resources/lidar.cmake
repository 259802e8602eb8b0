# The GLSL sources of the 3D view's lidar sensors.
list(APPEND VIEWER_QRC ${CMAKE_CURRENT_SOURCE_DIR}/lidar3d.qrc)
