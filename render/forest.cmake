# Vegetation (render/forest/): the procedural tree generator and the CPU tables of the forest passes (planting
# patches, sample masks, the Wang-tile mosaic, the imposter views).
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/forest/ForestRandom.h
  ${CMAKE_CURRENT_LIST_DIR}/forest/CTreeGenerator.h ${CMAKE_CURRENT_LIST_DIR}/forest/CTreeGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forest/ForestTables.h ${CMAKE_CURRENT_LIST_DIR}/forest/ForestTables.cpp)
