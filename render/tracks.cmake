# Object tracks and tactical figures of the 3D view (render/tracks/); their shaders are in resources/tracks3d.qrc.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tracks/TrackMath.h ${CMAKE_CURRENT_LIST_DIR}/tracks/TrackMath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tracks/CTacticalFigures.h ${CMAKE_CURRENT_LIST_DIR}/tracks/CTacticalFigures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tracks/CTrackManager.h ${CMAKE_CURRENT_LIST_DIR}/tracks/CTrackManager.cpp)
