# Deferred renderer core (render/deferred/): targets, pass order, depth reduction, classification, tiled light
# lists, temporal resolve, output post-process and the sun and local shadow maps.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/deferred/DeferredMath.cpp ${CMAKE_CURRENT_LIST_DIR}/deferred/DeferredMath.h)
