# ":/logo.png": the start-up logo, drawn at build time by the scene-logo tool.
if(NOT VIEWER_FUZZ)
  set(_logo_dir ${CMAKE_CURRENT_BINARY_DIR}/logo)
  file(MAKE_DIRECTORY ${_logo_dir})
  file(WRITE ${_logo_dir}/logo.qrc.in
       "<RCC>\n  <qresource prefix=\"/\">\n    <file alias=\"logo.png\">logo.png</file>\n  </qresource>\n</RCC>\n")
  configure_file(${_logo_dir}/logo.qrc.in ${_logo_dir}/logo.qrc COPYONLY)
  add_custom_command(OUTPUT ${_logo_dir}/logo.png
    COMMAND scene-logo ${_logo_dir}/logo.png
    DEPENDS scene-logo
    COMMENT "Drawing the start-up logo"
    VERBATIM)
  add_custom_command(OUTPUT ${_logo_dir}/qrc_logo.cpp
    COMMAND Qt5::rcc --name logo -o ${_logo_dir}/qrc_logo.cpp ${_logo_dir}/logo.qrc
    DEPENDS ${_logo_dir}/logo.png ${_logo_dir}/logo.qrc
    WORKING_DIRECTORY ${_logo_dir}
    VERBATIM)
  set_source_files_properties(${_logo_dir}/qrc_logo.cpp PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
  list(APPEND VIEWER_GENERATED_QRC ${_logo_dir}/qrc_logo.cpp)
endif()
