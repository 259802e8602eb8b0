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
