# visual-harness: the visual controller and the UDP receiver with a stand-in scene that prints every signal it
# receives as a JSON line (a light peer for host developers and the end-to-end tests of the command stream).
viewer_add_tool(visual-harness
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/visual-harness/main.cpp ${CMAKE_CURRENT_LIST_DIR}/visual-harness/CHarnessScene.h
          ${CMAKE_CURRENT_LIST_DIR}/visual-harness/CHarnessScene.cpp
  LIBS viewer_net viewer_glcore viewer_resources Qt5::Core Qt5::Network)
