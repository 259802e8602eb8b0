# The cloud shape resources (":/lowResCloud(N).png", ":/hiResClouds (N).png", ":/CloudPlacement", ":/curlNoise",
# ":/Clouds_N.png", ":/Cirrus_N.png", ":/cloudNoise.dat"), drawn at build time by the cloud-noise tool. About 9 MB:
# compiled by rcc's two passes (data placed straight into the object file), since a C++ array of that size takes
# the compiler most of a minute. Only what links the 3D render library (viewer_cloud_resources) carries them, not
# every program that links viewer_resources.
if(NOT VIEWER_FUZZ)
  set(_clouds_dir ${CMAKE_CURRENT_BINARY_DIR}/clouds)
  file(MAKE_DIRECTORY ${_clouds_dir}/files)
  set(_clouds_files "")
  foreach(_i RANGE 0 127)
    list(APPEND _clouds_files "lowResCloud(${_i}).png")
  endforeach()
  foreach(_i RANGE 0 31)
    list(APPEND _clouds_files "hiResClouds (${_i}).png")
  endforeach()
  foreach(_i RANGE 1 16)
    list(APPEND _clouds_files "Clouds_${_i}.png")
  endforeach()
  foreach(_i RANGE 1 4)
    list(APPEND _clouds_files "Cirrus_${_i}.png")
  endforeach()
  list(APPEND _clouds_files CloudPlacement curlNoise cloudNoise.dat)
  set(_clouds_qrc "<RCC>\n  <qresource prefix=\"/\">\n")
  set(_clouds_outputs "")
  foreach(_f IN LISTS _clouds_files)
    string(APPEND _clouds_qrc "    <file>files/${_f}</file>\n")
    list(APPEND _clouds_outputs "${_clouds_dir}/files/${_f}")
  endforeach()
  string(APPEND _clouds_qrc "  </qresource>\n</RCC>\n")
  # Aliases keep the names at the root of the resources.
  string(REGEX REPLACE "<file>files/([^<]*)</file>" "<file alias=\"\\1\">files/\\1</file>" _clouds_qrc
                       "${_clouds_qrc}")
  file(WRITE ${_clouds_dir}/clouds.qrc.in "${_clouds_qrc}")
  configure_file(${_clouds_dir}/clouds.qrc.in ${_clouds_dir}/clouds.qrc COPYONLY)
  add_custom_command(OUTPUT ${_clouds_outputs}
    COMMAND cloud-noise ${_clouds_dir}/files
    DEPENDS cloud-noise
    COMMENT "Drawing the cloud noise resources"
    VERBATIM)
  add_custom_command(OUTPUT ${_clouds_dir}/qrc_clouds_pass1.cpp
    COMMAND Qt5::rcc --name clouds --pass 1 -o ${_clouds_dir}/qrc_clouds_pass1.cpp ${_clouds_dir}/clouds.qrc
    DEPENDS ${_clouds_outputs} ${_clouds_dir}/clouds.qrc
    WORKING_DIRECTORY ${_clouds_dir}
    VERBATIM)
  set_source_files_properties(${_clouds_dir}/qrc_clouds_pass1.cpp PROPERTIES GENERATED ON SKIP_AUTOGEN ON)
  add_library(viewer_clouds_rcc OBJECT ${_clouds_dir}/qrc_clouds_pass1.cpp)
  set_target_properties(viewer_clouds_rcc PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(viewer_clouds_rcc PRIVATE Qt5::Core)
  add_custom_command(OUTPUT ${_clouds_dir}/qrc_clouds.o
    COMMAND Qt5::rcc --name clouds --pass 2 --temp $<TARGET_OBJECTS:viewer_clouds_rcc> -o ${_clouds_dir}/qrc_clouds.o
            ${_clouds_dir}/clouds.qrc
    DEPENDS viewer_clouds_rcc $<TARGET_OBJECTS:viewer_clouds_rcc> ${_clouds_outputs}
    WORKING_DIRECTORY ${_clouds_dir}
    VERBATIM)
  add_custom_target(viewer_clouds_bundle DEPENDS ${_clouds_dir}/qrc_clouds.o)
  add_library(viewer_cloud_resources INTERFACE)
  target_link_libraries(viewer_cloud_resources INTERFACE ${_clouds_dir}/qrc_clouds.o Qt5::Core)
  add_dependencies(viewer_cloud_resources viewer_clouds_bundle)
endif()
