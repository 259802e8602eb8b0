# Projector warp: the channel's meshes on the CPU and the warp output on llvmpipe.
viewer_add_test(test_warp_meshes SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_warp_meshes.cpp LIBS viewer_render)
