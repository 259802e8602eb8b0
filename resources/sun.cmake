# ":/sun.png": the sun's glow texture, drawn at build time by the sun-glow tool.
if(NOT VIEWER_FUZZ)
  set(_sun_dir ${CMAKE_CURRENT_BINARY_DIR}/sun)
  file(MAKE_DIRECTORY ${_sun_dir})
  file(WRITE ${_sun_dir}/sun.qrc.in
       "<RCC>\n  <qresource prefix=\"/\">\n    <file alias=\"sun.png\">sun.png</file>\n  </qresource>\n</RCC>\n")
  configure_file(${_sun_dir}/sun.qrc.in ${_sun_dir}/sun.qrc COPYONLY)
  add_custom_command(OUTPUT ${_sun_dir}/sun.png
    COMMAND sun-glow ${_sun_dir}/sun.png
    DEPENDS sun-glow
    COMMENT "Drawing the sun's glow texture"
    VERBATIM)
  add_custom_command(OUTPUT ${_sun_dir}/qrc_sun.cpp
    COMMAND Qt5::rcc --name sun -o ${_sun_dir}/qrc_sun.cpp ${_sun_dir}/sun.qrc
    DEPENDS ${_sun_dir}/sun.png ${_sun_dir}/sun.qrc
    WORKING_DIRECTORY ${_sun_dir}
    VERBATIM)
  set_source_files_properties(${_sun_dir}/qrc_sun.cpp PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
  list(APPEND VIEWER_GENERATED_QRC ${_sun_dir}/qrc_sun.cpp)
endif()
