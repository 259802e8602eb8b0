// The moon as a camera-facing square whose half size is the moon sphere's radius, around the moon's position.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

#define MOON_RADIUS_METERS (2.0 * 1737100.0)

out vec3 moonCameraPosition;
out vec2 moonUV;

vec4 projectCamera(vec3 c)
{
    vec4 P = camera.projectionRow;
    return vec4(P.x * c.x + P.y * c.z, P.z * c.y + P.w * c.z, camera.nearPlane, -c.z);
}

void main()
{
    vec3 p0 = camera.moonDirection.xyz * camera.moonDirection.w;
    float r = MOON_RADIUS_METERS * camera.metersToUnits;
    const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
    for (int i = 0; i < 4; ++i) {
        vec3 c = p0 + vec3(corners[i] * r, 0.0);
        moonCameraPosition = c;
        moonUV = corners[i] * 0.5 + 0.5;
        gl_Position = projectCamera(c);
        EmitVertex();
    }
    EndPrimitive();
}
