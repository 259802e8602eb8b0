# Deferred renderer core: CPU layouts and formulas, and the passes on llvmpipe.
viewer_add_test(test_deferred_math SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_deferred_math.cpp LIBS viewer_render)
