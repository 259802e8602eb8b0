# cloud-noise: draws the cloud noise volumes, placement, curl and sprite images and the cloud point file, built into
# the resources at build time (resources/clouds.cmake).
viewer_add_tool(cloud-noise SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud-noise/main.cpp LIBS Qt5::Gui)
