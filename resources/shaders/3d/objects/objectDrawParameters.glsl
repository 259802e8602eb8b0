// The draw parameters (the base instance names the candidate of a draw): first after the version and define lines.
#extension GL_ARB_shader_draw_parameters : require
