# FFT ocean (terrain/water/): the wave spectrum and its phase generator on the CPU, the spectrum transform and the
# FFT passes on the GPU.
target_sources(viewer_terrain PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/water/OceanSpectrum.h ${CMAKE_CURRENT_LIST_DIR}/water/OceanSpectrum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/water/CWaterRenderer.h ${CMAKE_CURRENT_LIST_DIR}/water/CWaterRenderer.cpp)
