# Relief tile decoding.
viewer_add_benchmark(bench_relief SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_relief.cpp LIBS viewer_net)
