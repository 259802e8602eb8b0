# ":/font": the label fonts, label styles and label character set of the 2D map, built at build time by the
# font-bundle tool from the free fonts of the Debian packages fonts-liberation, fonts-liberation2,
# fonts-crosextra-carlito and fonts-dejavu-extra. The keys name the faces shipped.
if(NOT VIEWER_FUZZ)
  set(VIEWER_FONT_DIR /usr/share/fonts/truetype CACHE PATH "Folder of the installed TrueType fonts")
  set(_font_entries
    Carlito-Regular=crosextra/Carlito-Regular.ttf
    DejaVuSerifCondensed-Italic=dejavu/DejaVuSerifCondensed-Italic.ttf
    LiberationSerif-Bold=liberation2/LiberationSerif-Bold.ttf
    LiberationSansNarrow-BoldItalic=liberation/LiberationSansNarrow-BoldItalic.ttf
    LiberationSansNarrow-Italic=liberation/LiberationSansNarrow-Italic.ttf
    LiberationSansNarrow-Regular=liberation/LiberationSansNarrow-Regular.ttf
    LiberationSans-Bold=liberation2/LiberationSans-Bold.ttf
    LiberationSans-Regular=liberation2/LiberationSans-Regular.ttf)
  set(_font_args "")
  set(_font_files "")
  foreach(_entry IN LISTS _font_entries)
    string(REPLACE "=" ";" _pair "${_entry}")
    list(GET _pair 0 _key)
    list(GET _pair 1 _file)
    list(APPEND _font_args "${_key}=${VIEWER_FONT_DIR}/${_file}")
    list(APPEND _font_files "${VIEWER_FONT_DIR}/${_file}")
  endforeach()

  set(_font_dir ${CMAKE_CURRENT_BINARY_DIR}/font)
  file(MAKE_DIRECTORY ${_font_dir})
  file(WRITE ${_font_dir}/font.qrc.in
       "<RCC>\n  <qresource prefix=\"/\">\n    <file alias=\"font\">font.bin</file>\n  </qresource>\n</RCC>\n")
  configure_file(${_font_dir}/font.qrc.in ${_font_dir}/font.qrc COPYONLY)
  add_custom_command(OUTPUT ${_font_dir}/font.bin
    COMMAND font-bundle ${_font_dir}/font.bin ${_font_args}
    DEPENDS font-bundle ${_font_files}
    COMMENT "Building the label font bundle"
    VERBATIM)
  add_custom_command(OUTPUT ${_font_dir}/qrc_font.cpp
    COMMAND Qt5::rcc --name font --no-compress -o ${_font_dir}/qrc_font.cpp ${_font_dir}/font.qrc
    DEPENDS ${_font_dir}/font.bin ${_font_dir}/font.qrc
    WORKING_DIRECTORY ${_font_dir}
    VERBATIM)
  set_source_files_properties(${_font_dir}/qrc_font.cpp PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
  list(APPEND VIEWER_GENERATED_QRC ${_font_dir}/qrc_font.cpp)
endif()
