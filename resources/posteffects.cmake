# The depth-of-field passes after the circle of confusion: mip chain, tiles, dilation, median and combine.
list(APPEND VIEWER_QRC ${CMAKE_CURRENT_SOURCE_DIR}/posteffects3d.qrc)
