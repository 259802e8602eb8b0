# A tree species grown and its 145 imposter views captured and compressed (run under xvfb-run; a trend on llvmpipe).
viewer_add_benchmark(bench_forest SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_forest.cpp
                     LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
