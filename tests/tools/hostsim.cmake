# host-sim's script reader, its command bytes and its answer lines (the tool against a live peer is tested with the
# visual harness in tests/net).
viewer_add_test(test_host_script SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_script.cpp LIBS viewer_hostsim_script)
