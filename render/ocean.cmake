# FFT ocean (render/ocean/): the wave spectrum and its phase generator on the CPU, the spectrum transform and the
# FFT passes on the GPU.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ocean/OceanSpectrum.h ${CMAKE_CURRENT_LIST_DIR}/ocean/OceanSpectrum.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ocean/CWaterRenderer.h ${CMAKE_CURRENT_LIST_DIR}/ocean/CWaterRenderer.cpp)
