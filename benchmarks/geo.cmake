# Projection and geodesic speed beside PROJ and GeographicLib on the same points.
if(VIEWER_BENCHMARKS AND NOT VIEWER_FUZZ)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::VIEWER_GEO_PROJ)
    pkg_check_modules(VIEWER_GEO_PROJ REQUIRED IMPORTED_TARGET GLOBAL proj)
  endif()
  if(NOT TARGET PkgConfig::VIEWER_GEO_GEOGRAPHICLIB)
    pkg_check_modules(VIEWER_GEO_GEOGRAPHICLIB REQUIRED IMPORTED_TARGET GLOBAL geographiclib)
  endif()
  viewer_add_benchmark(bench_geo SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_geo.cpp
    LIBS viewer_geo PkgConfig::VIEWER_GEO_PROJ PkgConfig::VIEWER_GEO_GEOGRAPHICLIB)
endif()
