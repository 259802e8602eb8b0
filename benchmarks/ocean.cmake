# One FFT ocean simulation step on the current GL (run under xvfb-run; a trend on llvmpipe).
viewer_add_benchmark(bench_ocean SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_ocean.cpp
                     LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
