// Terrain into the G-buffer: raster imagery near and far, the surface maps in between, light maps at night
// distances, snow, water coverage, and the height-map normal blended with the surface's own normal.
// Needs colorSpaces.glsl and gBuffer_func.glsl.
layout(early_fragment_tests) in;

in TerrainVertex
{
    vec3 cameraPosition;
    float lodLevel;
    vec2 tileCoord;
    vec2 parentCoord;
    vec3 dpdu;
    vec3 dpdv;
    vec3 dpdw;
    flat ivec2 ij0;
    flat int rasterParentLod;
    flat uint visibilityFlag;
    flat int rasterParent;
    flat ivec2 lodLayers;
    flat mat3 tileRotation;
}
inVertex;

uniform float COLOR_BORDER_OVER_SIZE;
uniform float RASTER_BORDER_OVER_SIZE;
uniform int LIGHTMAP_MIX_LEVEL = 13;

layout(location = 0) out vec4 emission;
layout(location = 1) out uvec4 packedSurface;

vec3 linearToSRGB(vec3 c);

// Bicubic B-spline sample of a layer from four bilinear reads.
vec4 sampleBicubic(sampler2DArray map, vec2 t, float layer)
{
    vec2 size = vec2(textureSize(map, 0).xy);
    vec2 p = t * size - 0.5;
    vec2 i = floor(p);
    vec2 f = p - i;
    vec2 f2 = f * f, f3 = f2 * f;
    vec2 w0 = (1.0 - 3.0 * f + 3.0 * f2 - f3) / 6.0;
    vec2 w1 = (4.0 - 6.0 * f2 + 3.0 * f3) / 6.0;
    vec2 w2 = (1.0 + 3.0 * f + 3.0 * f2 - 3.0 * f3) / 6.0;
    vec2 w3 = f3 / 6.0;
    vec2 g0 = w0 + w1, g1 = w2 + w3;
    vec2 h0 = (i - 0.5 + w1 / g0) / size, h1 = (i + 1.5 + w3 / g1) / size;
    vec4 a = texture(map, vec3(h0.x, h0.y, layer)), b = texture(map, vec3(h1.x, h0.y, layer));
    vec4 c = texture(map, vec3(h0.x, h1.y, layer)), d = texture(map, vec3(h1.x, h1.y, layer));
    return g0.y * (g0.x * a + g1.x * b) + g1.y * (g0.x * c + g1.x * d);
}

void main()
{
    float lodLevel = inVertex.lodLevel;
    uint flags = inVertex.visibilityFlag;
    float own = float(inVertex.lodLayers.x), parent = float(inVertex.lodLayers.y);
    vec2 t = inVertex.tileCoord;
    float rasterLerp = 1.0 - clamp((lodLevel - 5.0) / 5.0, 0.0, 1.0);
    vec3 ownColour = vec3(bordered(t, COLOR_BORDER_OVER_SIZE), own);
    vec3 parentColour = vec3(bordered(inVertex.parentCoord, COLOR_BORDER_OVER_SIZE), parent);
    float colorLod = clamp(textureQueryLod(colorMap, ownColour.xy).x, 0.0, 1.0);

    vec3 raster = vec3(0.0);
    if (lodLevel < 10.0) {
        if ((flags & RASTER_MODIFY_FLAG) != 0u) {
            raster = texture(rasterMap, vec3(bordered(t, RASTER_BORDER_OVER_SIZE), own)).rgb;
        } else {
            vec2 a = t;
            for (int i = 0; i < inVertex.rasterParentLod; ++i)
                a = 0.5 * (a + vec2((inVertex.ij0 >> i) & 1));
            raster = sampleBicubic(rasterMap, bordered(a, RASTER_BORDER_OVER_SIZE), float(inVertex.rasterParent)).rgb;
        }
    }
    vec3 lightColour = vec3(0.0);
    if (lodLevel <= float(LIGHTMAP_MIX_LEVEL) && (flags & LIGHT_MAP_FLAG) != 0u)
        lightColour = textureLod(lightMap, vec3(t, own), 0.0).rgb;

    vec4 ownMask = texture(surfaceMask, ownColour), parentMask = texture(surfaceMask, parentColour);

    vec3 surfaceColour = vec3(0.0);
    vec3 surfaceNormal = vec3(0.0, 0.0, 1.0);
    vec4 surfaceData = vec4(0.0);
    if (lodLevel > 5.0 && (flags & COLOR_MODIFY_FLAG) != 0u) {
        vec4 c = mix(texture(colorMap, ownColour), texture(colorMap, parentColour), colorLod);
#ifdef useYCoCgColorCompression
        surfaceColour = decodeScaledYCoCg(c);
#else
        surfaceColour = c.rgb;
#endif
#ifdef useNormalMap
        vec2 t2 = clamp(mix(texture(normalMap, ownColour).xy, texture(normalMap, parentColour).xy, colorLod), 0.0, 1.0)
                  * 2.0 - 1.0;
        surfaceNormal = vec3(t2, sqrt(max(0.0, 1.0 - dot(t2, t2))));
#endif
#ifdef useSurfaceData
        surfaceData = mix(texture(surfaceDataMap, ownColour), texture(surfaceDataMap, parentColour), colorLod);
#endif
    }
    vec4 masks = mix(ownMask, parentMask, colorLod);
    float coverage = masks.r;
    raster = mix(raster, vec3(1.0), masks.a);

    // The height map's normal, then the surface's normal laid over it in the local frame.
    vec3 hc = vec3(heightTexCoord(t), own);
    float h = textureLod(heightMap, hc, 0.0).r;
    float f = 0.5 * (float(textureSize(heightMap, 0).x) - 3.0);
    float dhdu = (textureLodOffset(heightMap, hc, 0.0, ivec2(1, 0)).r - textureLodOffset(heightMap, hc, 0.0, ivec2(-1, 0)).r) * f;
    float dhdv = (textureLodOffset(heightMap, hc, 0.0, ivec2(0, 1)).r - textureLodOffset(heightMap, hc, 0.0, ivec2(0, -1)).r) * f;
    float dhdw = (textureLodOffset(heightMap, hc, 0.0, ivec2(1, 1)).r - textureLodOffset(heightMap, hc, 0.0, ivec2(-1, -1)).r) * f;
    vec3 dp = inVertex.dpdu - inVertex.dpdv;
    float dh = dhdu - dhdv;
    vec3 n = cross(dp, inVertex.dpdw);
    vec3 N = normalize(n);
    vec3 normal = (1.0 + h) * n + cross(N, dh * inVertex.dpdw - dhdw * dp);
    normal = normalize(inVertex.tileRotation * normal);
    vec3 worldNormal = normalize(mat3(camera.cameraToLocal) * normal);
    surfaceNormal = normalize(mix(surfaceNormal, vec3(0.0, 0.0, 1.0), rasterLerp));
    vec3 b = worldNormal + vec3(0.0, 0.0, 1.0);
    vec3 d = surfaceNormal * vec3(-1.0, -1.0, 1.0);
    normal = normalize(mat3(camera.localToCamera) * normalize(b * dot(b, d) - d * b.z));

    vec3 albedo = mix(surfaceColour, 0.6 * raster, rasterLerp);
    float roughness = 1.0 - surfaceData.y;

    float w = fwidthFine(coverage);
    if (w == 0.0)
        coverage = step(0.5, coverage);
    else if (w < 0.5)
        coverage = clamp((coverage - (0.5 - w)) / (2.0 * w), 0.0, 1.0);

    emission = vec4(smoothstep(0.0, 1.0, float(LIGHTMAP_MIX_LEVEL) - lodLevel) * albedo * lightColour, 1.0);
    vec2 gradient = vec2(dFdxCoarse(inVertex.cameraPosition.z), dFdyCoarse(inVertex.cameraPosition.z)) * camera.unitsToMeters;
    packedSurface = packGBuffer(normal, gradient, linearToSRGB(clamp(albedo, 0.0, 1.0)), 255u,
                                vec4(0.04, coverage, 0.0, 1.0 - roughness));
}
