# Clouds at 320 x 256: the march, temporal fill and aerial scattering inside a lit frame (run under xvfb-run).
viewer_add_benchmark(bench_clouds SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_clouds.cpp
                     ${VIEWER_SOURCE_ROOT}/tests/render/LitFrameScene.cpp ${VIEWER_SOURCE_ROOT}/tests/render/DeferredFixture.cpp
                     LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
if(TARGET bench_clouds)
  target_include_directories(bench_clouds PRIVATE ${VIEWER_SOURCE_ROOT}/tests ${VIEWER_SOURCE_ROOT}/tests/render)
endif()
