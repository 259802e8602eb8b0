# The GLSL sources of the 3D view's object effects, particles and light maps.
list(APPEND VIEWER_QRC ${CMAKE_CURRENT_SOURCE_DIR}/effects3d.qrc)
