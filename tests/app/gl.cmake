# OpenGL foundation tests and the reusable GL test fixture (tests/GLTestFixture.h).
if(NOT VIEWER_FUZZ)
if(NOT TARGET viewer_gltest)
  add_library(viewer_gltest STATIC ${VIEWER_SOURCE_ROOT}/tests/GLTestFixture.cpp ${VIEWER_SOURCE_ROOT}/tests/GLTestFixture.h)
  target_include_directories(viewer_gltest PUBLIC ${VIEWER_SOURCE_ROOT} ${VIEWER_SOURCE_ROOT}/tests)
  target_link_libraries(viewer_gltest PUBLIC viewer_glcore GTest::gtest Qt5::Widgets Qt5::Gui)
endif()

viewer_add_test(test_gl_foundation GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gl_foundation.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
viewer_add_test(test_gl_bindless GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gl_bindless.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
viewer_add_test(test_gl_viewer GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gl_viewer.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_gl_program_builder GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gl_program_builder.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_gl_record_draws GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gl_record_draws.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_gl_objects GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gl_objects.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_gl_worker_context GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_gl_worker_context.cpp
                LIBS viewer_gltest viewer_glcore viewer_net viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_program_preparation GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_program_preparation.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
endif()
if(NOT VIEWER_FUZZ)
viewer_add_test(test_prepared_program_slots GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_prepared_program_slots.cpp
                LIBS viewer_gltest viewer_glcore viewer_resources)
endif()
