// Surface models of the lighting passes and the local lights of a light tile: GGX with Schlick's Fresnel and the
// two visibility forms, the sun-disc specular, the angular distribution and range falloff of a local light, its
// local shadow map.
// Compiled after the shared declarations, the colour and atmosphere libraries and gBuffer_func.glsl.

#define LIGHTING_MODEL_ALBEDO 1
#define LIGHTING_MODEL_LAMBERT 2
#define LIGHTING_MODEL_STANDARD 3

// A shaded surface as the lighting passes see it (unpacked from the G-buffer, deferred_func.glsl).
struct SurfaceParams
{
    vec3 albedo; // linear
    vec3 normal; // camera space
    vec3 F0;
    float roughness;
    float alphaRoughness; // roughness squared
    float selfShadow;
    float ambientShadow;
    int lightingModel;
    uint materialId;
};

// Local shadow maps of the frame (exponential variance moments, one 64-bit handle each, 2D textures used directly).
// The map looks along the light's +x axis: a light-frame point (x, y, z) is the map's eye-space point (y, z, -x)
// before the projection.
struct ShadowMap
{
    mat4 projection;
    uvec2 shadowMap;
    int lightNodeIndex;
    int lightInstanceIndex;
};
layout(std140, binding = 13) uniform ShadowMapBlock
{
    ShadowMap shadowMaps[28];
};

uniform bool hideLights;

// The tile light lists of the frame: one record per 32 x 32 pixels (offset and count) and the instance indices.
layout(binding = 6) uniform usampler2D lightTiles;
layout(std430, binding = 2) readonly buffer LightIndexBuffer
{
    uint lightIndices[];
};

// Schlick's Fresnel per channel.
vec3 fresnelSchlick(vec3 F0, float LoH)
{
    return F0 + (1.0 - F0) * pow(1.0 - clamp(LoH, 0.0, 1.0), 5.0);
}

// GGX distribution with the squared cosine of the half vector (the 1 / pi is applied by the caller).
float distributionGGX(float alpha, float NoH2)
{
    float a2 = alpha * alpha;
    float d = NoH2 * (a2 - 1.0) + 1.0;
    return a2 / max(d * d, 1e-12);
}

// Cosines of a light and view pair without the half vector: L.H and (N.H)^2.
void halfVectorCosines(float NoL, float NoV, float LoV, out float LoH, out float NoH2)
{
    float s = max(2.0 * LoV + 2.0, 1e-8);
    LoH = 0.5 * sqrt(s);
    NoH2 = (NoL + NoV) * (NoL + NoV) / s;
}

vec3 standardModel(SurfaceParams s, float D, float Vis, float LoH)
{
    vec3 F = fresnelSchlick(s.F0, LoH);
    return mix(s.albedo, vec3(D * Vis), F) / PI;
}

bool isStandardModel(SurfaceParams s, bool lambert)
{
    return !lambert && s.lightingModel == LIGHTING_MODEL_STANDARD;
}

// Visibility of the local lights, 0.5 / mix(2 N.L N.V, N.L + |N.V|, alpha), and of the sun on surfaces,
// 1 / ((N.L (2 - alpha) + alpha)(|N.V| (2 - alpha) + alpha)).
float visibilityLocal(float NoL, float NoV, float a)
{
    return 0.5 / max(mix(2.0 * NoL * NoV, NoL + abs(NoV), a), 1e-6);
}

float visibilitySun(float NoL, float NoV, float a)
{
    return 1.0 / max((NoL * (2.0 - a) + a) * (abs(NoV) * (2.0 - a) + a), 1e-6);
}

vec3 surfaceModel(SurfaceParams s, vec3 L, vec3 V, bool lambert, bool sun)
{
    if (!isStandardModel(s, lambert))
        return s.albedo / PI;
    float NoL = dot(s.normal, L);
    float NoV = dot(s.normal, V);
    float LoH, NoH2;
    halfVectorCosines(NoL, NoV, dot(L, V), LoH, NoH2);
    float a = s.alphaRoughness;
    float Vis = sun ? visibilitySun(NoL, NoV, a) : visibilityLocal(NoL, NoV, a);
    return standardModel(s, distributionGGX(a, NoH2), Vis, LoH);
}

// Local lights.
vec3 lightingModel(SurfaceParams s, vec3 L, vec3 V, bool lambert)
{
    return surfaceModel(s, L, V, lambert, false);
}

// The sun on surfaces.
vec3 lightingModel_Sun(SurfaceParams s, vec3 L, vec3 V, bool lambert)
{
    return surfaceModel(s, L, V, lambert, true);
}

// (N.H)^2 of the most representative point of a disc light (tangent and cosine of its angular radius): 1 when the
// mirrored view direction lies inside the disc, else the half vector toward the disc point closest to it.
float GetNoHSquaredSunMoon(float radiusTan, float radiusCos, float NoL, float NoV, float VoL)
{
    float RoL = 2.0 * NoL * NoV - VoL;
    if (RoL >= radiusCos)
        return 1.0;
    float rOverLengthT = radiusCos * radiusTan / sqrt(max(1.0 - RoL * RoL, 1e-12));
    float NoTr = rOverLengthT * (NoV - RoL * NoL);
    float VoTr = rOverLengthT * (2.0 * NoV * NoV - 1.0 - RoL * VoL);
    float triple = sqrt(clamp(1.0 - NoL * NoL - NoV * NoV - VoL * VoL + 2.0 * NoL * NoV * VoL, 0.0, 1.0));
    float NoBr = rOverLengthT * triple;
    float VoBr = rOverLengthT * (2.0 * triple * NoV);
    float NoLVTr = NoL * radiusCos + NoV + NoTr;
    float VoLVTr = VoL * radiusCos + 1.0 + VoTr;
    float p = NoBr * VoLVTr;
    float q = NoLVTr * VoLVTr;
    float s = VoBr * NoLVTr;
    float xNum = q * (-0.5 * p + 0.25 * VoBr * NoLVTr);
    float xDenom = p * p + s * (s - 2.0 * p)
                   + NoLVTr * ((NoL * radiusCos + NoV) * VoLVTr * VoLVTr + q * (-0.5 * (VoLVTr + VoL * radiusCos) - 0.5));
    float twoX1 = 2.0 * xNum / max(xDenom * xDenom + xNum * xNum, 1e-20);
    float sinTheta = twoX1 * xDenom;
    float cosTheta = 1.0 - twoX1 * xNum;
    NoTr = cosTheta * NoTr + sinTheta * NoBr;
    VoTr = cosTheta * VoTr + sinTheta * VoBr;
    float newNoL = NoL * radiusCos + NoTr;
    float newVoL = VoL * radiusCos + VoTr;
    float NoH = NoV + newNoL;
    float HoH = 2.0 * newVoL + 2.0;
    return clamp(NoH * NoH / max(HoH, 1e-8), 0.0, 1.0);
}

// Specular of the sun's disc (water): 0 below the horizon of the surface, times N.L.
vec3 lightingModel_SunDisc(SurfaceParams s, vec3 L, vec3 V)
{
    float NoL = dot(s.normal, L);
    if (NoL <= 0.0)
        return vec3(0.0);
    float NoV = dot(s.normal, V);
    float LoV = dot(L, V);
    float LoH, NoH2;
    halfVectorCosines(NoL, NoV, LoV, LoH, NoH2);
    NoH2 = GetNoHSquaredSunMoon(0.004363323, 0.9999905, NoL, NoV, LoV);
    float a = s.alphaRoughness;
    return standardModel(s, distributionGGX(a, NoH2), visibilityLocal(NoL, NoV, a), LoH) * NoL;
}

// ---- local lights ----

float cotangent2(float cosAngle)
{
    float c2 = cosAngle * cosAngle;
    return c2 / max(1.0 - c2, 1e-8);
}

float distributionLookup(uvec2 handle, float cosAlpha, float coneCos, float layer)
{
    float u = clamp((1.0 - cosAlpha) / max(1.0 - coneCos, 1e-6), 0.0, 1.0);
    u = u * (31.0 / 32.0) + 0.5 / 32.0; // texel centres of the 32-texel table
    return bindlessTexture1DArrayLod(handle, vec2(u, layer), 0.0).r;
}

// Angular distribution of a light for the unit direction d from the light in its own frame (x forward).
float getLightDistribution(Light light, vec3 d)
{
    if (light.type != SPHERE_LIGHT && d.x <= 0.0)
        return 0.0;
    if ((light.flags & CULL_Y_FLAG) != 0u && d.y <= 0.0)
        return 0.0;
    if ((light.flags & CULL_Z_FLAG) != 0u && d.z <= 0.0)
        return 0.0;
    float cy = cotangent2(light.cosAngles.x);
    float cz = cotangent2(light.cosAngles.y);
    float x2 = d.x * d.x;
    if (light.type == FRUSTUM_LIGHT && (x2 <= d.y * d.y * cy || x2 <= d.z * d.z * cz))
        return 0.0;
    if (light.type == CONE_LIGHT && x2 < d.y * d.y * cy + d.z * d.z * cz)
        return 0.0;
    if ((light.flags & USE_DISTRIBUTION_FLAG) == 0u || !bindlessValid(light.distribution))
        return 1.0;
    if ((light.flags & USE_DISTRIBUTION_2D) != 0u) {
        float cosXY = d.x / max(length(d.xy), 1e-8);
        float cosXZ = d.x / max(length(d.xz), 1e-8);
        return distributionLookup(light.distribution, cosXY, light.cosAngles.x, 0.0)
               * distributionLookup(light.distribution, cosXZ, light.cosAngles.y, 1.0);
    }
    return distributionLookup(light.distribution, d.x, light.cosAngles.x, 0.0);
}

// Exponential variance shadow of a local light at a point in its frame; 1 without a map.
float getLocalShadow(int shadowMapIndex, vec3 lightFramePosition)
{
    if (shadowMapIndex < 0 || shadowMapIndex >= 28)
        return 1.0;
    ShadowMap m = shadowMaps[shadowMapIndex];
    if (!bindlessValid(m.shadowMap))
        return 1.0;
    vec4 clip = m.projection * vec4(lightFramePosition.y, lightFramePosition.z, -lightFramePosition.x, 1.0);
    if (clip.w <= 0.0)
        return 1.0;
    vec3 ndc = clip.xyz / clip.w;
    if (any(greaterThan(abs(ndc), vec3(1.0))))
        return 1.0;
    vec4 moments = bindlessTexture2DLod(m.shadowMap, ndc.xy * 0.5 + 0.5, 0.0);
    if (moments.x <= 0.0) // no moments (a positive warp is never 0): a map this program cannot sample
        return 1.0;
    return shadowEVSM(moments, ndc.z * 0.5 + 0.5);
}

// Light of the tile's local lights reflected by a surface at a camera-space point (Earth radii) toward V.
// NO_LOCAL_LIGHTS: the programs for frames whose tile lists are all empty (or whose lights are hidden), where the
// sum is 0. A software rasteriser runs every branch of a shader, an empty loop's body once, so the passes of such a
// frame would pay for the whole light loop for nothing.
#ifdef NO_LOCAL_LIGHTS
vec3 applyLighting(SurfaceParams s, vec3 position, vec3 V, ivec2 pixel, bool lambert)
{
    return vec3(0.0);
}
#else
vec3 applyLighting(SurfaceParams s, vec3 position, vec3 V, ivec2 pixel, bool lambert)
{
    if (hideLights || lightDrawArgs.x == 0u)
        return vec3(0.0);
    uint record = texelFetch(lightTiles, pixel >> 5, 0).r;
    uint offset = getLightTileOffset(record);
    uint count = getLightTileCount(record);
    vec3 sum = vec3(0.0);
    for (uint i = 0u; i < count; ++i) {
        LightInstance inst = lightInstances[lightIndices[offset + i]];
        Light light = lightAt(inst.lightIndex);
        vec3 lightPosition = inst.modelViewMatrix[3];
        vec3 toLight = lightPosition - position;
        float distanceUnits = length(toLight);
        float d = distanceUnits * camera.unitsToMeters;
        if (d < inst.minRangeMeters || d > inst.maxRangeMeters || distanceUnits <= 0.0)
            continue;
        vec3 L = toLight / distanceUnits;
        float NoL = dot(s.normal, L);
        if (NoL <= 0.0)
            continue;
        float falloff = clamp(1.0 - pow(d / inst.maxRangeMeters, 4.0), 0.0, 1.0);
        float attenuation = inst.intensity * globalSettings.artificialLightIntensityFactor
                            * exp(-inst.hazeSigmaMeters * d) * falloff / pow(max(inst.minRangeMeters, d), 2.0);
        if (inst.fadeLevel != 0) {
            float lod = camera.lodFactor
                        - 0.5 * log2(max(distanceUnits * distanceUnits, camera.nearPlane * camera.nearPlane));
            attenuation *= smoothstep(0.0, 1.0, 1.0 - (float(inst.fadeLevel) - lod));
        }
        vec3 lightFrame = inst.viewModelMatrix * vec4(position, 1.0);
        float distribution = getLightDistribution(light, normalize(lightFrame));
        if (attenuation <= 0.0 || distribution <= 0.0)
            continue;
        float shadow = getLocalShadow(inst.shadowMapIndex, lightFrame);
        vec3 color = unpackUnorm4x8(light.color).rgb;
        sum += attenuation * NoL * distribution * shadow * color * lightingModel(s, L, V, lambert);
    }
    return sum;
}
#endif
