# Atmosphere model, spectral light parameters, atmosphere and colour shader functions, deferred lighting passes.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_scattering_parameters SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scattering_parameters.cpp
                  LIBS viewer_render)
endif()
