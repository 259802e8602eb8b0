# The tile thread's selection and update per frame for a 1920 x 1056 view, at rest and in flight.
viewer_add_benchmark(bench_tiles3d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tiles3d.cpp LIBS viewer_scene3d_core)
# The frame's camera block, tile block and cloud records on the CPU for 700 tiles.
viewer_add_benchmark(bench_frame_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_frame_records.cpp
                     LIBS viewer_scene3d_core)
# One 3D frame by stage: selection, records with 2000 objects, pass plan, the frame's CPU issue and GPU time per pass
# over one tile at 320 x 256 and 640 x 400, and the 3D demo's first pose as the factory's view draws it against
# map-server-sim (run under xvfb-run).
viewer_add_benchmark(bench_frame3d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_frame3d.cpp
                     ${CMAKE_CURRENT_LIST_DIR}/bench_frame3d_demo.cpp
                     LIBS viewer_gltest libviewer viewer_hostsim_script viewer_scene3d viewer_terrain viewer_glcore
                          viewer_resources Qt5::Widgets)
if(TARGET bench_frame3d)
  target_compile_definitions(bench_frame3d PRIVATE VIEWER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(bench_frame3d map-server-sim)
endif()
