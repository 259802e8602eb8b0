# Relief tile codec.
viewer_add_test(test_relief_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_relief_codec.cpp LIBS viewer_net)
viewer_add_fuzzer(fuzz_relief_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relief_decoder.cpp LIBS viewer_net)
