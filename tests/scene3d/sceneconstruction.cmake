# The 3D scene's construction, threads, start hand-shake, GL set-up and clean-up.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_scene_construction GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scene_construction.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()

# The 3D viewer widget on a real window.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_viewer3d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer3d.cpp
                LIBS viewer_gltest viewer_scene3d viewer_resources)
endif()

# The terrain programs and draw on llvmpipe, and the first image of terrain under the lit sky.
if(NOT VIEWER_FUZZ)
viewer_add_test(test_terrain_draw_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_terrain_draw_gl.cpp
                ${VIEWER_SOURCE_ROOT}/tests/render/LitFrameScene.cpp ${VIEWER_SOURCE_ROOT}/tests/render/DeferredFixture.cpp
                LIBS viewer_gltest viewer_scene3d viewer_render viewer_app viewer_resources)
target_include_directories(test_terrain_draw_gl PRIVATE ${VIEWER_SOURCE_ROOT}/tests/render
                           ${VIEWER_SOURCE_ROOT}/tests/scene3d)
endif()
