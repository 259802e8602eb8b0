# Map-server simulator (test tool): build/bin/map-server-sim.
set(_sim ${CMAKE_CURRENT_LIST_DIR}/map-server-sim)
viewer_add_tool(map-server-sim
  SOURCES ${_sim}/main.cpp ${_sim}/SimContent.h ${_sim}/SimContent.cpp ${_sim}/SimServer.h ${_sim}/SimServer.cpp
          ${_sim}/SimTerrain.h ${_sim}/SimTerrain.cpp ${_sim}/SimForest.h ${_sim}/SimForest.cpp
          ${_sim}/SimHostile.h ${_sim}/SimHostile.cpp
          ${_sim}/SimImagery.h ${_sim}/SimImagery.cpp
  LIBS viewer_net Qt5::Core Qt5::Gui Qt5::Network)
