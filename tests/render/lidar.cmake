# Lidar sensors: scan-line rules on the CPU; depth cube maps, the cube field and scan lines on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_lidar GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lidar.cpp
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# A sensor's scan lines in the 3D view built by its factory, fed by the map-server simulator.
viewer_add_test(test_lidar_view GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lidar_view.cpp
                LIBS viewer_gltest libviewer TIMEOUT 480)
if(TARGET test_lidar_view)
  add_dependencies(test_lidar_view map-server-sim)
endif()
