# The GLSL sources of the cloud layer, volumetric cloud and aerial scattering passes.
list(APPEND VIEWER_QRC ${CMAKE_CURRENT_SOURCE_DIR}/clouds3d.qrc)
