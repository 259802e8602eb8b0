# Atmosphere model and spectral sky light (render/deferred/): the scattering parameters, the precomputed tables and
# the shader sources they are built from; the deferred lighting passes that read them. The colour matching table
# is generated from colord-data at build time.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/deferred/SScatteringParameters.cpp ${CMAKE_CURRENT_LIST_DIR}/deferred/SScatteringParameters.h
  ${CMAKE_CURRENT_LIST_DIR}/deferred/AtmosphereGLModel.cpp ${CMAKE_CURRENT_LIST_DIR}/deferred/AtmosphereGLModel.h
  ${CMAKE_CURRENT_LIST_DIR}/deferred/AtmosphereTables.cpp ${CMAKE_CURRENT_LIST_DIR}/deferred/AtmosphereTables.h
  ${CMAKE_CURRENT_LIST_DIR}/deferred/AtmosphereWorker.cpp ${CMAKE_CURRENT_LIST_DIR}/deferred/AtmosphereWorker.h
  ${CMAKE_CURRENT_LIST_DIR}/deferred/CDeferredLighting.cpp ${CMAKE_CURRENT_LIST_DIR}/deferred/CDeferredLighting.h)
set(VIEWER_CIE_CMF "/usr/share/colord/cmf/CIE1931-2deg-XYZ.cmf" CACHE FILEPATH
    "CIE 1931 2-degree colour matching table (Debian package colord-data)")
set(_cie_inc ${CMAKE_CURRENT_BINARY_DIR}/generated/CieXyz1931.inc)
add_custom_command(OUTPUT ${_cie_inc}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VIEWER_CIE_CMF} -DOUTPUT=${_cie_inc} -P ${VIEWER_SOURCE_ROOT}/cmake/CieTable.cmake
  DEPENDS ${VIEWER_CIE_CMF} ${VIEWER_SOURCE_ROOT}/cmake/CieTable.cmake
  COMMENT "Colour matching table from ${VIEWER_CIE_CMF}")
target_sources(viewer_render PRIVATE ${_cie_inc})
target_include_directories(viewer_render PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
