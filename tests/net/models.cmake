# Object model records: models, materials, textures, meshes and lights.
viewer_add_test(test_model_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_records.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ModelRecordBytes.h LIBS viewer_net Qt5::Gui)
# The part records of object types are read in the scene core, which the fuzzing build does not make: their reader
# (free of GL) is compiled into the target.
viewer_add_fuzzer(fuzz_model_records
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_model_records.cpp ${VIEWER_SOURCE_ROOT}/scene3d/core/ObjectPartRecords.cpp
                  LIBS viewer_net viewer_geo Qt5::Gui)
