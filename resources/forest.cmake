# The vegetation shaders (shaders/3d/forest/).
list(APPEND VIEWER_QRC ${CMAKE_CURRENT_SOURCE_DIR}/forest3d.qrc)
