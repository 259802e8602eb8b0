// Grass: each plant point becomes one upright quad, turned at random about the vertical, scaled by 1 - 0.6 f, its
// top leaning at random and swaying in the wind. The wind at the plant is the ground wind plus the particle
// emitters' wind field (particleWind.glsl); with wind the blade turns across it and bends downwind, its direction's
// vertical component going from 0.9 down to 0.1 with the strength of the wind and a gust wave that sweeps over the
// field in a spiral. Needs deferred_header.glsl and forestHash.glsl; links particleWind.glsl.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;

in GrassVertex
{
    vec3 position;
    vec3 up;
    vec2 size;
    vec3 tint;
    vec3 groundNormal;
    float mask;
    flat int material;
    flat uint randomIndex;
}
vIn[];

out GrassFragment
{
    vec2 uv;
    vec3 normal; // the ground's normal, camera space
    vec3 across; // the blade's frame, camera space
    vec3 along;
    vec3 tint;
    float mask;
    float viewDepth; // metres along the view axis
    flat int material;
    flat uint randomIndex;
}
gOut;

uniform vec2 windVector; // local east and north, unit length or zero
uniform float windSpeed; // m/s

vec3 getParticleWind(vec3 cameraPosition);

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

    // The wind over the ground at the plant (m/s, camera space): the ground wind and the emitters' field.
    vec3 wind = mat3(camera.localToCamera) * vec3(windVector, 0.0) * windSpeed + getParticleWind(vIn[0].position);
    wind -= up * dot(wind, up);
    float speed = length(wind);
    float k = clamp(speed / 10.0, 0.0, 1.0); // the wind's strength, full at 10 m/s
    vec3 windDirection = speed > 1e-4 ? wind / speed : vec3(0.0);
    float time = camera.timeStamp * 0.001;
    float phase = time * (6.0 + 3.0 * k * k) + float(r % 8193u);

    vec3 bladeDirection = up;
    if (k > 0.0) {
        // The blade turns across the wind (keeping the side it faced)...
        vec3 crossWind = normalize(cross(up, windDirection));
        crossWind *= dot(crossWind, across) < 0.0 ? -1.0 : 1.0;
        across = normalize(mix(across, crossWind, k));
        // ... and bends downwind: the gust wave runs downwind and swirls about the local origin.
        vec2 ground = (camera.cameraToLocal * vec4(vIn[0].position, 1.0)).xy * camera.unitsToMeters;
        vec2 downwind = normalize((mat3(camera.cameraToLocal) * windDirection).xy + vec2(1e-6, 0.0));
        float swirl = atan(ground.y, ground.x) + 0.02 * length(ground);
        float gust = 0.5 + 0.5 * sin(0.35 * dot(ground, downwind) - 2.0 * time + 2.0 * swirl);
        float vertical = 1.0 - k * (1.0 - mix(0.9, 0.1, gust));
        bladeDirection = normalize(up * vertical + windDirection * sqrt(max(0.0, 1.0 - vertical * vertical)));
    }

    // The top's lean: 0.05 in a random direction plus a sway of 0.003 along the wind.
    float leanAngle = 6.2831853 * floatConstruct(wang_hash(r + 1u));
    vec3 lean = 0.05 * (cos(leanAngle) * side + sin(leanAngle) * front);
    vec3 sway = windDirection * 0.003 * sin(phase);
    vec3 top = normalize(bladeDirection + lean + sway) * height;
    vec3 along = normalize(top);

    vec3 base = vIn[0].position;
    vec3 corners[4] = vec3[4](base - across * halfWidth, base + across * halfWidth, base - across * halfWidth + top,
                              base + across * halfWidth + top);
    vec2 uvs[4] = vec2[4](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 1.0));
    for (int i = 0; i < 4; ++i) {
        gOut.uv = uvs[i];
        gOut.normal = vIn[0].groundNormal;
        gOut.across = across;
        gOut.along = along;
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
