# Deferred renderer core: CPU layouts and formulas, and the passes on llvmpipe.
viewer_add_test(test_deferred_math SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_deferred_math.cpp LIBS viewer_render)
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_deferred_gl GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_deferred_gl.cpp ${CMAKE_CURRENT_LIST_DIR}/DeferredFixture.cpp
                  LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
  viewer_add_test(test_deferred_shadows GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_deferred_shadows.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/DeferredFixture.cpp
                  LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_deferred_preexposure GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_deferred_preexposure.cpp
                          ${CMAKE_CURRENT_LIST_DIR}/DeferredFixture.cpp
                  LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_post_effects GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_post_effects.cpp ${CMAKE_CURRENT_LIST_DIR}/DeferredFixture.cpp
                  LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
endif()
