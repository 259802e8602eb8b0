# The 3D scene's start: the program to its first picture (against map-server-sim), the scene's start at the product's
# sizes and the surface-map arrays' set-up (run under xvfb-run).
viewer_add_benchmark(bench_scene_start SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_scene_start.cpp
                     LIBS viewer_gltest viewer_scene3d viewer_terrain viewer_glcore viewer_resources Qt5::Network)
if(TARGET bench_scene_start)
  target_compile_definitions(bench_scene_start PRIVATE VIEWER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(bench_scene_start viewer libviewer map-server-sim)
endif()
