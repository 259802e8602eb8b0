# Object type descriptions and animation packets.
viewer_add_test(test_object_fields SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_fields.cpp LIBS viewer_net)
viewer_add_fuzzer(fuzz_object_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_object_packet.cpp LIBS viewer_net)
