# 2D scene and object layer: appending track points (substitute storage on llvmpipe) and the vector tile walk
# (run under xvfb-run).
viewer_add_benchmark(bench_scene2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_scene2d.cpp
                     LIBS viewer_gltest viewer_view2d viewer_resources)
