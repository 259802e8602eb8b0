# GPU particle simulation at test and product size (run under xvfb-run).
viewer_add_benchmark(bench_particles
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_particles.cpp
                     LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
