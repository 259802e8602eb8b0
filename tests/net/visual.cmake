# Tests of the visual data types, the command stream decoder, the visual controller and the UDP receiver.
viewer_add_test(test_visual_types SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_visual_types.cpp LIBS viewer_net)
viewer_add_test(test_command_recorder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_command_recorder.cpp LIBS viewer_net)
viewer_add_test(test_object_table SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_table.cpp LIBS viewer_net)
