# Buildings and bridges (terrain/buildings/): the records, type tables and per-frame gathering on the CPU, and the
# renderer that culls, fades and draws them on the GPU.
target_sources(viewer_terrain PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buildings/BuildingRecords.h ${CMAKE_CURRENT_LIST_DIR}/buildings/BuildingRecords.cpp)
target_sources(viewer_terrain PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buildings/BuildingTilePreparation.h
  ${CMAKE_CURRENT_LIST_DIR}/buildings/BuildingTilePreparation.cpp)
target_sources(viewer_terrain PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buildings/CBuildingRenderer.h ${CMAKE_CURRENT_LIST_DIR}/buildings/CBuildingRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buildings/CBuildingRendererPrograms.cpp)
target_sources(viewer_terrain PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buildings/CBuildingTypeTables.h ${CMAKE_CURRENT_LIST_DIR}/buildings/CBuildingTypeTables.cpp)
