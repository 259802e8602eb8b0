# FFT ocean: the spectrum on the CPU, the simulation passes on llvmpipe.
viewer_add_test(test_ocean_spectrum SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ocean_spectrum.cpp LIBS viewer_terrain)
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_ocean_gl GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_ocean_gl.cpp
                  LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
endif()
