# Object animation scripts: the per-frame calls through the script thread.
viewer_add_benchmark(bench_animation_scripts SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_animation_scripts.cpp
                     LIBS viewer_render)
