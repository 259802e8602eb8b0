# Object renderer: the light-range table, buffers, cloud noise and the culling passes on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_object_renderer GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_renderer.cpp
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# Static object placement, animated part transforms and the frame preparation of dynamic objects (no GL).
viewer_add_test(test_object_placement SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_placement.cpp LIBS viewer_render)
viewer_add_test(test_object_dynamic SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_dynamic.cpp LIBS viewer_render)
# The object frame on llvmpipe: records of dynamic objects and tiles, culling, the G-buffer draw, capacities and
# local shadow maps.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_object_frame GL
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_object_frame.cpp
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# The 33-byte placement records, fuzzed: the placement and the part records are built into the target (the fuzzing
# build has neither the render nor the scene library).
viewer_add_fuzzer(fuzz_object_placement SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_object_placement.cpp
                  ${VIEWER_SOURCE_ROOT}/render/objects/ObjectPlacement.cpp
                  ${VIEWER_SOURCE_ROOT}/scene3d/core/ObjectPartRecords.cpp LIBS viewer_net)
