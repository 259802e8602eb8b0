# moon-image: paints the moon's surface texture, built into the resources as ":/moon.png" at build time.
viewer_add_tool(moon-image SOURCES ${CMAKE_CURRENT_LIST_DIR}/moon-image/main.cpp LIBS Qt5::Gui)
