# Object model resources: part records of object types.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_object_parts SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_parts.cpp LIBS viewer_scene3d_core Qt5::Gui)
endif()
