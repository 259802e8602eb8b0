# sun-glow: draws the sun's glow texture, built into the resources as ":/sun.png" at build time.
viewer_add_tool(sun-glow SOURCES ${CMAKE_CURRENT_LIST_DIR}/sun-glow/main.cpp LIBS Qt5::Gui)
