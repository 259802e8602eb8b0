# The include layering check (tools/check-layering.sh) refuses planted includes against the layering.
add_test(NAME test_check_layering COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_check_layering.sh ${VIEWER_SOURCE_ROOT})
set_tests_properties(test_check_layering PROPERTIES TIMEOUT 300)
