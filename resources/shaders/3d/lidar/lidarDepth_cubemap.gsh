// Each triangle to the six faces of a sensor's depth cube map in one layered draw (lidarCubeFace.glsl); the
// fragment stage writes the distance over the range.
layout(triangles, invocations = 6) in;
layout(triangle_strip, max_vertices = 3) out;

in vec3 shadowPosition[];
out vec3 sensorPosition;

void main()
{
    int face = gl_InvocationID;
    for (int i = 0; i < 3; ++i) {
        gl_Layer = face;
        gl_Position = lidarCubePosition(shadowPosition[i], face, sensorPosition);
        EmitVertex();
    }
    EndPrimitive();
}
