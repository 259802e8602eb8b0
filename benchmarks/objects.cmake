# Object renderer: the CPU frame preparation of dynamic objects.
viewer_add_benchmark(bench_objects SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_objects.cpp LIBS viewer_render)
