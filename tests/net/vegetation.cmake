# The vegetation descriptions of vector tiles (terrain/vegetation/), which the fuzzing build does not make as a
# library: their GL-free readers and the tree generator are compiled into the target.
viewer_add_fuzzer(fuzz_vegetation_records
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vegetation_records.cpp
                          ${VIEWER_SOURCE_ROOT}/terrain/vegetation/VegetationRecords.cpp
                          ${VIEWER_SOURCE_ROOT}/terrain/vegetation/SVegetationType.cpp
                          ${VIEWER_SOURCE_ROOT}/terrain/vegetation/CTreeGenerator.cpp
                  LIBS viewer_net viewer_geo Qt5::Gui)
