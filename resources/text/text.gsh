// Expands a glyph point into a textured quad, turned by the text direction and the view rotation.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in vec4 pos[];
in vec4 texRect[];

uniform vec2 viewportRotation; // cos, sin of the map rotation
uniform vec2 rotate;           // cos, sin of the text direction
uniform vec2 translate;        // line origin in pixels from the viewport centre
uniform vec2 scale;            // 2 / viewport size

out vec2 texCoord;

void corner(mat2 rotMat, mat2 rotation, vec2 c, vec2 st)
{
    gl_Position = vec4((rotMat * (rotation * c + translate)) * scale, 0.0, 1.0);
    texCoord = st;
    EmitVertex();
}

void main()
{
    mat2 rotMat = mat2(viewportRotation.x, -viewportRotation.y, viewportRotation.y, viewportRotation.x);
    mat2 rotation = mat2(rotate.x, rotate.y, -rotate.y, rotate.x);
    vec2 xy = pos[0].xy;
    float w = pos[0].z;
    float h = pos[0].w;
    vec4 st = texRect[0];
    corner(rotMat, rotation, xy, st.xy);
    corner(rotMat, rotation, xy + vec2(0.0, -h), vec2(st.x, st.w));
    corner(rotMat, rotation, xy + vec2(w, 0.0), vec2(st.z, st.y));
    corner(rotMat, rotation, xy + vec2(w, -h), st.zw);
    EndPrimitive();
}
