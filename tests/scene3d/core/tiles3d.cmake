# Tests of the tile thread: tile records and their geometry, renderer parameter records, tile selection, tile manager.
viewer_add_test(test_tile_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_records.cpp LIBS viewer_scene3d_core Qt5::Gui)
viewer_add_test(test_tile_selection SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_selection.cpp LIBS viewer_scene3d_core)
viewer_add_test(test_tile_manager SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_manager.cpp LIBS viewer_scene3d_core)
# The frame camera block and the sun, moon and star positions.
viewer_add_test(test_camera_block SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_camera_block.cpp LIBS viewer_scene3d_core)
viewer_add_test(test_frame_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_records.cpp LIBS viewer_scene3d_core)
