# Frame time of the 2D view full of tiles, objects and tracks beside an empty view (needs an X server).
viewer_add_benchmark(bench_viewer2d SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_viewer2d.cpp LIBS viewer_view2d viewer_resources Qt5::Widgets)
if(TARGET bench_viewer2d)
  target_compile_definitions(bench_viewer2d PRIVATE VIEWER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_dependencies(bench_viewer2d map-server-sim)
endif()
