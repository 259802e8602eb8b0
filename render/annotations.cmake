# Object annotations (render/objects/): labels, event labels, video frames and ground symbols, their screen places
# and their painting.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectAnnotations.h ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectAnnotations.cpp)
