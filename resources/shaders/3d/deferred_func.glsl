// Shading of one G-buffer sample by the lighting passes: surface unpacking by material, the main light (sun or
// moon) with sky light, cascade shadow and fog shadow, the tile's local lights, the thermal look, the sky with the
// sun disc, and the air between the camera and the sample from the upsampled scattering results.
// Compiled after the shared declarations, the colour and atmosphere libraries, gBuffer_func.glsl,
// pack_unpackFunc.glsl, shadow_func.glsl, light_func.glsl and scatteringUpsample.glsl.

#define MATERIAL_NONE 0u
#define MATERIAL_FOLIAGE 2u
#define MATERIAL_GRASS_IMPOSTOR 3u
#define MATERIAL_TREE_TRUNK 20u
#define MATERIAL_TERRAIN 255u

layout(binding = 16) uniform sampler2DMS gbufferEmission;
layout(binding = 12) uniform usampler2DMS gbufferPacked;
layout(binding = 14) uniform sampler2DMS gbufferDepth;
layout(binding = 0, r11f_g11f_b10f) writeonly uniform image2DMS litColor;

layout(std430, binding = 10) readonly buffer PixelBuffer
{
    uint pixelRecords[];
};
layout(std430, binding = 11) readonly buffer ClassCounters
{
    uint classCounters[4];
};

uniform uint PIXEL_BUFFER_SIZE; // render width x height
uniform float thermoFactor;     // 1 and 0.3 in the two thermal sensor modes, else 0
uniform bool usePlainColor;     // surfaces show their albedo, unlit
uniform bool lambertLighting;   // every surface as Lambert

vec2 getRenderSize()
{
    return vec2(textureSize(gbufferDepth));
}

// The surface of a packed G-buffer sample as the lighting sees it.
SurfaceParams unpackSurface(uvec4 g)
{
    SurfaceParams s;
    s.materialId = getMaterialId(g);
    s.albedo = SRGBToLinear(getAlbedoSRGB(g));
    s.normal = getNormal(g);
    vec4 w = getSurfaceParams(g);
    s.selfShadow = 1.0;
    s.ambientShadow = 1.0;
    if (s.materialId == MATERIAL_FOLIAGE || s.materialId == MATERIAL_TREE_TRUNK) {
        s.F0 = vec3(0.04);
        s.roughness = 1.0;
        s.selfShadow = 1.0 - w.x;
        s.ambientShadow = 1.0 - w.w;
    } else if (s.materialId == MATERIAL_GRASS_IMPOSTOR) {
        s.F0 = vec3(w.r);
        s.roughness = max(0.04, 1.0 - w.a);
        s.selfShadow = 1.0 - w.y;
        s.ambientShadow = 1.0 - w.z;
    } else if (s.materialId == MATERIAL_TERRAIN) {
        s.F0 = vec3(w.r);
        s.roughness = max(0.04, 1.0 - w.a);
        s.ambientShadow = 1.0 - w.b;
    } else {
        s.F0 = w.rgb;
        s.roughness = max(0.04, 1.0 - w.a);
    }
    s.alphaRoughness = s.roughness * s.roughness;
    s.lightingModel = any(greaterThan(s.F0, vec3(0.0))) ? LIGHTING_MODEL_STANDARD : LIGHTING_MODEL_LAMBERT;
    if (usePlainColor)
        s.lightingModel = LIGHTING_MODEL_ALBEDO;
    return s;
}

// Main light (ambient and direct) and local lights on a surface at a camera-space point (Earth radii). The light
// arriving from the main light (ambient and direct illuminance, before the surface reflects it) is also returned
// for the thermal look.
vec3 lightSurface(SurfaceParams s, vec3 position, vec3 V, ivec2 pixel, float depth, float fogShadow,
                  out vec3 ambientLight, out vec3 directLight)
{
    vec3 L;
    float intensity = getMainLightIntensityDirection(L);
    vec3 sunLight, skyLight;
    getSunAndSkyIlluminance(position, s.normal, L, sunLight, skyLight);
    ambientLight = intensity / PI * s.ambientShadow * skyLight;
    directLight = vec3(0.0);
    vec3 direct = vec3(0.0);
    float NoL = dot(s.normal, L);
    if (NoL > 0.0 && any(greaterThan(sunLight, vec3(0.0)))) {
        vec2 size = getRenderSize();
        vec3 dPdx = getViewPosition(vec2(pixel) + vec2(1.5, 0.5), depth, size) - position;
        vec3 dPdy = getViewPosition(vec2(pixel) + vec2(0.5, 1.5), depth, size) - position;
        float shadow = getCascadeShadow(position, dPdx, dPdy);
        directLight = intensity * sunLight * NoL * fogShadow * s.selfShadow * shadow;
        direct = directLight * lightingModel_Sun(s, L, V, lambertLighting);
    }
    return ambientLight * s.albedo + direct + applyLighting(s, position, V, pixel, lambertLighting);
}

// The thermal look: the colour goes toward a heat value, the main light's ambient and direct light absorbed by the
// surface (one minus its albedo), so dark surfaces in the sun are the brightest.
vec3 applyThermal(vec3 color, vec3 albedo, vec3 ambientLight, vec3 directLight)
{
    if (thermoFactor <= 0.0)
        return color;
    float absorbed = 1.0 - getLuminance(albedo);
    float heat = absorbed * getLuminance(ambientLight) + getLuminance((1.0 - albedo) * directLight) / PI;
    return mix(color, vec3(heat), thermoFactor);
}

void applyThermalAir(inout vec4 transmittance, inout vec3 scattering)
{
    if (thermoFactor <= 0.0)
        return;
    transmittance.rgb = mix(transmittance.rgb, vec3(getLuminance(transmittance.rgb)), thermoFactor);
    scattering = mix(scattering, vec3(getLuminance(scattering)), thermoFactor);
}

// An object (or terrain) sample as the lighting reads it from the G-buffer.
struct ObjectSample
{
    uvec4 g;
    float depth;
    vec3 position; // camera space, Earth radii
    SurfaceParams s;
};

ObjectSample readObjectSample(ivec2 pixel, int sampleIndex)
{
    ObjectSample o;
    o.g = texelFetch(gbufferPacked, pixel, sampleIndex);
    o.depth = texelFetch(gbufferDepth, pixel, sampleIndex).r;
    o.position = getViewPosition(vec2(pixel) + 0.5, o.depth, getRenderSize());
    o.s = unpackSurface(o.g);
    return o;
}

// An object sample's lit colour through the air (its upsampled transmittance and scattering), plus emission, times
// the exposure.
vec3 shadeObjectSampleInAir(ivec2 pixel, int sampleIndex, ObjectSample o, vec4 transmittance, vec3 scattering)
{
    if (usePlainColor)
        return o.s.albedo;
    vec3 V = normalize(-o.position);
    applyThermalAir(transmittance, scattering);
    if (all(lessThanEqual(transmittance.rgb, vec3(0.0))))
        return scattering * preexposition;
    vec3 ambientLight, directLight;
    vec3 color = lightSurface(o.s, o.position, V, pixel, o.depth, transmittance.a, ambientLight, directLight);
    color = applyThermal(color, o.s.albedo, ambientLight, directLight);
    vec3 emission = texelFetch(gbufferEmission, pixel, sampleIndex).rgb;
    return (color * transmittance.rgb + scattering + emission * transmittance.rgb) * preexposition;
}

// One object (or terrain) sample: lit colour through the air, plus emission, times the exposure.
vec3 shadeObjectSample(ivec2 pixel, int sampleIndex)
{
    ObjectSample o = readObjectSample(pixel, sampleIndex);
    if (usePlainColor)
        return o.s.albedo;
    vec4 transmittance;
    vec3 scattering;
    upsampleScattering(pixel, o.position.z, getDepthGradient(o.g), false, getRenderSize(), transmittance, scattering);
    return shadeObjectSampleInAir(pixel, sampleIndex, o, transmittance, scattering);
}

// A sky sample: the sun disc behind the air (its upsampled transmittance and scattering) plus the sky's in-scattered
// light, times the exposure.
vec3 shadeSkySampleInAir(ivec2 pixel, int sampleIndex, vec4 transmittance, vec3 scattering)
{
    vec2 size = getRenderSize();
    vec3 viewDir = normalize(getViewPositionH(vec2(pixel) + 0.5, 0.0, size).xyz);
    applyThermalAir(transmittance, scattering);
    vec3 color = drawSun(viewDir, camera.sunDirection.xyz, -camera.earthCenter.xyz) * transmittance.rgb + scattering;
    if (any(greaterThan(transmittance.rgb, vec3(0.0))))
        color += texelFetch(gbufferEmission, pixel, sampleIndex).rgb * transmittance.rgb;
    color *= preexposition;
    return dither_11_11_10(color, (vec2(pixel) + 0.5) / size);
}

// One sky sample.
vec3 shadeSkySample(ivec2 pixel, int sampleIndex)
{
    vec4 transmittance;
    vec3 scattering;
    upsampleScattering(pixel, 0.0, 0.0, true, getRenderSize(), transmittance, scattering);
    return shadeSkySampleInAir(pixel, sampleIndex, transmittance, scattering);
}

// The n-th record of a class: its pixel and sample mask; false past the class's count.
bool getPixelRecord(uint pixelClass, uint n, out ivec2 pixel, out uint mask)
{
    pixel = ivec2(0);
    mask = 0u;
    if (n >= classCounters[pixelClass])
        return false;
    uint record = pixelRecords[getPixelRecordIndex(pixelClass, n, PIXEL_BUFFER_SIZE)];
    pixel = ivec2(getPixelRecordCoord(record));
    mask = getPixelRecordMask(record);
    return mask != 0u;
}

// Writes one colour into every sample of the mask.
void storeSamples(ivec2 pixel, uint mask, vec3 color)
{
    if (any(isnan(color)) || any(isinf(color)))
        color = vec3(0.0);
    for (int s = 0; s < 4; ++s)
        if ((mask & (1u << uint(s))) != 0u)
            imageStore(litColor, pixel, s, vec4(max(color, vec3(0.0)), 1.0));
}
