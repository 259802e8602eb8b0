# The deferred renderer's passes at 320 x 256 (run under xvfb-run).
viewer_add_benchmark(bench_deferred
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_deferred.cpp
                             ${VIEWER_SOURCE_ROOT}/tests/render/DeferredFixture.cpp
                     LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
