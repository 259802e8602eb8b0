// Particle sort and composite: one work group per 32 x 32 pixel tile. The frame's live particles that overlap the
// tile and lie in front of the camera are gathered (at most 1024), sorted farthest first, and each pixel composites
// them front to back into the particle depth, colour and emission images (layer 1).
// Needs the deferred and material headers, particlesHeader.glsl and the bindless functions.
layout(local_size_x = 32, local_size_y = 32) in;

layout(location = 3) uniform int maxParticlesPerEmitter;
layout(binding = 20) uniform sampler2D scatteringDepth; // reversed depth, 0 = sky
layout(r32f, binding = 6) uniform writeonly image2DArray particleDepthImage;
layout(rgba16f, binding = 7) uniform writeonly image2DArray particleColorImage;
layout(r11f_g11f_b10f, binding = 5) uniform writeonly image2DArray particleEmissionImage;

#define TILE_LIST_SIZE 1024
#define IMAGE_LAYER 1

shared uint sIndex[TILE_LIST_SIZE];
shared float sDistance[TILE_LIST_SIZE];
shared uint sCount;

vec2 toPixel(vec3 c)
{
    vec4 clip = camera.projectionMatrix * vec4(c, 1.0);
    vec2 ndc = clip.xy / clip.w;
    return (ndc * 0.5 + 0.5) * vec2(camera.viewport.zw);
}

// Camera-space centre of a particle, its emitter's transform.
vec3 particleCentre(Particle p, mat4 transform)
{
    return (transform * vec4(p.position.xyz, 1.0)).xyz;
}

// Quad stretch along the screen velocity: x, y scale factors (1 without stretching).
vec2 speedScale(vec4 scaleBySpeed, float speed)
{
    if (all(lessThanEqual(scaleBySpeed, vec4(1.0))))
        return vec2(1.0);
    return clamp(scaleBySpeed.xy * speed, vec2(1.0), max(scaleBySpeed.zw, vec2(1.0)));
}

void main()
{
    uint lane = gl_LocalInvocationIndex;
    ivec2 size = imageSize(particleColorImage).xy;
    ivec2 tileOrigin = ivec2(gl_WorkGroupID.xy) * 32;
    ivec2 pixel = tileOrigin + ivec2(gl_LocalInvocationID.xy);
    if (lane == 0u)
        sCount = 0u;
    barrier();
    memoryBarrierShared();

    uint total = min(sortCount, uint(sortList.length()));
    uint emitterLimit = uint(emitters.length());
    for (uint i = lane; i < total; i += uint(TILE_LIST_SIZE)) {
        uint index = sortList[i];
        uint e = index / uint(maxParticlesPerEmitter);
        if (e >= emitterLimit || index >= uint(particles.length()))
            continue;
        Particle p = particles[index];
        vec3 c = particleCentre(p, emitterTransforms[e]);
        if (c.z >= -camera.nearPlane)
            continue;
        vec2 stretch = speedScale(emitters[e].scaleBySpeed, length(p.velocity.xyz));
        float radiusUnits = 0.5 * p.size.x * camera.metersToUnits * 1.41422 * max(stretch.x, stretch.y);
        vec2 centre = toPixel(c);
        float radiusPixels = radiusUnits * camera.projectionMatrix[1][1] / -c.z * 0.5 * float(camera.viewport.w);
        vec2 lo = centre - radiusPixels;
        vec2 hi = centre + radiusPixels;
        if (hi.x < float(tileOrigin.x) || hi.y < float(tileOrigin.y) || lo.x > float(tileOrigin.x + 32)
            || lo.y > float(tileOrigin.y + 32))
            continue;
        uint slot = atomicAdd(sCount, 1u);
        if (slot < uint(TILE_LIST_SIZE)) {
            sIndex[slot] = index;
            sDistance[slot] = -c.z;
        }
    }
    barrier();
    memoryBarrierShared();
    uint count = min(sCount, uint(TILE_LIST_SIZE));
    uint n = 1u;
    while (n < count)
        n <<= 1;
    if (lane >= count && lane < n) {
        sDistance[lane] = -1.0 / 0.0; // missing entries sort last
        sIndex[lane] = 0xFFFFFFFFu;
    }
    barrier();
    memoryBarrierShared();
    // Bitonic sort, farthest first.
    for (uint k = 2u; k <= n; k <<= 1) {
        for (uint j = k >> 1; j > 0u; j >>= 1) {
            uint partner = lane ^ j;
            if (lane < n && partner > lane) {
                bool descending = (lane & k) == 0u;
                float a = sDistance[lane];
                float b = sDistance[partner];
                if ((a < b) == descending) {
                    sDistance[lane] = b;
                    sDistance[partner] = a;
                    uint t = sIndex[lane];
                    sIndex[lane] = sIndex[partner];
                    sIndex[partner] = t;
                }
            }
            barrier();
            memoryBarrierShared();
        }
    }

    if (pixel.x >= size.x || pixel.y >= size.y || count == 0u)
        return;
    float sceneDepth = textureLod(scatteringDepth, (vec2(pixel) + 0.5) / vec2(size), 0.0).r;
    float sceneZ = sceneDepth > 0.0 ? -camera.nearPlane / sceneDepth : -1.0 / 0.0;
    vec2 ndc = (vec2(pixel) + 0.5) / vec2(size) * 2.0 - 1.0;
    vec4 colour = vec4(0.0);
    vec3 emission = vec3(0.0);
    float nearestDepth = 0.0;
    bool contributed = false;
    for (int s = int(count) - 1; s >= 0; --s) {
        uint index = sIndex[s];
        uint e = index / uint(maxParticlesPerEmitter);
        Particle p = particles[index];
        mat4 transform = emitterTransforms[e];
        vec3 c = particleCentre(p, transform);
        if (sceneDepth > 0.0 && c.z < sceneZ)
            continue; // behind the scene
        // The pixel's camera-space point at the particle's depth, relative to the centre, in metres.
        vec2 at = vec2((ndc.x + camera.projectionMatrix[2][0]) * -c.z / camera.projectionMatrix[0][0],
                       (ndc.y + camera.projectionMatrix[2][1]) * -c.z / camera.projectionMatrix[1][1]);
        vec2 o = (at - c.xy) * camera.unitsToMeters;
        float quadSize = max(p.size.x, 1e-6);
        Emitter em = emitters[e];
        vec2 local;
        vec2 stretch = speedScale(em.scaleBySpeed, length(p.velocity.xyz));
        if (stretch != vec2(1.0) || any(greaterThan(em.scaleBySpeed, vec4(1.0)))) {
            vec2 v = (mat3(transform) * p.velocity.xyz).xy;
            vec2 y = length(v) > 0.0 ? normalize(v) : vec2(0.0, 1.0);
            vec2 x = vec2(y.y, -y.x);
            local = vec2(dot(o, x), dot(o, y)) / (quadSize * stretch);
        } else {
            float a = -p.rotation * 2.0 * PI;
            local = mat2(cos(a), sin(a), -sin(a), cos(a)) * o / quadSize;
        }
        vec2 uv = local * vec2(p.flipUV.xy) + 0.5;
        if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))))
            continue;
        vec4 tex;
        if (em.texIndex < 0 || em.texIndex >= MAX_MATERIAL_COUNT) {
            float r = min(length(uv - 0.5) * 2.0, 1.0);
            tex = vec4(1.0, 1.0, 1.0, sqrt(1.0 - r));
        } else {
            int frames = max(em.frameCount, 1);
            float t = clamp((p.lifetimeTotal - p.lifetime) / max(p.lifetimeTotal, 1e-6), 0.0, 1.0);
            int layer0 = min(int(p.frameIndex), frames - 1);
            int layer1 = min(layer0 + 1, frames - 1);
            float f = clamp(t * float(frames - 1) - float(layer0), 0.0, 1.0);
            uvec2 h = materialAt(em.texIndex).albedoMap;
            float widthPixels = quadSize * camera.metersToUnits * camera.projectionMatrix[0][0] / -c.z * 0.5
                                * float(size.x);
            float lod = log2(max(float(bindlessTextureSize2D(h, 0).x) / max(widthPixels, 1e-3), 1.0));
            tex = mix(bindlessTexture2DArrayLod(h, vec3(uv, float(layer0)), lod),
                      bindlessTexture2DArrayLod(h, vec3(uv, float(layer1)), lod), f);
        }
        vec4 pc;
        vec3 pe = vec3(0.0);
        if (any(greaterThan(p.color.rgb, vec3(1.0)))) {
            pe = max(p.color.rgb - 1.0, vec3(0.0)) * tex.rgb * p.color.a;
            pc = vec4(0.0);
        } else {
            pc = tex * p.color;
            pc.rgb *= pc.a;
        }
        if (pc.a <= 0.0 && all(equal(pe, vec3(0.0))))
            continue;
        if (sceneDepth > 0.0) {
            float d = 0.5 * (c.z - sceneZ) * camera.unitsToMeters;
            float v = clamp(2.0 * min(d, 1.0 - d), 0.0, 1.0);
            float contact = d <= 0.5 ? 0.5 * v * v : 1.0 - 0.5 * v * v;
            pc *= contact;
            pe *= contact;
        }
        if (!contributed)
            nearestDepth = camera.nearPlane / -c.z;
        contributed = true;
        float remaining = 1.0 - colour.a;
        colour += remaining * clamp(pc, 0.0, 1.0);
        emission += remaining * pe;
        if (colour.a > 0.9)
            break;
    }
    if (!contributed)
        return;
    imageStore(particleDepthImage, ivec3(pixel, IMAGE_LAYER), vec4(nearestDepth));
    imageStore(particleColorImage, ivec3(pixel, IMAGE_LAYER), colour);
    imageStore(particleEmissionImage, ivec3(pixel, IMAGE_LAYER), vec4(emission, 0.0));
}
