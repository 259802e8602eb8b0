# Object model records: parsing throughput beside memcpy.
viewer_add_benchmark(bench_model_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_model_records.cpp
                     LIBS viewer_net Qt5::Gui)
