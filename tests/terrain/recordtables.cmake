# The record tables of the uniform blocks (lights, materials, building types, roads, road markings) read through
# their word accessors on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_record_tables_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_record_tables_gl.cpp
                  LIBS viewer_gltest viewer_terrain viewer_scene3d_core viewer_glcore viewer_resources)
endif()
