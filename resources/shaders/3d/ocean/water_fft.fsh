// Water surface, fragment: the water G-buffer record (RGBA32UI at colour 0) of the sea and inland water:
//   x unorm4x8 (coverage, roughness, water body index / 255, whitecap coverage 0)
//   y the packed camera-space normal, z half2 view-depth gradient (metres), w half2 (water depth m, LOD factor).
// Coverage is the tile's surface mask (blended with its parent's by the mask's level of detail) sharpened to its
// screen width; samples without the material map's water bit or below 1/255 coverage are discarded. Normals come
// from the four grids' slopes (FFT array A at unit 11) and the globe's curvature; roughness from the slope
// variance the pixel does not resolve (the table at unit 21).
// After deferred_header.glsl and terrain_header.glsl; links ":/gBuffer_func.glsl".

layout(binding = 11) uniform sampler2DArray fftWaves;
layout(binding = 21) uniform sampler3D slopeVariance;

uniform float RELATIVE_BORDER_WIDTH;
uniform vec4 gridSizes;
uniform float tessLevel;
uniform vec2 min_step;
uniform bool usePlainColor;

in WaterVertex
{
    vec2 tileCoord;
    vec2 parentCoord;
    vec2 oceanCoord;
    vec2 curvatureSlopes;
    vec3 cameraPosition;
    float oceanLod;
    float waveMultiplier;
    float waterLevel;
    float terrainHeight;
    flat int tileIndex;
}
inVertex;

layout(location = 0) out uvec4 waterPacked;

uint encodeNormal(vec3 n);

float sharpened(float m)
{
    float width = fwidth(m);
    if (width == 0.0)
        return step(0.5, m);
    if (width < 0.5)
        return clamp((m - 0.5) / (2.0 * width) + 0.5, 0.0, 1.0);
    return m;
}

void main()
{
    Tile tile = tiles[inVertex.tileIndex];
    int layer = tile.lodLayers.x;
    vec2 t = inVertex.tileCoord;
    uvec4 material = texture(materialMap, vec3(t, float(layer)));
    vec3 own = vec3(bordered(t, RELATIVE_BORDER_WIDTH), float(layer));
    float mask = texture(surfaceMask, own).r;
    if (tile.lodLayers.y >= 0) {
        vec3 parent = vec3(bordered(inVertex.parentCoord, RELATIVE_BORDER_WIDTH), float(tile.lodLayers.y));
        float blend = clamp(textureQueryLod(surfaceMask, own.xy).x, 0.0, 1.0);
        mask = mix(mask, texture(surfaceMask, parent).r, blend);
    }
    float coverage = sharpened(mask);
    if ((material.r & 128u) == 0u || coverage < 1.0 / 255.0)
        discard;

    // Slopes of the four grids (layers 1 and 2), at the footprint's mip levels.
    vec2 slopes = vec2(0.0);
    if (!usePlainColor) {
        float n = float(textureSize(fftWaves, 0).x);
        float footprint = inVertex.oceanLod / 1.6;
        for (int g = 0; g < 4; ++g) {
            float lod = log2(footprint) + log2(n) - log2(gridSizes[g]) - 2.0;
            vec4 s = textureLod(fftWaves, vec3(inVertex.oceanCoord / gridSizes[g], g < 2 ? 1.0 : 2.0), lod);
            slopes += (g % 2 == 0) ? s.xy : s.zw;
        }
        slopes *= inVertex.waveMultiplier * 2.0;
    }
    vec3 localNormal = normalize(vec3(slopes - inVertex.curvatureSlopes, 1.0));
    vec3 normal = normalize(mat3(camera.localToCamera) * localNormal);
    vec3 view = normalize(inVertex.cameraPosition);
    float facing = dot(normal, view);
    if (facing > 0.0)
        normal = normalize(normal - 2.0 * facing * view);

    // Roughness from the slope variance the pixel's footprint leaves unresolved.
    vec2 du = dFdx(inVertex.oceanCoord);
    vec2 dv = dFdy(inVertex.oceanCoord);
    float ja = du.x * du.x + dv.x * dv.x;
    float jb = du.x * du.y + dv.x * dv.y;
    float jc = du.y * du.y + dv.y * dv.y;
    vec3 at = vec3(pow(ja / 10.0, 0.25), 0.5 + 0.5 * jb / max(sqrt(ja * jc), 1e-20), pow(jc / 10.0, 0.25));
    float sigma2 = max(texture(slopeVariance, at).r, 2e-5);
    float roughness = sqrt(2.0 * sigma2);

    // Water depth: the body's mean depth, or for the sea a default under the level and the depth to the ground.
    Water body = waterAt(min(material.a, 255u));
    float shore = smoothstep(0.5, 1.0, mask);
    float depth;
    if (body.meanDepth != 0.0) {
        depth = body.meanDepth * shore;
    } else {
        float defaultDepth = inVertex.waterLevel == 0.0 ? 15.0 : 3.0;
        depth = max(shore * defaultDepth, (inVertex.waterLevel - inVertex.terrainHeight) * camera.unitsToMeters);
    }
    float lodFactor = clamp(floor((log2(2.0 * inVertex.oceanLod) - min_step.x) * min_step.y) / 50.0, 0.0, 1.0);

    float viewZ = -inVertex.cameraPosition.z * camera.unitsToMeters;
    waterPacked = uvec4(packUnorm4x8(vec4(coverage, roughness, float(min(material.a, 255u)) / 255.0, 0.0)),
                        encodeNormal(normal), packHalf2x16(vec2(dFdx(viewZ), dFdy(viewZ))),
                        packHalf2x16(vec2(depth, lodFactor)));
}
