// Water optics of the lighting passes: the water surface's reflection of sky and sun, the light scattered back from
// under the surface with the water body's absorption and scattering, the bottom seen through the water, whitecaps.
// Compiled after deferred_func.glsl and waterTable.glsl.

layout(binding = 13) uniform usampler2D waterPacked;
layout(binding = 15) uniform sampler2D waterDepth;

// Per row, in 1/m: red, green and blue absorption and green scattering.
uniform vec4 scatteringCoefficients[10];

#define WATER_F0 0.02
#define WATER_REFRACTION 0.74

struct WaterSurface
{
    float coverage;
    float roughness;
    int body;
    float whitecap;
    vec3 normal;
    float depthGradient; // Earth radii
    float depthMeters;
    float lodFactor;
    float depth; // reverse depth of the surface
};

WaterSurface unpackWater(ivec2 pixel)
{
    uvec4 g = texelFetch(waterPacked, pixel, 0);
    vec4 x = unpackUnorm4x8(g.x);
    WaterSurface w;
    w.coverage = x.r;
    w.roughness = x.g;
    w.body = int(x.b * 255.0 + 0.5);
    w.whitecap = x.a;
    w.normal = decodeNormal(g.y);
    vec2 gradient = unpackHalf2x16(g.z);
    w.depthGradient = (abs(gradient.x) + abs(gradient.y)) * METERS_TO_UNITS;
    vec2 d = unpackHalf2x16(g.w);
    w.depthMeters = max(d.x, 0.0);
    w.lodFactor = clamp(d.y, 0.0, 1.0);
    w.depth = texelFetch(waterDepth, pixel, 0).r;
    return w;
}

// Absorption (rgb) and green scattering (a) of a water body at a depth (m).
vec4 getWaterColorRecord(int body, float depthMeters)
{
    uint shade = waterAt(clamp(body, 0, 255)).waterShade;
    if (shade == 0u)
        return mix(scatteringCoefficients[3], scatteringCoefficients[1], clamp(depthMeters / 50.0, 0.0, 1.0));
    return scatteringCoefficients[9];
}

// Fresnel reflectance of the water averaged over the surface's roughness, for a cosine of incidence.
float meanFresnel(float cosTheta, float roughness)
{
    float c = clamp(cosTheta, 0.0, 1.0);
    return WATER_F0 + (1.0 - WATER_F0) * pow(1.0 - c, 5.0 * exp(-2.69 * roughness)) / (1.0 + 22.7 * pow(roughness, 1.5));
}

// The sky seen along a reflected ray from a point on the water (km, camera-relative); rays that point down are
// mirrored up; the fog between is applied when the ray starts inside it.
vec3 skyReflectionColor(vec3 pos, vec3 dir, vec3 zenith, vec3 lightDir)
{
    float down = dot(dir, zenith);
    if (down < 0.0)
        dir -= 2.0 * down * zenith;
    vec3 transmittance, inscattered;
    vec2 range;
    getTransmittedAndInscattered(pos, dir, lightDir, true, transmittance, inscattered, range);
    vec3 z;
    float h = getZenithAltitude(pos, z);
    if (camera.useFog && pointInFog(pos, h))
        inscattered *= getFogShadowSample(pos, dir);
    return inscattered;
}

// Light leaving the water surface toward the eye, without the air in front (main light scaled, local lights added).
// bottomMeters: distance from the surface to the bottom seen through it (negative: no bottom in the G-buffer);
// bottom: the surface under the water (albedo used only with a bottom).
vec3 shadeWaterSurface(ivec2 pixel, WaterSurface w, float fogShadow, float bottomMeters, SurfaceParams bottom,
                       bool terrainBottom)
{
    vec2 size = getRenderSize();
    vec3 position = getViewPosition(vec2(pixel) + 0.5, w.depth, size);
    vec3 V = normalize(-position);
    SurfaceParams s;
    s.albedo = vec3(0.0);
    s.normal = w.normal;
    s.F0 = vec3(WATER_F0);
    s.roughness = max(0.04, w.roughness);
    s.alphaRoughness = s.roughness * s.roughness;
    s.selfShadow = 1.0;
    s.ambientShadow = 1.0;
    s.lightingModel = LIGHTING_MODEL_STANDARD;
    s.materialId = 0u;
    vec3 local = applyLighting(s, position, V, pixel, false) * (1.0 - thermoFactor);

    vec3 L;
    float intensity = getMainLightIntensityDirection(L);
    vec3 posKm = position * atmo.earthRadius;
    vec3 zenith;
    float r = getZenithRadius(posKm, zenith);
    float muS = dot(L, zenith);
    if (muS < cos96)
        return local;
    vec3 sunLight = atmo.sunColor.rgb * getTransmittanceToSun(r, muS) * fogShadow;
    vec3 skyAmbient = sampleAmbient(r, muS);

    // Under the surface: the refracted view ray and the water body's optics.
    vec3 viewIn = refract(-V, w.normal, WATER_REFRACTION);
    float cosView = max(dot(viewIn, -zenith), 0.05);
    float depthPath = w.depthMeters / cosView;
    float path = (bottomMeters < 0.0 || terrainBottom) ? depthPath : mix(bottomMeters, depthPath, w.lodFactor);
    vec4 record = getWaterColorRecord(w.body, w.depthMeters);
    vec3 a = max(record.rgb, vec3(1e-4));
    vec3 b = record.a / (1.62517 - 0.00113 * 514.0) * (1.62517 - 0.00113 * vec3(650.0, 550.0, 475.0));
    vec3 backScattering = 0.01829 * b + 0.00006;
    vec3 extinction = a + b;
    vec3 sunIn = refract(-L, w.normal, WATER_REFRACTION);
    float cosSunIn = max(dot(-sunIn, zenith), 0.0);
    float sunFresnel = 1.0 - meanFresnel(dot(w.normal, L), s.roughness);
    vec3 incident = globalSettings.ambientIntensityFactor * (sunLight + skyAmbient) + sunFresnel * sunLight * cosSunIn;
    vec3 diffuse = 0.33 * backScattering / a * incident / PI;
    vec3 underwater = diffuse * (1.0 - exp(-(path * extinction + w.depthMeters * a)));
    if (bottomMeters >= 0.0) {
        vec3 attenuation = exp(-path * extinction);
        vec3 directAtBottom = sunFresnel * sunLight * cosSunIn * exp(-w.depthMeters * a);
        vec3 ambientAtBottom = max(incident * exp(-a * w.depthMeters) - directAtBottom, vec3(0.0));
        underwater += ambientAtBottom * bottom.albedo * bottom.ambientShadow
                      * (0.5 + 0.5 * dot(bottom.normal, zenith)) / PI * attenuation;
        float sunPath = w.depthMeters / max(cosSunIn, 0.05);
        float NoL = max(dot(bottom.normal, -sunIn), 0.0);
        float shadow = getCascadeShadow(position, vec3(0.0), vec3(0.0));
        underwater += sunFresnel * sunLight * exp(-(sunPath + path) * extinction) * bottom.albedo * NoL / PI * shadow;
    }
    float viewFresnel = meanFresnel(dot(w.normal, V), s.roughness);
    vec3 color = underwater * (1.0 - viewFresnel);

    // Reflection of the sky and the sun's specular.
    color += viewFresnel * skyReflectionColor(posKm, reflect(-V, w.normal), zenith, L);
    color += lightingModel_SunDisc(s, L, V) * sunLight;
    // Whitecaps.
    color = mix(color, sunLight * max(0.0, dot(w.normal, L)) * 0.9 / PI, w.whitecap);
    return color * intensity + local;
}

// A water pixel's colour through the air in front of the surface (its upsampled transmittance and scattering),
// times the exposure.
vec3 shadeWaterInAir(ivec2 pixel, WaterSurface w, float bottomMeters, SurfaceParams bottom, bool terrainBottom,
                     vec4 transmittance, vec3 scattering)
{
    applyThermalAir(transmittance, scattering);
    vec3 color = shadeWaterSurface(pixel, w, transmittance.a, bottomMeters, bottom, terrainBottom);
    return (color * transmittance.rgb + scattering) * preexposition;
}

// The view z of a water surface.
float waterViewZ(ivec2 pixel, WaterSurface w)
{
    return getViewPosition(vec2(pixel) + 0.5, w.depth, getRenderSize()).z;
}

// Blend of the water and what lies outside its coverage, each weighted down by its own brightness.
vec3 blendWater(vec3 uncovered, vec3 water, float coverage)
{
    float wu = (1.0 - coverage) / (1.0 + getLuminance(uncovered));
    float ww = coverage / (1.0 + getLuminance(water));
    float sum = wu + ww;
    return sum > 0.0 ? (wu * uncovered + ww * water) / sum : uncovered;
}
