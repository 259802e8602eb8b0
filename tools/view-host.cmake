# view-host (test tool): loads libviewer.so, builds the 2D or the 3D view inside its own window, feeds UDP datagrams
# to the view and sends the 2D view's answers as UDP datagrams.
viewer_add_tool(view-host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/view-host/main.cpp ${CMAKE_CURRENT_LIST_DIR}/view-host/CViewHost.h
          ${CMAKE_CURRENT_LIST_DIR}/view-host/CViewHost.cpp
  LIBS Qt5::Widgets Qt5::Network)
# Loaded at run time, not linked: only built first.
add_dependencies(view-host libviewer)
