# Map-server simulator (test tool): build/bin/map-server-sim.
file(GLOB _map_server_sim_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/map-server-sim/*.cpp
     ${CMAKE_CURRENT_LIST_DIR}/map-server-sim/*.h)
viewer_add_tool(map-server-sim SOURCES ${_map_server_sim_sources} LIBS viewer_net Qt5::Core Qt5::Gui Qt5::Network)
