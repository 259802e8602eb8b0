# Terrain-intersection and screen-ray queries: the ray's frame, answers and the scene's pipeline; the depth test and
# the read-back on llvmpipe.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_queries GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_queries.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_query_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_query_gl.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
# Annotations, the labels and video frames painted over the image, the 2D overlay camera and the logo.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_overlay_paint GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_overlay_paint.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_overlay_symbols GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_overlay_symbols.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()
