// Shared declarations of the 3D programs: a header placed in front of a stage's source (after the version and
// define lines the program builder writes; a second copy in one shader object is skipped). Declarations and
// prototypes only:
// function bodies live in the libraries linked as shader objects of their own (gBuffer_func.glsl,
// pack_unpackFunc.glsl, shadow_func.glsl, ...), since two objects of one stage may both carry this header.
//
// World lengths are Earth radii ("units", 6371000 m); camera space is right-handed, looking down -z.
// Depth is reversed with an infinite far plane: depth 0 is the sky, view z = -nearPlane / depth.

#ifndef DEFERRED_HEADER_GLSL
#define DEFERRED_HEADER_GLSL

#define PI 3.14159265358979
#define EARTH_RADIUS_METERS 6371000.0
#define METERS_TO_UNITS (1.0 / 6371000.0)

// ---------------------------------------------------------------- per-frame blocks

struct Camera
{
    mat4 projectionMatrix;        // camera to clip, with this frame's sub-pixel jitter
    mat4 inverseProjectionMatrix; // its inverse
    vec4 projectionRow;
    float nearPlane;              // Earth radii
    float farPlane;
    float unitsToMeters;
    float metersToUnits;
    ivec4 viewport;
    float fovx;
    float fovy;
    float lodFactor;
    float timeStamp;              // milliseconds
    vec4 sunDirection;            // camera-frame unit vectors
    vec4 moonDirection;
    vec4 earthCenter;             // the Earth centre in the camera frame, Earth radii
    bool useFog;
    bool useClouds;
    ivec2 SHADOW_MAP_RESOLUTION;
    float fogCharacteristicHeight; // km
    float fogExtinctionCoefficient; // 1/km
    float fogRadius;              // km
    float fogAlbedo;
    vec4 fogCenter;               // camera-relative km
    float fogHeight;              // ceiling, km
    float logFar_Near;
    vec2 jitterOffset;
    mat4 cameraToLocal;
    mat4 localToCamera;
    mat4 lightToCamera;           // light space: a rotation of camera space with +z towards the main light and +y
    mat4 cameraToLight;           // along the part of the view direction (0, 0, -1) across the light direction
    mat4 projectionMatrixUnjittered;
    mat4 prevFrameMVP;            // this frame's camera space to the previous frame's clip space (unjittered)
};
layout(std140, binding = 0) uniform CameraBlock
{
    Camera camera;
};

// Written by the pre-exposure pass at the start of the frame.
layout(std140, binding = 3) uniform PreexposeBlock
{
    float preexposition;
    float mainLightIntensity;
    float moonFlag;
    float bloomFactor;
};

// The controller's display settings, uploaded unchanged by the scene.
struct GlobalSettings
{
    int tonemappingAlgorithm;
    float expoCorrection;
    float gammaPreCorrection;
    float preexposeFactor;
    float artificialLightIntensityFactor;
    float sunLuminanceIntensityFactor;
    float sunGlowLuminanceIntensityFactor;
    float sunGlowRadiusFactor;
    float moonLuminanceIntensityFactor;
    float moonIlluminanceIntensityFactor;
    float starLuminanceIntensityFactor;
    float lightImpostersLuminanceIntensityFactor;
    float lightsAutoSwitchOffIlluminanceThreshold;
    float twilightIlluminanceThreshold;
    float skyLuminanceFactor;
    float aerialPerspectiveLuminanceFactor;
    float ambientIntensityFactor;
    float cloudAmbientFactor;
    float cloudAmbientColorMixFactor;
    float fogAmbientColorMixFactor;
    float fogScatteringFactor;
    float volumetricLightScatteringIntensityFactor;
    float luminanceThreshold;
    float lightmapIntensityFactor;
    float custom1;
    float custom2;
    float custom3;
    float custom4;
    float custom5;
};

layout(std140, binding = 7) uniform GlobalSettingsBlock
{
    GlobalSettings globalSettings;
};

// ---------------------------------------------------------------- atmosphere (atmo_func.glsl)

// The atmosphere block, km and 1/km (written by the atmosphere model). scatteringTableSize packs the scattering
// tables' U | V << 16 and W | Q << 16.
layout(std140, binding = 2) uniform AtmoBuffer
{
    vec4 ozoneAbsorption;
    vec4 extinction; // rgb Rayleigh, w Mie
    vec4 scattering; // rgb Rayleigh, w Mie
    vec4 albedo;
    vec4 solarIrradiance;
    vec4 skyRadianceToLuminance;
    vec4 sunRadianceToLuminance;
    vec4 sunColor;
    float mieG;
    float earthRadius;
    float topRadius;
    float bottomRadius;
    float sunAngularRadius;
    float atmoHeight;
    float invAtmoHeight;
    float horizonDepth;
    float topRadius2;
    float bottomRadius2;
    float horizonDepth2;
    float k_mie;
    float invHMie;
    float invHRayleigh;
    float minCosSunZenith;
    float A_param;
    uvec2 irradianceTexture;
    uvec2 transmittanceTexture;
    uvec2 scatteringTableSize;
    uvec2 weatherTexture;
    uvec2 highNoiseTexture;
    uvec2 lowNoiseTexture;
    uvec2 curlTexture;
    uvec2 sunGlowTexture;
}
atmo;

// Handles of the final scattering tables: entry q is the table that holds slice q.
layout(std140, binding = 1) uniform SCATTERING_BLOCK
{
    uvec2 singleScatteringTexR[8];
    uvec2 singleScatteringTexM[8];
};

// ---------------------------------------------------------------- depth bounds and shadow cascades

// Float bits of the depth reduction's global bounds: x minimum depth, y minimum non-zero depth (the farthest
// surface), z maximum depth (the nearest surface), w maximum including the water surface.
layout(std140, binding = 4) uniform MinMaxDepthBlock
{
    uvec4 minMaxDepthBits;
};

// Sun shadow cascades: camera space to the clip space of cascade i (the fifth matrix covers every cascade), and the
// |view z| range (near, far, 0, 0) of each cascade; a cascade whose range is not finite is not used this frame.
layout(std140, binding = 5) uniform LightProjectionBlock
{
    mat4 lightProjection[5];
};
layout(std140, binding = 6) uniform SplitRangeBlock
{
    vec4 splitRange[4];
};

// ---------------------------------------------------------------- local lights

#define SPHERE_LIGHT 0
#define CONE_LIGHT 1
#define FRUSTUM_LIGHT 2
#define HALF_SPHERE_LIGHT 3
#define USE_DISTRIBUTION_FLAG 1u
#define AUTO_SWITCH_OFF_FLAG 2u
#define USE_DISTRIBUTION_2D 4u
#define HIDE_LIGHT_IMPOSTER 8u
#define CULL_Y_FLAG 16u
#define CULL_Z_FLAG 32u

struct Light // 80 bytes
{
    vec2 cosAngles;
    float minRange;
    float maxRange;
    vec4 bboxMin;     // light frame (x forward), in units of the range
    vec4 bboxMax;
    int type;
    uint flags;
    uint color;       // packed unorm RGBA
    float intensity;
    uvec2 distribution; // 64-bit texture handle
    vec2 reserve;
};
// The table is declared as words, five a light, and read with lightAt(i): a block member that is an array of
// structures gives the driver an entry for every member of every element (9009 here), which it keeps for every
// program that declares the block, used or not, at several MiB a program.
layout(std140, binding = 8) uniform LightDataUniformBlock
{
    uvec4 lightWords[819 * 5];
};
#define LIGHT_WORD(i, k) lightWords[5 * int(i) + (k)]
#define lightAt(i)                                                                                                    \
    Light(uintBitsToFloat(LIGHT_WORD(i, 0).xy), uintBitsToFloat(LIGHT_WORD(i, 0).z),                                  \
          uintBitsToFloat(LIGHT_WORD(i, 0).w), uintBitsToFloat(LIGHT_WORD(i, 1)), uintBitsToFloat(LIGHT_WORD(i, 2)),  \
          int(LIGHT_WORD(i, 3).x), LIGHT_WORD(i, 3).y, LIGHT_WORD(i, 3).z, uintBitsToFloat(LIGHT_WORD(i, 3).w),       \
          LIGHT_WORD(i, 4).xy, uintBitsToFloat(LIGHT_WORD(i, 4).zw))

struct LightInstance // 160 bytes
{
    mat4x3 modelViewMatrix; // light frame to camera space
    mat4x3 viewModelMatrix;
    int lightIndex;
    int fadeLevel;
    float minRangeMeters;
    float maxRangeMeters;
    float intensity;
    float hazeSigmaMeters;
    float maxHaloRadiusMeters;
    int shadowMapIndex;
};
layout(std430, binding = 7) readonly buffer LightInstanceBuffer
{
    LightInstance lightInstances[];
};
// The light pass's draw arguments: x is the number of visible light instances.
layout(std140, binding = 15) uniform IndirectLightBlock
{
    uvec4 lightDrawArgs;
};

// ---------------------------------------------------------------- pixel classes and tile light lists

// Classes in the order of their counters and of the (groups, 1, 1) triples in the indirect buffer.
#define OBJECT_PIXELS 0u
#define WATER_OBJECT_PIXELS 1u
#define SKY_PIXELS 2u
#define WATER_SKY_PIXELS 3u
#define PIXEL_RECORD_GROUP_SIZE 128
#define LIGHT_COUNT_BITS 11u

// pack_unpackFunc.glsl
uint packPixelRecord(uint sampleMask, uvec2 pixel);
uint getPixelRecordMask(uint record);
uvec2 getPixelRecordCoord(uint record);
uint getPixelRecordIndex(uint pixelClass, uint n, uint pixelCount);
uint packLightTileRecord(uint offset, uint count);
uint getLightTileOffset(uint record);
uint getLightTileCount(uint record);

// gBuffer_func.glsl
uint encodeNormal(vec3 n);
vec3 decodeNormal(uint packedNormal);
uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface);
uint getMaterialId(uvec4 gbuffer);
vec3 getNormal(uvec4 gbuffer);
vec3 getAlbedoSRGB(uvec4 gbuffer);
vec4 getSurfaceParams(uvec4 gbuffer);
float getDepthGradient(uvec4 gbuffer);
float getViewDistance(float depth);
float getViewZ(float depth);
vec4 getViewPositionH(vec2 pixelCenter, float depth, vec2 renderSize);
vec3 getViewPosition(vec2 pixelCenter, float depth, vec2 renderSize);
vec2 getPreviousScreenPosition(vec4 viewPositionH, vec2 renderSize);
vec2 getCurrentScreenPosition(vec4 viewPositionH, vec2 renderSize);
struct TileFrustum
{
    vec3 planes[4];
    vec3 boxMin;
    vec3 boxMax;
    float nearDistance;
    float farDistance;
    uint sliceMask;
};
TileFrustum getTileFrustum(ivec2 tile, vec2 renderSize, vec4 tileBounds);
bool sphereTouchesTile(TileFrustum f, vec3 centre, float radius);
uint getSliceMask(TileFrustum f, float nearDistance, float farDistance);
bool rangeTouchesTile(TileFrustum f, float nearDistance, float farDistance);
int floatToOrderedInt(float f);
float orderedIntToFloat(int i);
uint getTileSliceMask(vec4 tileBounds);

// shadow_func.glsl
vec2 warpDepthEVSM(float depth);
vec4 computeEVSMMoments(float depth);
float shadowEVSM(vec4 moments, float depth);
bool isValidSplitRange(int cascade);
float getCascadeShadow(vec3 viewPosition, vec3 dPdx, vec3 dPdy);

// colorSpaces.glsl
float getLuminance(vec3 c);
vec3 RGB_to_YCoCg(vec3 c);
vec3 YCoCg_to_RGB(vec3 c);
vec3 decodeScaledYCoCg(vec4 c);
float linearToSRGB(float c);
vec3 linearToSRGB(vec3 c);
float SRGBToLinear(float c);
vec3 SRGBToLinear(vec3 c);
float FnQuantum(float f, float n);
vec3 hash32(vec2 p);
vec3 hash33(vec3 p);
vec3 dither_11_11_10(vec3 c, vec2 coord);
vec3 dither_11_11_10(vec3 c, vec3 coord);
vec3 dither_16(vec3 c, vec2 coord);
vec3 dither_16(vec3 c, vec3 coord);
vec4 dither_16(vec4 c, vec2 coord);
vec4 dither_16(vec4 c, vec3 coord);
vec3 ditherSRGB8(vec3 c, vec2 uv);

// atmo_func.glsl
float atmoLuminance(vec3 c);
float getExtraterrestrialSunIlluminance();
vec3 cameraEarthCenter();
float getZenithAltitude(vec3 pos, out vec3 zenith);
float getZenithRadius(vec3 pos, out vec3 zenith);
bool solveQuadraticEquationNonNegative(float b, float c, out vec2 t);
bool rayIntersectSphere(vec3 pos, vec3 dir, float radius, out vec2 t);
bool getEarthIntersection(vec3 viewDir, out vec2 t);
float distanceToAtmoTop(float r, float mu);
float distanceToAtmoBottom(float r, float mu);
bool rayIntersectsGround(float r, float mu);
float getCosHorizonAngle(float h);
float xToU(float x, float n);
float uToX(float u, float n);
ivec4 getScatteringTableSize();
vec2 getTransmittanceUV(float r, float mu, vec2 size);
vec2 getTransmittanceRMu(vec2 uv, vec2 size);
vec2 getIrradianceUV(float r, float muS);
vec2 getIrradianceRMuS(vec2 uv);
vec4 getScatteringUVWQ(float r, float mu, float muS, float nu, bool hitEarth, ivec4 size);
vec4 getScatteringRMuMuSNu(ivec3 texel, int q, ivec4 size, out bool hitEarth);
ivec2 getScatteringSlices(vec4 uvwq, ivec4 size, out vec3 c0, out vec3 c1, out float blend);
vec3 getTransmittance_R(float r, float mu);
vec3 getTransmittance(float h, float mu);
vec3 getTransmittance_R(float r, float mu, float range, bool hitEarth);
vec3 getTransmittanceToSun(float r, float muS);
vec3 sampleAmbient(float r, float muS);
vec3 sampleAmbient(float muS);
vec3 getMieFromRayleighAlpha(vec4 s);
vec3 sampleScattering(float r, float mu, float muS, float nu, vec3 phase, bool hitEarth);
float getHenyeyGreensteinFactor(float cosTheta, float g);
float getHenyeyGreensteinFactor(float cosTheta);
float getHenyeyGreensteinPhase(float cosTheta, float g);
vec2 getPhase(float cosTheta);
vec3 getPhase(float cosTheta, bool needFog);
float getMiePhase(float cosTheta);
float getMiePhase8(float cosTheta);
bool getTransmittedAndInscattered(vec3 start, vec3 viewDir, vec3 dirToLight, bool needSky, out vec3 transmittance,
    out vec3 inscattered, out vec2 range);
vec3 getTransmittanceSampled(vec3 viewDir, float start, float end);
vec3 getTransmittanceSample(vec3 viewDir, vec2 range, vec2 atmoRange);
void getSunAndSkyIlluminance(vec3 posInUnits, vec3 normal, vec3 dirToSun, out vec3 sunIlluminance,
    out vec3 skyIlluminance);
vec3 getSunColor();
float getMainLightIntensityDirection(out vec3 direction);
float getMainLightAmbientIlluminance(vec3 posInUnits);
float getCosAboveDippedHorizon(float muS);
float calcPreexposition();
float calcBloomFactor();
float getPreexposition();
float getBloomFactor();
float fogSigmaAtHeight();
float fogBias();
bool getFogIntersectionPoints(vec3 start, vec3 dir, out vec2 range);
bool pointInFog(vec3 pos, float altitude);
float getFogOpticalDensity(float h);
float getFogDensityIntegral(float h, float mu, float d);
float getDensityAnalytic(float h, float mu, float d, float H);
float getFogTransmittanceAnalytic(float h, float mu, float d);
vec3 getTransmittanceAnalytic(float h, float mu, float d);
float getFogShadowSample(vec3 pos, vec3 dir, float maxRange);
float getFogShadowSample(vec3 pos, vec3 dir);
float getHazeSigmaAt(vec3 posInUnits);
vec4 getDensityRM(float h, float mu, float d);
void integrateFog(vec3 viewDir, vec3 sunDir, vec3 sunPhase, vec2 range, out vec3 transmittance, out vec3 scattering,
    float maxRange);
void getTransmittanceToSunAndAmbient(vec3 sunDir, vec3 pos, out vec3 transmittance, out vec3 ambient);
vec3 drawSun(vec3 viewDir, vec3 dirToSun, vec3 pos);
vec3 getGradient(vec3 pos, vec3 neighbourDir);
vec2 getGradientSquared(vec3 pos, vec3 neighbourDirX, vec3 neighbourDirY);

// ---------------------------------------------------------------- noise.glsl

float rand(vec2 c);
float interleavedGradientNoise(vec2 p);

#endif // DEFERRED_HEADER_GLSL
