// A visible drop as a streak (rain) or flake (snow) facing the camera, along its fall direction.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in DropVertex
{
    vec3 localPosition;
    vec3 direction;
    flat int type;
    flat int visible;
}
inDrop[];

out vec2 dropUV;
flat out int dropType;

void main()
{
    if (inDrop[0].visible == -1)
        return;
    bool snow = inDrop[0].type == 2;
    vec2 size = (snow ? vec2(0.1, 0.1) : vec2(0.06, 1.5)) * camera.metersToUnits;
    vec3 centre = (camera.localToCamera * vec4(inDrop[0].localPosition * camera.metersToUnits, 1.0)).xyz;
    vec3 dir = inDrop[0].direction;
    vec3 w = cross(vec3(0.0, 0.0, 1.0), dir) * 0.5 * size.x;
    vec3 h = dir * 0.5 * size.y;
    const vec2 corners[4] = vec2[4](vec2(-1.0, -1.0), vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0));
    vec4 P = camera.projectionRow;
    for (int i = 0; i < 4; ++i) {
        vec3 c = centre + corners[i].x * w + corners[i].y * h;
        dropUV = corners[i] * 0.5 + 0.5;
        dropType = inDrop[0].type;
        gl_Position = vec4(P.x * c.x + P.y * c.z, P.z * c.y + P.w * c.z, camera.nearPlane, -c.z);
        EmitVertex();
    }
    EndPrimitive();
}
