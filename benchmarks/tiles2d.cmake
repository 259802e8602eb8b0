viewer_add_benchmark(bench_tiles2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tiles2d.cpp LIBS viewer_view2d)
