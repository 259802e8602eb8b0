# Object type caches, animation descriptions and scripts (render/objects/).
viewer_add_test(test_object_type_cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_type_cache.cpp
                LIBS viewer_render)
viewer_add_test(test_object_animations SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_animations.cpp
                LIBS viewer_render)
