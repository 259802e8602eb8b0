# Tests of the controller link and the controller tile service.
viewer_add_test(test_controller_tiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_controller_tiles.cpp
                LIBS viewer_net Qt5::Network TIMEOUT 60)
viewer_add_test(test_controller_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_controller_link.cpp
                LIBS viewer_net viewer_resources Qt5::Network TIMEOUT 120)
viewer_add_test(test_controller_harness SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_controller_harness.cpp
                LIBS viewer_net Qt5::Network TIMEOUT 120)
if(TARGET visual-harness AND TARGET test_controller_harness)
  add_dependencies(test_controller_harness visual-harness)
endif()
viewer_add_fuzzer(fuzz_controller_link SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_controller_link.cpp LIBS viewer_net)
