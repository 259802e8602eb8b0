# Tests of the visual controller, its UDP receiver and recording, and the fuzz target of the command decoder.
viewer_add_test(test_visual_controller SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_visual_controller.cpp
                LIBS viewer_net viewer_resources Qt5::Network TIMEOUT 120)
viewer_add_test(test_visual_harness SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_visual_harness.cpp
                LIBS viewer_net Qt5::Network TIMEOUT 180)
if(TARGET visual-harness AND TARGET test_visual_harness)
  add_dependencies(test_visual_harness visual-harness)
endif()
viewer_add_fuzzer(fuzz_command_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_command_decoder.cpp
                  LIBS viewer_net viewer_resources)
viewer_add_test(test_visual_udp SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_visual_udp.cpp
                LIBS viewer_net Qt5::Network TIMEOUT 60)
if(TARGET host-sim AND TARGET test_visual_harness)
  add_dependencies(test_visual_harness host-sim)
endif()
viewer_add_test(test_command_port_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_command_port_reader.cpp
                LIBS viewer_net Qt5::Network TIMEOUT 60)
