// Walls into the G-buffer: the wall material with a dirt decal, and windows in their cells (a frame mask per
// axis, the window rectangle, one light colour per window from the window-noise texture).
layout(location = 0) out vec4 outEmission;
layout(location = 1) out uvec4 outSurface;
layout(location = 3) out vec2 outVelocity;

layout(binding = 20) uniform sampler2D wallDecals;
layout(binding = 22) uniform sampler2D windowNoise;
uniform bool usePlainColor = false;

in WallFragment
{
    vec2 decalCoord;
    vec2 cellCoord;
    float viewDepth;
    flat vec3 normal;
    flat vec3 tangent;
    flat vec3 bitangent;
    flat float alpha;
    flat int materialId;
    flat int material;
    flat int windowMaterial;
    flat int randomIndex;
    flat vec2 cellSize;
    flat vec2 windowSize;
    flat vec2 windowRect;
}
fIn;

vec3 linearToSRGB(vec3 c);
uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface);

vec2 boxstep(vec2 a0, vec2 a1, vec2 x)
{
    return clamp((x - a0) / max(a1 - a0, vec2(1e-6)), 0.0, 1.0);
}

void main()
{
    vec3 albedo, emission = vec3(0.0), specular = vec3(0.04);
    vec3 tangentNormal = vec3(0.0, 0.0, 1.0);
    float roughness = 1.0;
    if (usePlainColor) {
        albedo = getAlbedoLastLod(fIn.material, fIn.randomIndex);
    } else {
        MaterialSample s;
        getMaterialSample(fIn.cellCoord / getTextureMeterSize(fIn.material), fIn.material, fIn.randomIndex, s);
        vec4 decal = texture(wallDecals, fIn.decalCoord);
        albedo = mix(s.albedo, decal.rgb, 0.5 * decal.a);
        specular = s.specular;
        roughness = s.roughness;
        tangentNormal = s.normal;
        if (fIn.windowMaterial >= 0) {
            vec2 c = fIn.cellCoord;
            vec2 C = fIn.cellSize, W = min(fIn.windowSize, C);
            vec2 w = fwidthFine(c);
            vec2 b = (C - W) / 2.0;
            vec2 u = mod(c, C);
            vec2 brick = boxstep(b - w / 2.0, b + w / 2.0, u) - boxstep(C - b - w / 2.0, C - b + w / 2.0, u);
            vec2 t = clamp(log2(w / max(min(b, W / 2.0), vec2(1e-4))), 0.0, 1.0);
            brick = mix(brick, 1.0 - 2.0 * b / C, t);
            vec2 R = fIn.windowRect;
            vec2 rect = smoothstep(-w / 2.0, w / 2.0, c) - smoothstep(R - w / 2.0, R + w / 2.0, c);
            float factor = clamp(brick.x * brick.y * rect.x * rect.y, 0.0, 1.0);
            if (factor > 0.0) {
                vec2 q = c / C;
                int variation = int(fract(sin(dot(floor(q), vec2(12.9898, 78.233))) * 43758.5453) * 255.0);
                vec2 noiseSize = vec2(textureSize(windowNoise, 0));
                vec3 light = texelFetch(windowNoise, ivec2(mod(floor(q), noiseSize)), 0).rgb;
                vec2 local = (fract(q) - 0.5) * C / W + 0.5;
                MaterialSample ws;
                getMaterialSampleGrad(local, dFdx(c) / W, dFdy(c) / W, fIn.windowMaterial, variation, ws);
                // The sample's emission carries the material's colour, intensity, the global light factor and
                // its emission map.
                emission = factor * light * ws.emission;
                albedo = mix(albedo, ws.albedo, factor);
                specular = mix(specular, ws.specular, factor);
                roughness = mix(roughness, ws.roughness, factor);
                tangentNormal = normalize(mix(tangentNormal, ws.normal, factor));
            }
        }
    }
    vec3 n = normalize(mat3(fIn.tangent, fIn.bitangent, fIn.normal) * tangentNormal);
    vec2 gradient = vec2(dFdxCoarse(fIn.viewDepth), dFdyCoarse(fIn.viewDepth));
    outEmission = vec4(emission, fIn.alpha);
    outSurface = packGBuffer(n, gradient, linearToSRGB(clamp(albedo, 0.0, 1.0)), uint(fIn.materialId),
                             vec4(specular, 1.0 - roughness));
    outVelocity = vec2(0.0);
}
