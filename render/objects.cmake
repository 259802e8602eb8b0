# Object renderer (render/objects/): the light-range table, the object pipeline's records and buffers, its culling
# and draw programs.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/objects/ObjectRecords.h
  ${CMAKE_CURRENT_LIST_DIR}/objects/LightRangeTable.h ${CMAKE_CURRENT_LIST_DIR}/objects/LightRangeTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectRenderer.h ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectRenderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/ObjectPlacement.h ${CMAKE_CURRENT_LIST_DIR}/objects/ObjectPlacement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/SPlacementSources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/ObjectAnimation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/DynamicObjects.h ${CMAKE_CURRENT_LIST_DIR}/objects/DynamicObjects.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/ObjectFrame.cpp)
