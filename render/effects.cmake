# Object effects (render/effects/): effect records and passes, smoke trails, particle emitters and GPU particles,
# object and tile light maps; their shaders are in resources/effects3d.qrc.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/effects/EffectMath.h ${CMAKE_CURRENT_LIST_DIR}/effects/EffectMath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effects/EffectRecords.h ${CMAKE_CURRENT_LIST_DIR}/effects/EffectRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effects/CSmokeTrails.h ${CMAKE_CURRENT_LIST_DIR}/effects/CSmokeTrails.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effects/CEmitterTable.h ${CMAKE_CURRENT_LIST_DIR}/effects/CEmitterTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effects/CParticleSystem.h ${CMAKE_CURRENT_LIST_DIR}/effects/CParticleSystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effects/CLightMaps.h ${CMAKE_CURRENT_LIST_DIR}/effects/CLightMaps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/effects/CEffectRenderer.h ${CMAKE_CURRENT_LIST_DIR}/effects/CEffectRenderer.cpp)
