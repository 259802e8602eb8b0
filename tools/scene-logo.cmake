# scene-logo: draws the 3D view's start-up logo, built into the resources as ":/logo.png" at build time.
viewer_add_tool(scene-logo SOURCES ${CMAKE_CURRENT_LIST_DIR}/scene-logo/main.cpp LIBS Qt5::Gui)
