# ":/moon.png": the moon's surface texture, painted at build time by the moon-image tool.
if(NOT VIEWER_FUZZ)
  set(_moon_dir ${CMAKE_CURRENT_BINARY_DIR}/moon)
  file(MAKE_DIRECTORY ${_moon_dir})
  file(WRITE ${_moon_dir}/moon.qrc.in
       "<RCC>\n  <qresource prefix=\"/\">\n    <file alias=\"moon.png\">moon.png</file>\n  </qresource>\n</RCC>\n")
  configure_file(${_moon_dir}/moon.qrc.in ${_moon_dir}/moon.qrc COPYONLY)
  add_custom_command(OUTPUT ${_moon_dir}/moon.png
    COMMAND moon-image ${_moon_dir}/moon.png
    DEPENDS moon-image
    COMMENT "Painting the moon's texture"
    VERBATIM)
  add_custom_command(OUTPUT ${_moon_dir}/qrc_moon.cpp
    COMMAND Qt5::rcc --name moon -o ${_moon_dir}/qrc_moon.cpp ${_moon_dir}/moon.qrc
    DEPENDS ${_moon_dir}/moon.png ${_moon_dir}/moon.qrc
    WORKING_DIRECTORY ${_moon_dir}
    VERBATIM)
  set_source_files_properties(${_moon_dir}/qrc_moon.cpp PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
  list(APPEND VIEWER_GENERATED_QRC ${_moon_dir}/qrc_moon.cpp)
endif()
