# Helpers shared by the folders' CMake files.

# viewer_library(<target> SOURCES ... [LIBS ...]) builds a static library from the files named, relative to the
# current folder (forms/*.ui among them). Every file of a library is named in its folder's CMakeLists.txt: a file
# left out is not built, and tools/check-layering.sh reads these lists to tell the libraries of one folder apart.
# A library without files yet gets an empty placeholder source.
function(viewer_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(_src ${ARG_SOURCES})
  if(NOT _src)
    set(_src ${VIEWER_SOURCE_ROOT}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${_src})
  # Generated form headers (ui_*.h) are visible to every user of the library.
  target_include_directories(${target} PUBLIC ${VIEWER_SOURCE_ROOT} ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/include)
  set_target_properties(${target} PROPERTIES AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_SOURCE_DIR}/forms)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS})
endfunction()

# viewer_add_test(<name> SOURCES ... [LIBS ...] [GL] [SERIAL] [LABELS ...] [TIMEOUT s])
# GL tests need an X display (ctest runs under xvfb-run); SERIAL tests run alone (e.g. they look for windows by title).
function(viewer_add_test name)
  cmake_parse_arguments(ARG "GL;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(VIEWER_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Qt5::Core Qt5::Test)
  target_include_directories(${name} PRIVATE ${VIEWER_SOURCE_ROOT} ${VIEWER_SOURCE_ROOT}/tests)
  target_compile_definitions(${name} PRIVATE
    VIEWER_SOURCE_DIR="${VIEWER_SOURCE_ROOT}" VIEWER_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/xdg-runtime;QT_LOGGING_RULES=qt.qpa.*=false")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# viewer_add_benchmark(<name> SOURCES ... [LIBS ...]): a Google Benchmark program in bin/ (not run by ctest).
function(viewer_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(VIEWER_FUZZ OR NOT VIEWER_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Qt5::Core)
  target_include_directories(${name} PRIVATE ${VIEWER_SOURCE_ROOT})
  target_compile_definitions(${name} PRIVATE VIEWER_SOURCE_DIR="${VIEWER_SOURCE_ROOT}")
endfunction()

# viewer_add_fuzzer(<name> SOURCES ... [LIBS ...])
# The source defines LLVMFuzzerTestOneInput. With VIEWER_FUZZ=ON (clang) it becomes a libFuzzer binary
# in bin/; in the normal build it is linked with a small driver that replays random and truncated inputs,
# run as a ctest test so the target never rots.
function(viewer_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(VIEWER_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt5::Core)
    target_include_directories(${name} PRIVATE ${VIEWER_SOURCE_ROOT})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    set_property(GLOBAL APPEND PROPERTY VIEWER_FUZZERS ${name})
  else()
    add_executable(${name} ${ARG_SOURCES} ${VIEWER_SOURCE_ROOT}/tests/fuzz_driver.cpp)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Qt5::Core)
    target_include_directories(${name} PRIVATE ${VIEWER_SOURCE_ROOT})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# viewer_add_tool(<name> SOURCES ... [LIBS ...]): a test tool in bin/.
function(viewer_add_tool name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${VIEWER_SOURCE_ROOT})
endfunction()

# Every *.cmake file of a folder is included, so that several people can add their own list of targets to
# one folder without editing one shared file.
macro(viewer_include_cmake_parts)
  file(GLOB _viewer_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _viewer_parts)
  foreach(_part IN LISTS _viewer_parts)
    include(${_part})
  endforeach()
endmacro()
