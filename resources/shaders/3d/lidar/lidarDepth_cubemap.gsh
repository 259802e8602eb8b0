// Each triangle to the six faces of a sensor's depth cube map in one layered draw: the eye-space position is taken
// into the sensor's frame (metres), turned into the face's orientation and projected with the sensor's
// perspective; the fragment stage writes the distance over the range.
layout(triangles, invocations = 6) in;
layout(triangle_strip, max_vertices = 3) out;

in vec3 shadowPosition[];
out vec3 sensorPosition;

layout(location = 20) uniform mat4 omniView;       // eye (Earth radii) to the sensor's frame (metres)
layout(location = 21) uniform mat4 omniProjection; // perspective of 90 degrees between the near and far distances

// The view of cube face f (+x, -x, +y, -y, +z, -z) as GL's cube map sampling picks faces and coordinates.
vec3 faceView(int f, vec3 p)
{
    if (f == 0)
        return vec3(-p.z, -p.y, -p.x);
    if (f == 1)
        return vec3(p.z, -p.y, p.x);
    if (f == 2)
        return vec3(p.x, p.z, -p.y);
    if (f == 3)
        return vec3(p.x, -p.z, p.y);
    if (f == 4)
        return vec3(p.x, -p.y, -p.z);
    return vec3(-p.x, -p.y, p.z);
}

void main()
{
    int face = gl_InvocationID;
    for (int i = 0; i < 3; ++i) {
        vec3 p = (omniView * vec4(shadowPosition[i], 1.0)).xyz;
        sensorPosition = p;
        gl_Layer = face;
        gl_Position = omniProjection * vec4(faceView(face, p), 1.0);
        EmitVertex();
    }
    EndPrimitive();
}
