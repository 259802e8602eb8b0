# Buildings and bridges: records, type descriptions, list checks and the per-frame gathering on the CPU.
viewer_add_test(test_building_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_building_records.cpp LIBS viewer_render)
