// Grass: each plant point becomes one upright quad, turned at random about the vertical, scaled by 1 - 0.6 f, its
// top leaning at random and swaying in the wind. Needs deferred_header.glsl and forestHash.glsl.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in GrassVertex
{
    vec3 position;
    vec3 up;
    vec2 size;
    vec3 tint;
    float mask;
    flat int material;
    flat uint randomIndex;
}
vIn[];

out GrassFragment
{
    vec2 uv;
    vec3 normal;
    vec3 tint;
    float mask;
    float viewDepth; // metres along the view axis
    flat int material;
    flat uint randomIndex;
}
gOut;

uniform vec2 windVector; // local east and north, unit length or zero
uniform float windSpeed; // m/s

vec4 projectPoint(vec3 c)
{
    vec4 P = camera.projectionRow;
    return vec4(P.x * c.x + P.y * c.z, P.z * c.y + P.w * c.z, camera.nearPlane, -c.z);
}

void main()
{
    if (vIn[0].size.x <= 0.0 || vIn[0].size.y <= 0.0)
        return;
    uint r = vIn[0].randomIndex;
    float f = floatConstruct(wang_hash(r));
    float angle = 6.2831853 * floatConstruct(r);
    float scale = 1.0 - 0.6 * f;
    vec3 up = vIn[0].up;
    vec3 side = normalize(abs(up.x) < 0.9 ? cross(up, vec3(1.0, 0.0, 0.0)) : cross(up, vec3(0.0, 1.0, 0.0)));
    vec3 front = cross(up, side);
    vec3 across = cos(angle) * side + sin(angle) * front;
    float halfWidth = 0.5 * vIn[0].size.x * scale;
    float height = vIn[0].size.y * scale;

    // The top's lean: 0.05 in a random direction plus a sway of 0.003 along the wind.
    float leanAngle = 6.2831853 * floatConstruct(wang_hash(r + 1u));
    vec3 lean = 0.05 * (cos(leanAngle) * side + sin(leanAngle) * front);
    vec3 wind = mat3(camera.localToCamera) * vec3(windVector, 0.0) * min(windSpeed / 10.0, 1.0);
    float w2 = dot(wind, wind);
    vec3 windDirection = w2 > 0.0 ? wind / sqrt(w2) : vec3(0.0);
    float time = camera.timeStamp * 0.001;
    float phase = time * (6.0 + 3.0 * w2) + float(r % 8193u);
    vec3 sway = windDirection * 0.003 * sin(phase) + 0.5 * wind;
    vec3 top = normalize(up + lean + sway) * height;

    vec3 normal = normalize(cross(across, top));
    if (dot(normal, vIn[0].position) > 0.0)
        normal = -normal;
    vec3 base = vIn[0].position;
    vec3 corners[4] = vec3[4](base - across * halfWidth, base + across * halfWidth, base - across * halfWidth + top,
                              base + across * halfWidth + top);
    vec2 uvs[4] = vec2[4](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 1.0));
    for (int i = 0; i < 4; ++i) {
        gOut.uv = uvs[i];
        gOut.normal = normal;
        gOut.tint = vIn[0].tint;
        gOut.mask = vIn[0].mask;
        gOut.viewDepth = -corners[i].z * camera.unitsToMeters;
        gOut.material = vIn[0].material;
        gOut.randomIndex = r;
        gl_Position = projectPoint(corners[i]);
        EmitVertex();
    }
    EndPrimitive();
}
