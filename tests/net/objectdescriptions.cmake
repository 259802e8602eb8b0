# The readers of the object renderer's caches (render/objects/ and the scene core), which the fuzzing build does not
# make as libraries: their GL-free sources are compiled into the target.
viewer_add_fuzzer(fuzz_object_descriptions
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_object_descriptions.cpp
                          ${VIEWER_SOURCE_ROOT}/render/objects/SAnimationDescription.cpp
                          ${VIEWER_SOURCE_ROOT}/render/objects/SObjectModel.cpp
                          ${VIEWER_SOURCE_ROOT}/scene3d/core/ObjectPartRecords.cpp
                          ${VIEWER_SOURCE_ROOT}/scene3d/core/SEmitterDescription.cpp
                  LIBS viewer_net viewer_geo Qt5::Gui)
