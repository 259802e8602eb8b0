# The GLSL sources of the 3D view's object tracks and tactical figures.
list(APPEND VIEWER_QRC ${CMAKE_CURRENT_SOURCE_DIR}/tracks3d.qrc)
