# Object tracks: appending points (points/s) and what a 100 000-point track takes (run under xvfb-run).
viewer_add_benchmark(bench_tracks
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_tracks.cpp
                     LIBS viewer_gltest viewer_render viewer_glcore viewer_resources)
