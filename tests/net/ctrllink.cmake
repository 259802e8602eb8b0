# Tests of the controller link and the controller tile service.
viewer_add_test(test_controller_tiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_controller_tiles.cpp
                LIBS viewer_net Qt5::Network TIMEOUT 60)
