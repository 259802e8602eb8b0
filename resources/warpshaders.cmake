# The GLSL sources of the projector warp output.
list(APPEND VIEWER_QRC ${CMAKE_CURRENT_SOURCE_DIR}/warp3d.qrc)
