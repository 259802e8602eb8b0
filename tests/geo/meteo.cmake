# Earth environment service, magnetic model and 3D cameras.
viewer_add_test(test_earth_meteo SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_earth_meteo.cpp
                LIBS viewer_geo viewer_resources)
viewer_add_test(test_magnetic_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_magnetic_model.cpp
                LIBS viewer_geo)
viewer_add_test(test_geo_camera3d SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_geo_camera3d.cpp LIBS viewer_geo)
