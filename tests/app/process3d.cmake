# The 3D view as a program against map-server-sim, with the test as its UDP host.
viewer_add_test(test_3d_process GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_3d_process.cpp
                LIBS Qt5::Gui Qt5::Network X11 TIMEOUT 1500)
if(TARGET test_3d_process)
  add_dependencies(test_3d_process viewer libviewer map-server-sim)
endif()
# The 3D view as a program under hostile input from its map servers and its host.
viewer_add_test(test_hostile_input GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_hostile_input.cpp
                LIBS Qt5::Gui Qt5::Network TIMEOUT 900)
if(TARGET test_hostile_input)
  add_dependencies(test_hostile_input viewer libviewer map-server-sim)
endif()
# The 3D view as a program under floods from its host (alone: the floods take the machine's cores).
viewer_add_test(test_host_floods GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_floods.cpp
                LIBS Qt5::Gui Qt5::Network TIMEOUT 900)
if(TARGET test_host_floods)
  add_dependencies(test_host_floods viewer libviewer map-server-sim)
endif()
