#extension GL_ARB_shader_draw_parameters : require
