# Buildings and bridges: records, type descriptions, list checks and the per-frame gathering on the CPU.
viewer_add_test(test_building_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_building_records.cpp LIBS viewer_terrain)
# The renderer on llvmpipe: programs, the command pass and small read-back frames of buildings and bridges.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_building_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_building_gl.cpp
                  LIBS viewer_gltest viewer_terrain viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# Building and bridge records, fuzzed: the reader is built into the target (the fuzzing build has no terrain library).
viewer_add_fuzzer(fuzz_building_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_building_records.cpp
                  ${VIEWER_SOURCE_ROOT}/terrain/buildings/BuildingRecords.cpp LIBS viewer_net)
