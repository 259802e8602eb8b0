viewer_add_benchmark(bench_meteo SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_meteo.cpp LIBS viewer_geo viewer_resources)
