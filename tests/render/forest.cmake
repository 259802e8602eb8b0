# Vegetation on the CPU: the tree generator and the forest tables.
viewer_add_test(test_forest_trees SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_trees.cpp LIBS viewer_render)
viewer_add_test(test_forest_tables SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_forest_tables.cpp LIBS viewer_render)
