# The resource manager of the resource thread: tiles and object models it prepares in its GL context.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_resource_manager GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_resource_manager.cpp
                LIBS viewer_gltest viewer_scene3d)
endif()
