# One terrain tile's surface data: the upload's CPU cost and the processor's passes on llvmpipe (run under xvfb-run).
viewer_add_benchmark(bench_surface_maps SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_surface_maps.cpp
                     LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
# Heap a large program of the 3D view holds on llvmpipe after its link and first draw (xvfb-run).
viewer_add_benchmark(bench_program_heap SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_program_heap.cpp
                     LIBS viewer_gltest viewer_terrain viewer_glcore viewer_resources)
