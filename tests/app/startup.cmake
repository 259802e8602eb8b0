viewer_add_test(test_startup_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_startup_settings.cpp LIBS viewer_glcore)
viewer_add_test(test_frame_windows GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_windows.cpp LIBS libviewer)
viewer_add_test(test_viewer_process GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_viewer_process.cpp
                LIBS Qt5::Core Qt5::Network TIMEOUT 480)
if(TARGET test_viewer_process)
  add_dependencies(test_viewer_process viewer libviewer map-server-sim view-host)
endif()
viewer_add_test(test_frame3d GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d.cpp LIBS viewer_gltest libviewer)
viewer_add_test(test_frame3d_image GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_image.cpp
                LIBS viewer_gltest libviewer TIMEOUT 480)
if(TARGET test_frame3d_image)
  add_dependencies(test_frame3d_image map-server-sim)
endif()
viewer_add_test(test_objects3d_view GL SERIAL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_objects3d_view.cpp
                LIBS viewer_gltest libviewer TIMEOUT 600)
if(TARGET test_objects3d_view)
  add_dependencies(test_objects3d_view map-server-sim)
endif()
viewer_add_test(test_frame3d_content GL SERIAL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_content.cpp
                        ${PROJECT_SOURCE_DIR}/tools/map-server-sim/SimTerrain.cpp
                LIBS viewer_gltest libviewer TIMEOUT 600)
if(TARGET test_frame3d_content)
  add_dependencies(test_frame3d_content map-server-sim)
endif()
viewer_add_test(test_frame3d_forest GL SERIAL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_forest.cpp
                        ${PROJECT_SOURCE_DIR}/tools/map-server-sim/SimTerrain.cpp
                LIBS viewer_gltest libviewer TIMEOUT 1500)
if(TARGET test_frame3d_forest)
  add_dependencies(test_frame3d_forest map-server-sim)
  # The emitter test in a process of its own: the two tests wait minutes each for their forests on a software
  # renderer, and together they outlasted a time-out on a loaded machine.
  set(forest_environment "XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/xdg-runtime;QT_LOGGING_RULES=qt.qpa.*=false")
  set_tests_properties(test_frame3d_forest PROPERTIES ENVIRONMENT "${forest_environment};GTEST_FILTER=-*EmitterSmoke*")
  add_test(NAME test_frame3d_forest_emitters COMMAND test_frame3d_forest --gtest_filter=*EmitterSmoke*)
  set_tests_properties(test_frame3d_forest_emitters PROPERTIES TIMEOUT 1500 RUN_SERIAL TRUE
                       ENVIRONMENT "${forest_environment}")
endif()
viewer_add_test(test_frame3d_passes GL SERIAL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_passes.cpp
                        ${PROJECT_SOURCE_DIR}/tools/map-server-sim/SimTerrain.cpp
                LIBS viewer_gltest libviewer TIMEOUT 900)
if(TARGET test_frame3d_passes)
  add_dependencies(test_frame3d_passes map-server-sim)
endif()
viewer_add_test(test_frame3d_look GL SERIAL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_look.cpp
                        ${PROJECT_SOURCE_DIR}/tools/map-server-sim/SimTerrain.cpp
                LIBS viewer_gltest libviewer TIMEOUT 1800)
if(TARGET test_frame3d_look)
  add_dependencies(test_frame3d_look map-server-sim)
endif()
viewer_add_test(test_frame3d_relief GL SERIAL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_relief.cpp
                        ${PROJECT_SOURCE_DIR}/tools/map-server-sim/SimTerrain.cpp
                LIBS viewer_gltest libviewer TIMEOUT 900)
if(TARGET test_frame3d_relief)
  add_dependencies(test_frame3d_relief map-server-sim)
endif()
viewer_add_test(test_heap_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_heap_settings.cpp LIBS viewer_glcore)
viewer_add_test(test_abandoned_threads SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_abandoned_threads.cpp LIBS viewer_glcore)
viewer_add_test(test_frame3d_start_water GL SERIAL
                SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame3d_start_water.cpp
                LIBS viewer_gltest libviewer TIMEOUT 600)
if(TARGET test_frame3d_start_water)
  add_dependencies(test_frame3d_start_water map-server-sim)
endif()
