# The sky and the season in the factory-built 3D view against map-server-sim: the full moon and the winter snow.
viewer_add_test(test_frame3d_sky_season GL SERIAL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_sky_season.cpp
                        ${PROJECT_SOURCE_DIR}/tools/map-server-sim/SimTerrain.cpp
                LIBS viewer_gltest libviewer TIMEOUT 600)
if(TARGET test_frame3d_sky_season)
  add_dependencies(test_frame3d_sky_season map-server-sim)
endif()
