viewer_add_test(test_startup_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_startup_settings.cpp LIBS viewer_app)
viewer_add_test(test_frame_windows GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_windows.cpp LIBS libviewer)
viewer_add_test(test_viewer_process GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer_process.cpp LIBS Qt5::Core)
add_dependencies(test_viewer_process viewer libviewer)
