# The tile thread's selection and update per frame for a 1920 x 1056 view, at rest and in flight.
viewer_add_benchmark(bench_tiles3d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tiles3d.cpp LIBS viewer_scene3d_core)
# The frame's camera block, tile block and cloud records on the CPU for 700 tiles.
viewer_add_benchmark(bench_frame_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_frame_records.cpp
                     LIBS viewer_scene3d_core)
# One 3D frame by stage: selection, records with 2000 objects, pass plan, the frame's CPU issue and GPU time per pass
# at 320 x 256 (run under xvfb-run).
viewer_add_benchmark(bench_frame3d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_frame3d.cpp
                     LIBS viewer_gltest viewer_scene3d viewer_terrain viewer_glcore viewer_resources)
