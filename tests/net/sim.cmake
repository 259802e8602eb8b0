# The map-server simulator as a process.
viewer_add_test(test_map_server_sim SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_map_server_sim.cpp
                LIBS viewer_net Qt5::Gui Qt5::Network TIMEOUT 120)
if(TARGET test_map_server_sim)
  add_dependencies(test_map_server_sim map-server-sim)
endif()
# The map-server worker and the answer readers against the simulator.
viewer_add_test(test_sim_interop SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sim_interop.cpp
                LIBS viewer_net viewer_terrain Qt5::Gui Qt5::Network TIMEOUT 120)
if(TARGET test_sim_interop)
  add_dependencies(test_sim_interop map-server-sim)
endif()
