# The 3D scene's start at the product's sizes and the surface-map arrays' set-up (run under xvfb-run).
viewer_add_benchmark(bench_scene_start SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_scene_start.cpp
                     LIBS viewer_gltest viewer_scene3d viewer_terrain viewer_glcore viewer_resources)
