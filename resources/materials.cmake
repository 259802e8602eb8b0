# ":/getMaterials2.glsl": the frame's camera block and the rest of ":/deferred_header.glsl", the frame's tile records
# and the declarations of ":/materialHeader.glsl" (each skipped when it is in front of it already), the material
# library of ":/materialFunc.glsl" and the mean albedo of a multi-layer material, one text, so that a program links
# either library as one shader object.
if(NOT VIEWER_FUZZ)
  set(_materials_dir ${CMAKE_CURRENT_BINARY_DIR}/materials)
  file(MAKE_DIRECTORY ${_materials_dir})
  file(WRITE ${_materials_dir}/materials2.qrc.in
       "<RCC>\n  <qresource prefix=\"/\">\n    <file alias=\"getMaterials2.glsl\">getMaterials2.glsl</file>\n  </qresource>\n</RCC>\n")
  configure_file(${_materials_dir}/materials2.qrc.in ${_materials_dir}/materials2.qrc COPYONLY)
  set(_materials_parts ${CMAKE_CURRENT_SOURCE_DIR}/shaders/3d/deferred_header.glsl
                       ${CMAKE_CURRENT_SOURCE_DIR}/shaders/3d/frameTileBlock.glsl
                       ${CMAKE_CURRENT_SOURCE_DIR}/shaders/3d/materialHeader.glsl
                       ${CMAKE_CURRENT_SOURCE_DIR}/shaders/3d/materialFunc.glsl
                       ${CMAKE_CURRENT_SOURCE_DIR}/shaders/3d/albedoMultiLastLod.glsl)
  file(WRITE ${_materials_dir}/join.cmake
       "set(text \"\")\nforeach(part IN LISTS PARTS)\n  file(READ \${part} t)\n  string(APPEND text \"\${t}\")\nendforeach()\nfile(WRITE \${OUT} \"\${text}\")\n")
  add_custom_command(OUTPUT ${_materials_dir}/getMaterials2.glsl
    COMMAND ${CMAKE_COMMAND} "-DPARTS=${_materials_parts}" -DOUT=${_materials_dir}/getMaterials2.glsl
            -P ${_materials_dir}/join.cmake
    DEPENDS ${_materials_parts}
    COMMENT "Joining getMaterials2.glsl"
    VERBATIM)
  add_custom_command(OUTPUT ${_materials_dir}/qrc_materials2.cpp
    COMMAND Qt5::rcc --name materials2 -o ${_materials_dir}/qrc_materials2.cpp ${_materials_dir}/materials2.qrc
    DEPENDS ${_materials_dir}/getMaterials2.glsl ${_materials_dir}/materials2.qrc
    WORKING_DIRECTORY ${_materials_dir}
    VERBATIM)
  set_source_files_properties(${_materials_dir}/qrc_materials2.cpp PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
  list(APPEND VIEWER_GENERATED_QRC ${_materials_dir}/qrc_materials2.cpp)
endif()
