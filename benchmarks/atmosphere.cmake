# The atmosphere's reduced precomputation and a lit deferred frame at 320 x 256 (run under xvfb-run).
viewer_add_benchmark(bench_atmosphere SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_atmosphere.cpp
                     ${VIEWER_SOURCE_ROOT}/tests/render/LitFrameScene.cpp ${VIEWER_SOURCE_ROOT}/tests/render/DeferredFixture.cpp
                     LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
if(TARGET bench_atmosphere)
  target_include_directories(bench_atmosphere PRIVATE ${VIEWER_SOURCE_ROOT}/tests ${VIEWER_SOURCE_ROOT}/tests/render)
endif()
