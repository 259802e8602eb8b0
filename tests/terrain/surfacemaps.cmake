# Surface-map processor: tile surface data on the CPU, and the processor, its passes and height queries on llvmpipe.
viewer_add_test(test_surface_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_surface_data.cpp LIBS viewer_terrain)
viewer_add_test(test_terrain_maps_gl GL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_terrain_maps_gl.cpp
                LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
