# The tile thread's selection and update per frame for a 1920 x 1056 view, at rest and in flight.
viewer_add_benchmark(bench_tiles3d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tiles3d.cpp LIBS viewer_scene3d_core)
