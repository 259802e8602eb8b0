// Sends the full-screen primitive to every cascade layer of the moments target that is in use this frame.
layout(triangles, invocations = 4) in;
layout(triangle_strip, max_vertices = 3) out;

in vec2 fullScreenUV[];
out vec2 resolveUV;

void main()
{
    vec4 range = splitRange[gl_InvocationID];
    if (!(range.y < 3.0e38 && range.x < range.y))
        return; // not a cascade of this frame: never looked up
    for (int i = 0; i < 3; ++i) {
        gl_Layer = gl_InvocationID;
        resolveUV = fullScreenUV[i];
        gl_Position = gl_in[i].gl_Position;
        EmitVertex();
    }
    EndPrimitive();
}
