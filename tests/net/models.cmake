# Object model records: models, materials, textures, meshes and lights.
viewer_add_test(test_model_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_records.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ModelRecordBytes.h LIBS viewer_net Qt5::Gui)
viewer_add_fuzzer(fuzz_model_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_model_records.cpp LIBS viewer_net)
