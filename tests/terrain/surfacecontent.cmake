# Surface content passes: their rules on the CPU, and the programs on llvmpipe.
viewer_add_test(test_surface_content SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_surface_content.cpp LIBS viewer_terrain)
# The driver compiles each pass's variants on first use (seconds each without a shader cache): under the load of a
# whole test run the cases take several minutes together.
viewer_add_test(test_surface_content_gl GL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_surface_content_gl.cpp
                LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources TIMEOUT 600)
