# Sampling through bindless handles on the substitute against plain sampling (run under xvfb-run).
viewer_add_benchmark(bench_gl_bindless SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gl_bindless.cpp
                     LIBS viewer_gltest viewer_glcore viewer_resources)
