# Tile service speed: cache pass over a full cache, joining the three answers of a request.
viewer_add_benchmark(bench_controller_tiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_controller_tiles.cpp
                     LIBS viewer_net)
