# host-sim's script reader, its command bytes and its answer lines (the tool against a live peer is tested with the
# visual harness in tests/net).
viewer_add_test(test_host_script SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_script.cpp LIBS viewer_hostsim_script)
# The 3D demo script with the viewer, map-server-sim and host-sim.
viewer_add_test(test_run_3d_demo GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_run_3d_demo.cpp
                LIBS Qt5::Gui TIMEOUT 300)
if(TARGET test_run_3d_demo)
  add_dependencies(test_run_3d_demo viewer libviewer map-server-sim host-sim)
endif()
# host-sim's wait against a stand-in view answering on 127.0.0.1.
viewer_add_test(test_host_sim_wait SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_sim_wait.cpp LIBS Qt5::Network
                TIMEOUT 600)
if(TARGET test_host_sim_wait)
  add_dependencies(test_host_sim_wait host-sim)
endif()
