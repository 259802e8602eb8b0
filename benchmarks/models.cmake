# Object model records: parsing throughput beside memcpy.
viewer_add_benchmark(bench_model_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_model_records.cpp
                     LIBS viewer_net Qt5::Gui)
# Material sampling of 512 materials through the bindless substitute beside one plain texture array (xvfb-run).
viewer_add_benchmark(bench_material_sampling SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_material_sampling.cpp
                     LIBS viewer_gltest viewer_glcore viewer_resources)
