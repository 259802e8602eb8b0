# Vegetation (terrain/vegetation/): the procedural tree generator and the CPU tables of the forest passes (planting
# patches, sample masks, the Wang-tile mosaic, the imposter views); the forest renderer's buffers, lookup textures,
# imposter capture and canopy atlases; the vegetation type record.
target_sources(viewer_terrain PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestRandom.h
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/CTreeGenerator.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/CTreeGenerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestTables.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestTables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestGpuRecords.h
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/SVegetationType.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/SVegetationType.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/TileVegetation.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/TileVegetation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/VegetationRecords.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/VegetationRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestTileCache.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestTileCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestGrass.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/CForestRenderer.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/CForestRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestImposters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestTiles.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestTiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestDraw.h ${CMAKE_CURRENT_LIST_DIR}/vegetation/ForestDraw.cpp)
