# Command stream decoding speed beside a plain copy of the same bytes.
viewer_add_benchmark(bench_visual_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_visual_decoder.cpp
                     LIBS viewer_net viewer_resources)
