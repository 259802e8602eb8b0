// The faces of a lidar sensor's depth cube map, for the geometry stages that draw into all six faces at once (one
// invocation a face, gl_Layer = face): a camera-space point is taken into the sensor's frame (metres), turned into
// the face's orientation and projected with the sensor's perspective. The fragment stage (shadow_cubemap.fsh)
// writes the distance over the range.
#ifndef LIDAR_CUBE_FACE_GLSL
#define LIDAR_CUBE_FACE_GLSL
layout(location = 20) uniform mat4 omniView;       // eye (Earth radii) to the sensor's frame (metres)
layout(location = 21) uniform mat4 omniProjection; // perspective of 90 degrees between the near and far distances

// The view of cube face f (+x, -x, +y, -y, +z, -z) as GL's cube map sampling picks faces and coordinates.
vec3 lidarFaceView(int f, vec3 p)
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

// The clip position on face f of a camera-space point; sensor: the point in the sensor's frame.
vec4 lidarCubePosition(vec3 cameraPosition, int face, out vec3 sensor)
{
    sensor = (omniView * vec4(cameraPosition, 1.0)).xyz;
    return omniProjection * vec4(lidarFaceView(face, sensor), 1.0);
}
#endif
