# Tests of the geodesy core: maths, projections, geodesics and coordinate text, 2D camera, sample sets.
# PROJ and GeographicLib serve as independent references in the tests only.
if(NOT VIEWER_FUZZ)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::VIEWER_GEO_PROJ)
    pkg_check_modules(VIEWER_GEO_PROJ REQUIRED IMPORTED_TARGET GLOBAL proj)
  endif()
  if(NOT TARGET PkgConfig::VIEWER_GEO_GEOGRAPHICLIB)
    pkg_check_modules(VIEWER_GEO_GEOGRAPHICLIB REQUIRED IMPORTED_TARGET GLOBAL geographiclib)
  endif()

  viewer_add_test(test_geo_maths SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_geo_maths.cpp LIBS viewer_geo Qt5::Gui)
  viewer_add_test(test_geo_projection SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_geo_projection.cpp
    LIBS viewer_geo PkgConfig::VIEWER_GEO_PROJ)
  viewer_add_test(test_geo_geodesic SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_geo_geodesic.cpp
    LIBS viewer_geo PkgConfig::VIEWER_GEO_GEOGRAPHICLIB)
  viewer_add_test(test_geo_camera2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_geo_camera2d.cpp LIBS viewer_geo)
  viewer_add_test(test_geo_samples SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_geo_samples.cpp LIBS viewer_geo)
endif()
