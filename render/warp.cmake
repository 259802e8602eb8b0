# Projector warp: the channel's warp and blend meshes on the CPU and the warp output renderer (render/warp/).
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/warp/WarpMeshes.h ${CMAKE_CURRENT_LIST_DIR}/warp/WarpMeshes.cpp)
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/warp/CWarpRenderer.h ${CMAKE_CURRENT_LIST_DIR}/warp/CWarpRenderer.cpp)
