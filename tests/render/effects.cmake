# Object effects (render/effects/): records, trails and emitter slots on the CPU.
viewer_add_test(test_effect_math SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_effect_math.cpp LIBS viewer_render)
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_effect_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_effect_records.cpp
                  LIBS viewer_gltest viewer_render)
endif()
# GPU particles on llvmpipe with a few emitter slots.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_particle_gpu GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_particle_gpu.cpp
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# Object and tile light maps on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_lightmap_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_lightmap_gl.cpp
                  LIBS viewer_gltest viewer_render viewer_terrain viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# The effect renderer's programs and passes on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_effect_passes_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_effect_passes_gl.cpp
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
# The halos of lights in haze on llvmpipe.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_volumetric_light_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_volumetric_light_gl.cpp
                  LIBS viewer_gltest viewer_render viewer_scene3d_core viewer_glcore viewer_resources)
endif()
