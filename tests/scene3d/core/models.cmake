# Object model resources: part records of object types.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_object_parts SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_parts.cpp LIBS viewer_scene3d_core Qt5::Gui)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_model_resource_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_resource_records.cpp
                LIBS viewer_scene3d_core Qt5::Gui)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_material_functions GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_material_functions.cpp
                ${CMAKE_CURRENT_LIST_DIR}/material_harness.glsl
                LIBS viewer_gltest viewer_scene3d_core viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_model_resources_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_resources_gl.cpp
                LIBS viewer_gltest viewer_scene3d_core viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_tile_object_resources SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tile_object_resources.cpp
                LIBS viewer_scene3d_core)
endif()
