# Map-server answers: parsing throughput and a 64 MiB answer through the worker beside a plain loopback copy.
viewer_add_benchmark(bench_net SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_net.cpp LIBS viewer_net Qt5::Network)
