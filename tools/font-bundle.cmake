# font-bundle: writes the label font bundle (":/font") from installed TrueType files; run by resources/font.cmake.
viewer_add_tool(font-bundle SOURCES ${CMAKE_CURRENT_LIST_DIR}/font-bundle/main.cpp LIBS Qt5::Core Freetype::Freetype)
