# The shared resource tables, their locks and GPU buffers, and the bit-mask subset grids.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_resource_tables SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_resource_tables.cpp
                LIBS viewer_gltest viewer_scene3d_core)

viewer_add_test(test_resource_tables_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_resource_tables_gl.cpp
                LIBS viewer_gltest viewer_scene3d_core viewer_resources)
endif()
