# The start stages' progress text and their log lines.
viewer_add_test(test_startup_status SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_startup_status.cpp LIBS viewer_scene3d_core)
