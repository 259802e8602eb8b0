# host-sim (test tool): a small host for the 3D view that plays a plain-text script as the 3D command stream over
# UDP and prints the view's answers.
viewer_library(viewer_hostsim_script
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host-sim/HostScript.h ${CMAKE_CURRENT_LIST_DIR}/host-sim/HostScript.cpp
  LIBS viewer_net Qt5::Core Qt5::Network)
viewer_add_tool(host-sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/host-sim/main.cpp
  LIBS viewer_hostsim_script viewer_net Qt5::Gui Qt5::Network)
