# Map-server worker, tile codecs and tile clients.
viewer_add_test(test_mapserver_worker SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mapserver_worker.cpp LIBS viewer_net Qt5::Network TIMEOUT 120)
viewer_add_test(test_tile_codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_codecs.cpp LIBS viewer_net Qt5::Gui Qt5::Network)
viewer_add_test(test_tile_clients SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_clients.cpp LIBS viewer_net Qt5::Network)
viewer_add_fuzzer(fuzz_tile_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_tile_answers.cpp LIBS viewer_net)
viewer_add_fuzzer(fuzz_vector3d_tile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vector3d_tile.cpp LIBS viewer_net)
# The same links against the simulator process.
viewer_add_test(test_mapserver_sim_links SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_mapserver_sim_links.cpp LIBS viewer_net Qt5::Gui Qt5::Network TIMEOUT 120)
if(TARGET test_mapserver_sim_links AND TARGET map-server-sim)
  add_dependencies(test_mapserver_sim_links map-server-sim)
endif()
viewer_add_test(test_worker_shutdown SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_worker_shutdown.cpp LIBS viewer_net Qt5::Network TIMEOUT 60)
# The map-server socket framing (header, chunks, lists) over loopback TCP, and raster image headers.
viewer_add_fuzzer(fuzz_map_server_framing SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_map_server_framing.cpp
                  LIBS viewer_net Qt5::Network)
viewer_add_fuzzer(fuzz_raster_images SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_raster_images.cpp LIBS viewer_net Qt5::Gui)
