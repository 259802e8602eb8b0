# Vector tile drawer: drawing description and label candidates, label placement and the rectangle tree, and the
# draw techniques drawn for real.
viewer_add_test(test_vector_description SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vector_description.cpp
                LIBS viewer_view2d)
viewer_add_test(test_label_placement SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_label_placement.cpp
                LIBS viewer_view2d)
viewer_add_test(test_vector_draw GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_vector_draw.cpp
                LIBS viewer_gltest viewer_view2d viewer_glcore viewer_resources)
viewer_add_fuzzer(fuzz_draw_style SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_draw_style.cpp LIBS viewer_view2d_input)
