# Surface-map processor: tile surface data on the CPU, and the processor, its passes and height queries on llvmpipe.
viewer_add_test(test_surface_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_surface_data.cpp LIBS viewer_terrain)
viewer_add_test(test_terrain_maps_gl GL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_terrain_maps_gl.cpp
                LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
# Tile surface data, fuzzed: the reader is built into the target (the fuzzing build has no terrain library).
viewer_add_fuzzer(fuzz_surface_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_surface_data.cpp
                  ${VIEWER_SOURCE_ROOT}/terrain/maps/SurfaceData.cpp LIBS viewer_net)
