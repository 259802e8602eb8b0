# Label fonts: measuring (label placement calls it per candidate label), atlas packing and font preparation.
viewer_add_benchmark(bench_font SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_font.cpp LIBS viewer_glcore viewer_resources)
