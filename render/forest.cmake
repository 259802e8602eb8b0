# Vegetation (render/forest/): the procedural tree generator and the CPU tables of the forest passes (planting
# patches, sample masks, the Wang-tile mosaic, the imposter views); the forest renderer's buffers, lookup textures,
# imposter capture and canopy atlases; the vegetation type record.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/forest/ForestRandom.h
  ${CMAKE_CURRENT_LIST_DIR}/forest/CTreeGenerator.h ${CMAKE_CURRENT_LIST_DIR}/forest/CTreeGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forest/ForestTables.h ${CMAKE_CURRENT_LIST_DIR}/forest/ForestTables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forest/ForestGpuRecords.h
  ${CMAKE_CURRENT_LIST_DIR}/forest/SVegetationType.h ${CMAKE_CURRENT_LIST_DIR}/forest/SVegetationType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forest/CForestRenderer.h ${CMAKE_CURRENT_LIST_DIR}/forest/CForestRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/forest/ForestImposters.cpp)
