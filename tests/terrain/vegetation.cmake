# Vegetation on the CPU: the tree generator and the forest tables.
viewer_add_test(test_forest_trees SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_trees.cpp LIBS viewer_terrain)
viewer_add_test(test_forest_tables SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_tables.cpp LIBS viewer_terrain)
# The forest renderer on llvmpipe: buffers, lookup textures, imposter capture and the canopy atlas.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_forest_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_gl.cpp
                  LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
endif()
# The tile cache: vegetation records from hand-written bytes, and the renderer's tables on llvmpipe.
viewer_add_test(test_forest_cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_cache.cpp LIBS viewer_terrain)
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_forest_cache_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_cache_gl.cpp
                  LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
endif()
# Tree instances per tile, the frame's forest tile lists and the near trees on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_forest_tiles_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_tiles_gl.cpp
                  LIBS viewer_gltest viewer_terrain viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# Tree and imposter draws: the rules on the CPU and GPU, program links, a level-18 tile drawn and read back.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_forest_draw GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_draw.cpp
                  LIBS viewer_gltest viewer_terrain viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# Grass: the frame's commands and a level-20 tile drawn into a small G-buffer.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_grass_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_grass_gl.cpp
                  LIBS viewer_gltest viewer_terrain viewer_scene3d_core viewer_glcore viewer_resources)
endif()
