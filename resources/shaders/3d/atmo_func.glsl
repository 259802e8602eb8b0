// Atmosphere library of the 3D view: lookups into the precomputed scattering tables, phase functions, sun and sky
// illuminance, the main light, haze and the fog volume, segment integration of air and fog, and the sun disc.
// Compiled after the shared declarations (":/deferred_header.glsl": the camera, pre-exposure, global settings,
// atmosphere and scattering table blocks) and with the bindless sampling functions.
//
// Units: positions passed as "pos" are relative to the camera in km; "posInUnits" are camera-space positions in
// Earth radii. Illuminance values are lux times LIGHT_INTENSITY_FACTOR.

const float LIGHT_INTENSITY_FACTOR = 3.14159265358979 * 1e-5;
const float cos96 = -0.10453;
const float cos102 = -0.2079117;
const float cos108 = -0.309017;
const float cos6 = 0.994522;
const float cos12 = 0.9781476;
const float cos18 = 0.9510565;

// ---- table reads ----
// A program whose frame sets samplers to the units of the tables' bindless slots defines ATMO_SLOT_SAMPLERS (one
// fetch per read on the substitute; render/deferred/TableSlotUnits); the others read through the handles.
#if defined(ATMO_SLOT_SAMPLERS) && !defined(BINDLESS_NATIVE)
uniform sampler2D atmoTransmittanceSlot;
uniform sampler2D atmoIrradianceSlot;
uniform sampler3D atmoScatteringSlot;
vec2 atmoTransmittanceSize() { return vec2(textureSize(atmoTransmittanceSlot, 0)); }
vec4 atmoTransmittanceLod(vec2 uv)
{
    return bindlessSwizzle(atmo.transmittanceTexture, textureLod(atmoTransmittanceSlot, uv, 0.0));
}
vec4 atmoIrradianceLod(vec2 uv)
{
    return bindlessSwizzle(atmo.irradianceTexture, textureLod(atmoIrradianceSlot, uv, 0.0));
}
vec4 atmoScatteringLod(int q, vec3 c) { return textureLod(atmoScatteringSlot, c, 0.0); }
#else
vec2 atmoTransmittanceSize() { return vec2(bindlessTextureSize2D(atmo.transmittanceTexture, 0)); }
vec4 atmoTransmittanceLod(vec2 uv) { return bindlessTexture2DLod(atmo.transmittanceTexture, uv, 0.0); }
vec4 atmoIrradianceLod(vec2 uv) { return bindlessTexture2DLod(atmo.irradianceTexture, uv, 0.0); }
vec4 atmoScatteringLod(int q, vec3 c) { return bindlessTexture3DLod(singleScatteringTexR[q], c, 0.0); }
#endif

// ---- units and geometry ----

float atmoLuminance(vec3 c)
{
    return dot(vec3(0.212671, 0.715160, 0.072169), c);
}

float getExtraterrestrialSunIlluminance()
{
    return 135000.0 * LIGHT_INTENSITY_FACTOR;
}

// The Earth centre relative to the camera, km.
vec3 cameraEarthCenter()
{
    return camera.earthCenter.xyz * atmo.earthRadius;
}

float getZenithAltitude(vec3 pos, out vec3 zenith)
{
    vec3 up = pos - cameraEarthCenter();
    float r = length(up);
    zenith = up / r;
    return r - atmo.earthRadius;
}

float getZenithRadius(vec3 pos, out vec3 zenith)
{
    vec3 up = pos - cameraEarthCenter();
    float r = length(up);
    zenith = up / r;
    return r;
}

// Roots of t^2 + 2 b t + c = 0 (t.x <= t.y); false when there is none or both lie behind.
bool solveQuadraticEquationNonNegative(float b, float c, out vec2 t)
{
    float D = b * b - c;
    t = vec2(0.0);
    if (D <= 0.0 || (b > 0.0 && c > 0.0))
        return false;
    float s = sqrt(D);
    if (b < 0.0) {
        t.y = -b + s;
        t.x = c / t.y;
    } else {
        t.x = -b - s;
        t.y = c / t.x;
    }
    return true;
}

// Ray from pos (relative to the sphere's centre) along dir against a sphere.
bool rayIntersectSphere(vec3 pos, vec3 dir, float radius, out vec2 t)
{
    return solveQuadraticEquationNonNegative(dot(pos, dir), dot(pos, pos) - radius * radius, t);
}

// The camera's view ray against the ground sphere.
bool getEarthIntersection(vec3 viewDir, out vec2 t)
{
    return rayIntersectSphere(-cameraEarthCenter(), viewDir, atmo.bottomRadius, t);
}

float distanceToAtmoTop(float r, float mu)
{
    return max(0.0, -r * mu + sqrt(max(0.0, r * r * (mu * mu - 1.0) + atmo.topRadius2)));
}

float distanceToAtmoBottom(float r, float mu)
{
    return max(0.0, -r * mu - sqrt(max(0.0, r * r * (mu * mu - 1.0) + atmo.bottomRadius2)));
}

bool rayIntersectsGround(float r, float mu)
{
    return mu < 0.0 && r * r * (mu * mu - 1.0) + atmo.bottomRadius2 >= 0.0;
}

float getCosHorizonAngle(float h)
{
    h = max(h, 0.0);
    float R = atmo.bottomRadius;
    return -sqrt(h * (2.0 * R + h)) / (R + h);
}

// ---- table parametrisation ----

float xToU(float x, float n)
{
    return x * (1.0 - 1.0 / n) + 0.5 / n;
}

float uToX(float u, float n)
{
    return (u - 0.5 / n) / (1.0 - 1.0 / n);
}

ivec4 getScatteringTableSize()
{
    uvec2 s = atmo.scatteringTableSize;
    return ivec4(s.x & 0xFFFFu, s.x >> 16u, s.y & 0xFFFFu, s.y >> 16u);
}

vec2 getTransmittanceUV(float r, float mu, vec2 size)
{
    float H = atmo.horizonDepth;
    float rho = sqrt(max(0.0, r * r - atmo.bottomRadius2));
    float d = distanceToAtmoTop(r, mu);
    float dMin = atmo.topRadius - r;
    float dMax = rho + H;
    float xMu = (d - dMin) / max(dMax - dMin, 1e-6);
    float xR = rho / H;
    return vec2(xToU(clamp(xMu, 0.0, 1.0), size.x), xToU(clamp(xR, 0.0, 1.0), size.y));
}

// Inverse of getTransmittanceUV: (r, mu) of table coordinates.
vec2 getTransmittanceRMu(vec2 uv, vec2 size)
{
    float H = atmo.horizonDepth;
    float xMu = clamp(uToX(uv.x, size.x), 0.0, 1.0);
    float xR = clamp(uToX(uv.y, size.y), 0.0, 1.0);
    float rho = H * xR;
    float r = sqrt(rho * rho + atmo.bottomRadius2);
    float dMin = atmo.topRadius - r;
    float dMax = rho + H;
    float d = dMin + xMu * (dMax - dMin);
    float mu = d == 0.0 ? 1.0 : (H * H - rho * rho - d * d) / (2.0 * r * d);
    return vec2(r, clamp(mu, -1.0, 1.0));
}

vec2 getIrradianceUV(float r, float muS)
{
    return vec2(muS * 0.5 + 0.5, (r - atmo.bottomRadius) / (atmo.topRadius - atmo.bottomRadius));
}

vec2 getIrradianceRMuS(vec2 uv)
{
    return vec2(atmo.bottomRadius + uv.y * (atmo.topRadius - atmo.bottomRadius), uv.x * 2.0 - 1.0);
}

// (U, V, W) of a scattering table and the Q coordinate (0..1) of the slices.
vec4 getScatteringUVWQ(float r, float mu, float muS, float nu, bool hitEarth, ivec4 size)
{
    float H = atmo.horizonDepth;
    float rho = sqrt(max(0.0, r * r - atmo.bottomRadius2));
    float w = xToU(clamp(rho / H, 0.0, 1.0), float(size.z));
    float halfU = float(size.x) * 0.5;
    float u;
    if (hitEarth) {
        float d = distanceToAtmoBottom(r, mu);
        float height = r - atmo.bottomRadius;
        float x = rho == height ? 0.0 : (d - height) / (rho - height);
        u = 0.5 * xToU(clamp(x, 0.0, 1.0), halfU);
    } else {
        float d = distanceToAtmoTop(r, mu);
        float dMin = atmo.topRadius - r;
        float dMax = rho + H;
        float x = 1.0 - (d - dMin) / max(dMax - dMin, 1e-6);
        u = 0.5 * xToU(clamp(x, 0.0, 1.0), halfU) + 0.5;
    }
    float dS = distanceToAtmoTop(atmo.bottomRadius, muS);
    float a = (dS - atmo.atmoHeight) / (H - atmo.atmoHeight);
    float v = xToU(max(0.0, 1.0 - a / atmo.A_param) / (1.0 + a), float(size.y));
    float q = sqrt(max(0.0, 1.0 - (nu * 0.5 + 0.5)));
    return vec4(u, v, w, q);
}

// Inverse of getScatteringUVWQ for texel (x, y, z) of slice q: (r, mu, muS, nu) and whether the ray hits the ground.
vec4 getScatteringRMuMuSNu(ivec3 texel, int q, ivec4 size, out bool hitEarth)
{
    float H = atmo.horizonDepth;
    vec3 uvw = (vec3(texel) + 0.5) / vec3(size.xyz);
    float rho = H * clamp(uToX(uvw.z, float(size.z)), 0.0, 1.0);
    float r = sqrt(rho * rho + atmo.bottomRadius2);
    float halfU = float(size.x) * 0.5;
    float mu;
    if (uvw.x < 0.5) {
        float x = clamp(uToX(2.0 * uvw.x, halfU), 0.0, 1.0);
        float dMin = r - atmo.bottomRadius;
        float dMax = rho;
        float d = dMin + x * (dMax - dMin);
        mu = d == 0.0 ? -1.0 : clamp(-(rho * rho + d * d) / (2.0 * r * d), -1.0, 1.0);
        hitEarth = true;
    } else {
        float x = 1.0 - clamp(uToX(2.0 * uvw.x - 1.0, halfU), 0.0, 1.0);
        float dMin = atmo.topRadius - r;
        float dMax = rho + H;
        float d = dMin + x * (dMax - dMin);
        mu = d == 0.0 ? 1.0 : clamp((H * H - rho * rho - d * d) / (2.0 * r * d), -1.0, 1.0);
        hitEarth = false;
    }
    float xMuS = clamp(uToX(uvw.y, float(size.y)), 0.0, 1.0);
    float A = atmo.A_param;
    float a = (A - xMuS * A) / (1.0 + xMuS * A);
    float dMinS = atmo.atmoHeight;
    float dMaxS = H;
    float dS = dMinS + min(a, A) * (dMaxS - dMinS);
    float muS = dS == 0.0 ? 1.0 : clamp((H * H - dS * dS) / (2.0 * atmo.bottomRadius * dS), -1.0, 1.0);
    float qv = size.w > 1 ? float(q) / float(size.w - 1) : 0.0;
    float nu = 1.0 - 2.0 * qv * qv;
    // Only cosines that the two other directions allow.
    float spread = sqrt(max(0.0, (1.0 - mu * mu) * (1.0 - muS * muS)));
    nu = clamp(nu, mu * muS - spread, mu * muS + spread);
    return vec4(r, mu, muS, nu);
}

// Texture coordinates inside the packed table (slices stacked along z) of the two slices around Q, and the blend.
ivec2 getScatteringSlices(vec4 uvwq, ivec4 size, out vec3 c0, out vec3 c1, out float blend)
{
    float s = clamp(uvwq.w, 0.0, 1.0) * float(size.w - 1);
    float q0 = min(floor(s), float(size.w - 1));
    float q1 = min(q0 + 1.0, float(size.w - 1));
    blend = smoothstep(0.0, 1.0, s - q0);
    float w = clamp(uvwq.z, 0.5 / float(size.z), 1.0 - 0.5 / float(size.z));
    c0 = vec3(uvwq.xy, (q0 + w) / float(size.w));
    c1 = vec3(uvwq.xy, (q1 + w) / float(size.w));
    return ivec2(q0, q1);
}

// ---- table lookups ----

vec3 getTransmittance_R(float r, float mu)
{
    r = clamp(r, atmo.bottomRadius, atmo.topRadius);
    mu = clamp(mu, -1.0, 1.0);
    vec2 size = atmoTransmittanceSize();
    return atmoTransmittanceLod(getTransmittanceUV(r, mu, size)).rgb;
}

vec3 getTransmittance(float h, float mu)
{
    return getTransmittance_R(h + atmo.bottomRadius, mu);
}

// Transmittance of the segment of length range from (r, mu).
vec3 getTransmittance_R(float r, float mu, float range, bool hitEarth)
{
    float rD = clamp(sqrt(range * range + 2.0 * r * mu * range + r * r), atmo.bottomRadius, atmo.topRadius);
    float muD = clamp((r * mu + range) / rD, -1.0, 1.0);
    vec3 t = hitEarth ? getTransmittance_R(rD, -muD) / max(getTransmittance_R(r, -mu), vec3(1e-30))
                      : getTransmittance_R(r, mu) / max(getTransmittance_R(rD, muD), vec3(1e-30));
    return min(t, vec3(1.0));
}

vec3 getTransmittanceToSun(float r, float muS)
{
    float sinH = atmo.bottomRadius / r;
    float cosH = -sqrt(max(0.0, 1.0 - sinH * sinH));
    float f = sinH * atmo.sunAngularRadius;
    float visible = smoothstep(-f, f, muS - cosH);
    if (visible == 0.0)
        return vec3(0.0);
    return getTransmittance_R(r, muS) * visible;
}

vec3 sampleAmbient(float r, float muS)
{
    r = clamp(r, atmo.bottomRadius, atmo.topRadius);
    return atmoIrradianceLod(getIrradianceUV(r, clamp(muS, -1.0, 1.0))).rgb;
}

vec3 sampleAmbient(float muS)
{
    if (muS < cos102)
        return vec3(0.0);
    return sampleAmbient(atmo.bottomRadius, muS);
}

vec3 getMieFromRayleighAlpha(vec4 s)
{
    if (s.r <= 0.0)
        return vec3(0.0);
    return s.rgb * s.a / s.r * (atmo.scattering.r / atmo.scattering.rgb);
}

vec3 sampleScattering(float r, float mu, float muS, float nu, vec3 phase, bool hitEarth)
{
    float cosH = getCosHorizonAngle(r - atmo.bottomRadius);
    float sunToHorizon = muS * cosH + sqrt(max(0.0, (1.0 - muS * muS) * (1.0 - cosH * cosH)));
    if (muS < cosH && sunToHorizon < cos18)
        return vec3(0.0);
    r = clamp(r, atmo.bottomRadius, atmo.topRadius);
    ivec4 size = getScatteringTableSize();
    vec4 uvwq = getScatteringUVWQ(r, clamp(mu, -1.0, 1.0), clamp(muS, -1.0, 1.0), clamp(nu, -1.0, 1.0), hitEarth, size);
    vec3 c0, c1;
    float blend;
    ivec2 q = getScatteringSlices(uvwq, size, c0, c1, blend);
    vec4 s = mix(atmoScatteringLod(q.x, c0), atmoScatteringLod(q.y, c1), blend);
    return s.rgb * phase.x + getMieFromRayleighAlpha(s) * phase.y;
}

// ---- phase functions ----

float getHenyeyGreensteinFactor(float cosTheta, float g)
{
    float k = 1.5 * (1.0 - g * g) / (2.0 + g * g);
    return k * pow(max(1e-6, 1.0 + g * g - 2.0 * g * cosTheta), -1.5);
}

float getHenyeyGreensteinFactor(float cosTheta)
{
    return atmo.k_mie * pow(max(1e-6, 1.0 + atmo.mieG * atmo.mieG - 2.0 * atmo.mieG * cosTheta), -1.5);
}

float getHenyeyGreensteinPhase(float cosTheta, float g)
{
    return (1.0 + cosTheta * cosTheta) * getHenyeyGreensteinFactor(cosTheta, g) / (4.0 * PI);
}

vec2 getPhase(float cosTheta)
{
    float c2 = 1.0 + cosTheta * cosTheta;
    return vec2(0.75 * c2, c2 * getHenyeyGreensteinFactor(cosTheta)) / (4.0 * PI);
}

vec3 getPhase(float cosTheta, bool needFog)
{
    float c2 = 1.0 + cosTheta * cosTheta;
    float fog = needFog ? c2 * getHenyeyGreensteinFactor(cosTheta) : 0.0;
    return vec3(0.75 * c2, pow(cosTheta * 0.5 + 0.5, 32.0) * 16.5 + 0.5, fog) / (4.0 * PI);
}

float getMiePhase(float cosTheta)
{
    return (pow(cosTheta * 0.5 + 0.5, 32.0) * 16.5 + 0.5) / (4.0 * PI);
}

float getMiePhase8(float cosTheta)
{
    return (pow(cosTheta * 0.5 + 0.5, 8.0) * 4.5 + 0.5) / (4.0 * PI);
}

// ---- sky along the view ray ----

// In-scattered light and transmittance of the view ray from start (relative to the camera, km) to the top of the
// atmosphere or the ground; false (transmittance 1, nothing scattered) when the ray misses the atmosphere.
bool getTransmittedAndInscattered(vec3 start, vec3 viewDir, vec3 dirToLight, bool needSky, out vec3 transmittance,
                                  out vec3 inscattered, out vec2 range)
{
    transmittance = vec3(1.0);
    inscattered = vec3(0.0);
    range = vec2(0.0);
    vec3 p = start - cameraEarthCenter();
    vec2 t;
    if (!rayIntersectSphere(p, viewDir, atmo.topRadius, t))
        return false;
    range = vec2(max(t.x, 0.0), t.y);
    float r = length(p);
    if (r > atmo.topRadius) {
        p += viewDir * t.x;
        r = atmo.topRadius;
    }
    float mu = dot(p, viewDir) / r;
    float muS = dot(p, dirToLight) / r;
    float nu = dot(viewDir, dirToLight);
    inscattered = sampleScattering(r, mu, muS, nu, vec3(getPhase(nu), 0.0), !needSky);
    transmittance = getTransmittance_R(r, mu);
    return true;
}

// Transmittance between the distances start and end (km) along the camera's view ray.
vec3 getTransmittanceSampled(vec3 viewDir, float start, float end)
{
    vec3 c = -cameraEarthCenter();
    vec3 p0 = c + viewDir * start;
    vec3 p1 = c + viewDir * end;
    float r0 = length(p0);
    float r1 = length(p1);
    float mu0 = dot(p0, viewDir) / r0;
    float mu1 = dot(p1, viewDir) / r1;
    vec3 t = mu0 < 0.0 ? getTransmittance_R(r1, -mu1) / max(getTransmittance_R(r0, -mu0), vec3(1e-30))
                       : getTransmittance_R(r0, mu0) / max(getTransmittance_R(r1, mu1), vec3(1e-30));
    return min(t, vec3(1.0));
}

// Transmittance of the part of range (km along the camera ray) that lies inside the atmosphere range.
vec3 getTransmittanceSample(vec3 viewDir, vec2 range, vec2 atmoRange)
{
    float a = max(range.x, atmoRange.x);
    float b = min(range.y, atmoRange.y);
    if (b <= a)
        return vec3(1.0);
    return getTransmittanceSampled(viewDir, a, b);
}

// ---- sun and sky light ----

void getSunAndSkyIlluminance(vec3 posInUnits, vec3 normal, vec3 dirToSun, out vec3 sunIlluminance,
                             out vec3 skyIlluminance)
{
    vec3 zenith;
    float r = getZenithRadius(posInUnits * atmo.earthRadius, zenith);
    float muS = dot(zenith, dirToSun);
    sunIlluminance = vec3(0.0);
    skyIlluminance = vec3(0.0);
    if (muS < cos96)
        return;
    sunIlluminance = atmo.sunColor.rgb * getTransmittanceToSun(r, muS);
    vec3 ambient = sampleAmbient(r, muS);
    skyIlluminance = (0.5 + 0.5 * dot(normal, zenith)) * ambient
                     + globalSettings.ambientIntensityFactor * (sunIlluminance + ambient);
}

vec3 getSunColor()
{
    return atmo.sunColor.rgb;
}

float getMainLightIntensityDirection(out vec3 direction)
{
    direction = moonFlag != 0.0 ? camera.moonDirection.xyz : camera.sunDirection.xyz;
    return mainLightIntensity;
}

float getMainLightAmbientIlluminance(vec3 posInUnits)
{
    vec3 zenith;
    getZenithRadius(posInUnits * atmo.earthRadius, zenith);
    vec3 dir;
    float intensity = getMainLightIntensityDirection(dir);
    return atmoLuminance(intensity * sampleAmbient(dot(dir, zenith)));
}

// Cosine of the angle of a light above the camera's dipped horizon.
float getCosAboveDippedHorizon(float muS)
{
    vec3 zenith;
    float h = getZenithAltitude(vec3(0.0), zenith);
    float horizonAngle = acos(getCosHorizonAngle(h)) - 0.5 * PI;
    return cos(acos(clamp(muS, -1.0, 1.0)) - horizonAngle);
}

// Exposure of the frame: the exposure factor over the sun's ambient illuminance at the camera, at least the
// twilight threshold (or, when that is 0, the ambient illuminance with the sun on the horizon).
float calcPreexposition()
{
    vec3 zenith;
    float r = getZenithRadius(vec3(0.0), zenith);
    float muS = dot(zenith, camera.sunDirection.xyz);
    float sun = getExtraterrestrialSunIlluminance();
    float ambient = atmoLuminance(sun * sampleAmbient(r, getCosAboveDippedHorizon(muS)));
    float threshold = globalSettings.twilightIlluminanceThreshold > 0.0
                          ? globalSettings.twilightIlluminanceThreshold * LIGHT_INTENSITY_FACTOR
                          : atmoLuminance(sun * sampleAmbient(r, 0.0));
    return globalSettings.preexposeFactor / max(max(threshold, ambient), 1e-12);
}

float calcBloomFactor()
{
    vec3 zenith;
    getZenithRadius(vec3(0.0), zenith);
    float cosAlpha = getCosAboveDippedHorizon(dot(zenith, camera.sunDirection.xyz));
    float muS = dot(zenith, camera.sunDirection.xyz);
    vec3 z;
    float h = getZenithAltitude(vec3(0.0), z);
    bool below = muS < getCosHorizonAngle(h);
    return below ? clamp(-2.0 * cosAlpha, 0.0, 1.0) : 0.0;
}

float getPreexposition()
{
    return preexposition;
}

float getBloomFactor()
{
    return bloomFactor;
}

// ---- haze and fog ----

float fogSigmaAtHeight()
{
    return exp(-camera.fogHeight / camera.fogCharacteristicHeight);
}

float fogBias()
{
    return camera.fogExtinctionCoefficient * fogSigmaAtHeight();
}

// [entry, exit] of the ray from pos (km, camera-relative) through the fog volume: inside the fog sphere, below the
// ceiling sphere and above the ground.
bool getFogIntersectionPoints(vec3 start, vec3 dir, out vec2 range)
{
    range = vec2(0.0);
    vec3 fromCentre = start - cameraEarthCenter();
    vec2 ceiling, sphere;
    if (!rayIntersectSphere(fromCentre, dir, atmo.earthRadius + camera.fogHeight, ceiling))
        return false;
    if (!rayIntersectSphere(start - camera.fogCenter.xyz, dir, camera.fogRadius, sphere))
        return false;
    float enter = max(0.0, max(ceiling.x, sphere.x));
    float leave = min(ceiling.y, sphere.y);
    vec2 ground;
    if (rayIntersectSphere(fromCentre, dir, atmo.bottomRadius, ground)) {
        if (ground.x > 0.0)
            leave = min(leave, ground.x);
        else if (ground.y > 0.0)
            leave = min(leave, 0.0); // starting below the ground
    }
    range = vec2(enter, leave);
    return leave > enter;
}

bool pointInFog(vec3 pos, float altitude)
{
    return altitude <= camera.fogHeight && distance(pos, camera.fogCenter.xyz) <= camera.fogRadius;
}

float getFogOpticalDensity(float h)
{
    if (h > camera.fogHeight)
        return 0.0;
    return max(0.0, camera.fogExtinctionCoefficient * exp(-h / camera.fogCharacteristicHeight) - fogBias());
}

float getFogDensityIntegral(float h, float mu, float d)
{
    if (h > camera.fogHeight)
        return 0.0;
    float Hf = camera.fogCharacteristicHeight;
    float sigma = camera.fogExtinctionCoefficient * exp(-h / Hf);
    float integral = abs(mu * d) < 1e-6 * Hf ? sigma * d : sigma * Hf * (1.0 - exp(-mu * d / Hf)) / mu;
    return max(0.0, integral - fogBias() * d);
}

// Optical depth of an exponential medium of scale height H along a segment of length d from altitude h with zenith
// cosine mu (Chapman-function approximation). A ray starting exactly horizontal counts as rising.
float getDensityAnalytic(float h, float mu, float d, float H)
{
    float r = h + atmo.bottomRadius;
    float A = sqrt(r / (2.0 * H));
    vec2 a = A * vec2(mu, mu + d / r);
    vec2 s = vec2(a.x >= 0.0 ? 1.0 : -1.0, a.y >= 0.0 ? 1.0 : -1.0);
    float X = s.y > s.x ? exp(a.x * a.x) : 0.0;
    vec2 Y = s / (2.3193 * abs(a) + sqrt(1.52 * a * a + 4.0));
    return sqrt(6.2831 * H * r) * exp(-h / H) * (X + Y.x - Y.y * exp(-d / H * (d / (2.0 * r) + mu)));
}

float getFogTransmittanceAnalytic(float h, float mu, float d)
{
    return exp(-camera.fogExtinctionCoefficient * getDensityAnalytic(h, mu, d, camera.fogCharacteristicHeight));
}

vec3 getTransmittanceAnalytic(float h, float mu, float d)
{
    float depthR = getDensityAnalytic(h, mu, d, 1.0 / atmo.invHRayleigh);
    float depthM = getDensityAnalytic(h, mu, d, 1.0 / atmo.invHMie);
    return exp(-(atmo.extinction.rgb * depthR + atmo.extinction.w * depthM));
}

float getFogShadowSample(vec3 pos, vec3 dir, float maxRange)
{
    vec2 range;
    if (!camera.useFog || !getFogIntersectionPoints(pos, dir, range))
        return 1.0;
    if (range.x >= maxRange)
        return 1.0;
    range.y = min(range.y, maxRange);
    vec3 zenith;
    float h = getZenithAltitude(pos + dir * range.x, zenith);
    return getFogTransmittanceAnalytic(h, dot(dir, zenith), range.y - range.x);
}

float getFogShadowSample(vec3 pos, vec3 dir)
{
    return getFogShadowSample(pos, dir, 1e30);
}

float getHazeSigmaAt(vec3 posInUnits)
{
    vec3 pos = posInUnits * atmo.earthRadius;
    vec3 zenith;
    float h = getZenithAltitude(pos, zenith);
    float sigma = atmo.extinction.w * exp(-h * atmo.invHMie);
    if (camera.useFog && pointInFog(pos, h))
        sigma += getFogOpticalDensity(h);
    return sigma;
}

// Rayleigh (rgb) and Mie (w) optical depths of a segment, plane-parallel, times their extinction coefficients.
vec4 getDensityRM(float h, float mu, float d)
{
    vec2 k = vec2(atmo.invHRayleigh, atmo.invHMie);
    vec2 density = exp(-h * k);
    vec2 depth;
    for (int i = 0; i < 2; ++i) {
        float x = mu * d * k[i];
        depth[i] = abs(x) < 1e-5 ? density[i] * d : density[i] / k[i] * (1.0 - exp(-x)) / mu;
    }
    return vec4(atmo.extinction.rgb * depth.x, atmo.extinction.w * depth.y);
}

// Air and fog along range (km on the camera ray) in at most 11 steps; transmittance starts at 1.
void integrateFog(vec3 viewDir, vec3 sunDir, vec3 sunPhase, vec2 range, out vec3 transmittance, out vec3 scattering,
                  float maxRange)
{
    transmittance = vec3(1.0);
    scattering = vec3(0.0);
    float len = range.y - range.x;
    if (!(len > 0.0))
        return;
    int n = int(clamp(round(11.0 * len / max(maxRange, 1e-6)), 1.0, 11.0));
    float delta = len / float(n);
    vec3 pos = viewDir * range.x;
    vec3 zenith;
    float h = getZenithAltitude(pos, zenith);
    float r = h + atmo.earthRadius;
    float mu = dot(viewDir, zenith);
    float muS = dot(sunDir, zenith);
    vec3 ambient = sampleAmbient(muS);
    ambient = mix(ambient, vec3(atmoLuminance(ambient)), 0.5);
    vec3 sunTransmittance = getTransmittanceToSun(r, muS);
    vec4 depthRM = getDensityRM(h, mu, delta);
    vec3 rayleigh = atmo.albedo.rgb * depthRM.rgb * sunPhase.x;
    vec3 mie = vec3(atmo.albedo.w * depthRM.w * sunPhase.y);
    vec3 airAlbedoDepth = atmo.albedo.rgb * depthRM.rgb + atmo.albedo.w * depthRM.w;
    vec3 airDepth = depthRM.rgb + depthRM.w;
    for (int i = 0; i < n; ++i) {
        vec3 sunT = sunTransmittance;
        vec2 sunRange;
        if (getFogIntersectionPoints(pos, sunDir, sunRange))
            sunT *= exp(-getFogDensityIntegral(h, muS, sunRange.y - sunRange.x));
        float fog = getFogDensityIntegral(h, mu, delta);
        vec3 total = fog + airDepth;
        vec3 stepT = exp(-total);
        vec3 inScatter = sunT * (mie + rayleigh + camera.fogAlbedo * fog * sunPhase.z)
                         + (camera.fogAlbedo * fog + airAlbedoDepth) * 0.8 * (sunT / (4.0 * PI) + ambient);
        vec3 weight = (1.0 - stepT) / total;
        if (all(lessThan(abs(weight), vec3(1e30))) && !any(isnan(weight)))
            inScatter *= weight;
        scattering += inScatter * transmittance;
        transmittance *= stepT;
        h += delta * mu;
        pos += viewDir * delta;
    }
}

void getTransmittanceToSunAndAmbient(vec3 sunDir, vec3 pos, out vec3 transmittance, out vec3 ambient)
{
    vec3 zenith;
    float r = getZenithRadius(pos, zenith);
    transmittance = getTransmittanceToSun(r, dot(sunDir, zenith));
    ambient = sampleAmbient(r, dot(camera.sunDirection.xyz, zenith));
}

// ---- sun disc ----

// Sun disc and glow seen along viewDir; pos is the camera position from the Earth centre in Earth radii.
vec3 drawSun(vec3 viewDir, vec3 dirToSun, vec3 pos)
{
    float c = dot(viewDir, dirToSun);
    if (c < cos12)
        return vec3(0.0);
    float alpha = atmo.sunAngularRadius;
    float disc = getExtraterrestrialSunIlluminance() / (PI * alpha * alpha) * smoothstep(0.9999863, 0.9999897, c);
    vec3 zenith = normalize(pos);
    float altitudeKm = (length(pos) - 1.0) * atmo.earthRadius;
    float radius = radians(12.0) * pow(max(0.0, dot(dirToSun, zenith)), 0.4);
    float rr = radius > 0.0 ? clamp(acos(clamp(c, -1.0, 1.0)) / radius, 0.0, 1.0) : 1.0;
    vec2 offset = (viewDir - dirToSun).xy;
    vec2 dir = dot(offset, offset) > 0.0 ? normalize(offset) : vec2(0.0);
    float glow = bindlessTexture2DLod(atmo.sunGlowTexture, dir * rr * 0.5 + 0.5, 0.0).r;
    glow = pow(glow, 1.0) * 170000.0 * LIGHT_INTENSITY_FACTOR
           * smoothstep(0.0, 1.0, 1.0 - (altitudeKm - 5.0) / 15.0);
    return (disc + glow) * atmo.sunColor.rgb;
}

// ---- screen-space footprint ----

// Vector from a view-space point to the point at the same depth on a neighbouring pixel's view ray.
vec3 getGradient(vec3 pos, vec3 neighbourDir)
{
    return neighbourDir * (pos.z / neighbourDir.z) - pos;
}

vec2 getGradientSquared(vec3 pos, vec3 neighbourDirX, vec3 neighbourDirY)
{
    vec3 gx = getGradient(pos, neighbourDirX);
    vec3 gy = getGradient(pos, neighbourDirY);
    return vec2(dot(gx, gx), dot(gy, gy));
}
