# Label fonts: bundle format, skyline packing, FreeType glyphs and measuring, and drawing on llvmpipe.
viewer_add_test(test_font_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_font_metrics.cpp
                LIBS viewer_glcore viewer_resources)
viewer_add_test(test_font_draw GL SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_font_draw.cpp
                LIBS viewer_glcore viewer_resources)
