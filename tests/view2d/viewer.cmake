# The 2D viewer, its command stream and answers, the view factory and the view-host tool.
viewer_add_test(test_map_commands2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_map_commands2d.cpp
                LIBS viewer_view2d viewer_net Qt5::Network)
viewer_add_fuzzer(fuzz_map_commands2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_map_commands2d.cpp
                  LIBS viewer_view2d_input)
# The view as a host program sees it: view-host and map-server-sim as processes.
viewer_add_test(test_viewer2d_process GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer2d_process.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ViewHostProcess.h LIBS Qt5::Network TIMEOUT 240)
if(TARGET test_viewer2d_process)
  add_dependencies(test_viewer2d_process view-host map-server-sim libviewer)
endif()
# The viewer in this process, built by the factory inside a test host, against map-server-sim.
viewer_add_test(test_viewer2d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer2d.cpp
                ${CMAKE_CURRENT_LIST_DIR}/Viewer2DTestHost.h LIBS libviewer Qt5::Network Qt5::Test TIMEOUT 240)
if(TARGET test_viewer2d)
  add_dependencies(test_viewer2d map-server-sim)
endif()
# Closing the view while its servers are slow.
viewer_add_test(test_viewer2d_shutdown GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer2d_shutdown.cpp
                ${CMAKE_CURRENT_LIST_DIR}/ViewHostProcess.h LIBS Qt5::Network TIMEOUT 120)
if(TARGET test_viewer2d_shutdown)
  add_dependencies(test_viewer2d_shutdown view-host libviewer)
endif()
# The map as a user sees it: frames of the view against map-server-sim, read back.
viewer_add_test(test_map_picture2d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_map_picture2d.cpp
                ${CMAKE_CURRENT_LIST_DIR}/Viewer2DTestHost.h LIBS libviewer Qt5::Network Qt5::Test TIMEOUT 240)
if(TARGET test_map_picture2d)
  add_dependencies(test_map_picture2d map-server-sim)
endif()
