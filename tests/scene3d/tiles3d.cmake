# The content flags of a tile from its vector content.
viewer_add_test(test_tile_content_flags SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_content_flags.cpp LIBS viewer_scene3d)
