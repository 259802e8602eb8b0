# The painted foreground of the surface maps on llvmpipe: the building map, forest canopy and grass fields.
viewer_add_test(test_surface_foreground_gl GL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_surface_foreground_gl.cpp
                LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
