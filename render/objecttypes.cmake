# Object type caches, animation descriptions and their scripts (render/objects/), free of GL. The script engine
# (Qt Script) stays in these few translation units.
target_sources(viewer_render PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/objects/SAnimationDescription.h ${CMAKE_CURRENT_LIST_DIR}/objects/SAnimationDescription.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/SObjectModel.h ${CMAKE_CURRENT_LIST_DIR}/objects/SObjectModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectTypeCache.h ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectTypeCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/CAnimationScriptEngine.h
  ${CMAKE_CURRENT_LIST_DIR}/objects/CAnimationScriptEngine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectAnimations.h ${CMAKE_CURRENT_LIST_DIR}/objects/CObjectAnimations.cpp)
target_link_libraries(viewer_render PUBLIC Qt5::Script)
