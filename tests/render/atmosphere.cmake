# Atmosphere model, spectral light parameters, atmosphere and colour shader functions, deferred lighting passes.
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_scattering_parameters SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_scattering_parameters.cpp
                  LIBS viewer_render)
endif()
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_atmosphere_model GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_atmosphere_model.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/AtmosphereTestSupport.h
                  LIBS viewer_gltest viewer_render viewer_app viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_atmosphere_worker GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_atmosphere_worker.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/AtmosphereTestSupport.h
                  LIBS viewer_gltest viewer_render viewer_app viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_atmosphere_functions GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_atmosphere_functions.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/AtmosphereTestSupport.h
                  LIBS viewer_gltest viewer_render viewer_app viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
  viewer_add_test(test_deferred_lighting GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_deferred_lighting.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/AtmosphereTestSupport.h ${CMAKE_CURRENT_LIST_DIR}/DeferredFixture.cpp
                  ${CMAKE_CURRENT_LIST_DIR}/LitFrameScene.cpp
                  LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
endif()
