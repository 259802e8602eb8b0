// Precomputation of the atmosphere tables (compiled after the shared declarations, the colour and atmosphere
// libraries).
// The uniform stage selects the work; 4D tables are 3D textures whose z holds the Q slices one after the other
// (slice q at z = q * W .. q * W + W - 1), and numQ is the slice a dispatch covers.
//
// stage 0 transmittance, 1 single scattering, 2 scattering density, 3 multiple scattering, 4 irradiance table,
// 5 final tables, 6 irradiance (order 1 direct, later orders indirect), 7 single scattering folded into the
// accumulated volume.
//
// The accumulated volume holds the Rayleigh single scattering with its phase function applied plus the later orders
// in rgb, and the red channel of single Mie scattering in alpha; once order 2's density and irradiance have read the
// single scattering, it is folded in (stage 7) and the single Rayleigh volume holds the latest order from then on.

layout(local_size_x = 8, local_size_y = 4, local_size_z = 1) in;

layout(location = 0) uniform int stage;
layout(location = 1) uniform int numQ;
layout(location = 2) uniform int scatteringOrder;
// Sample counts: transmittance intervals, single scattering samples, sphere directions (half of them the
// hemisphere), multiple scattering steps.
layout(location = 3) uniform ivec4 sampleCounts;
layout(location = 4) uniform bool hasSecondSet;
// First invocation of a dispatch that covers part of a stage's grid (the precomputation runs in small slices).
layout(location = 5) uniform ivec3 invocationOffset;

layout(binding = 0, rgba32f) uniform image2D multipleIrradianceImage;
layout(binding = 1, rgba32f) uniform image3D scatteringSetImage; // delta scattering (stage 2), latest order (3)
layout(binding = 2, rgba32f) uniform image3D multipleScatteringImage; // accumulated (stages 3 and 7)
layout(binding = 3, rgba16f) uniform image2D transmittanceImage;
layout(binding = 4, rgba32f) uniform image2D deltaIrradianceImage;
layout(binding = 5, rgba16f) uniform image2D irradianceImage;
layout(binding = 6) writeonly uniform image3D image6; // single Rayleigh (stage 1, rgba32f) or the final table (stage 5)
layout(binding = 7) writeonly uniform image3D image7; // single Mie (stage 1) or the second final set (stage 5)

layout(binding = 3) uniform sampler1D sphereDirections;
layout(binding = 4) uniform sampler3D singleRayleighTex;
layout(binding = 5) uniform sampler3D singleMieTex;
layout(binding = 6) uniform sampler3D latestOrderTex; // the single Rayleigh volume once it is folded
layout(binding = 7) uniform sampler3D deltaScatteringTex;
layout(binding = 8) uniform sampler2D deltaIrradianceTex;
layout(binding = 9) uniform sampler3D multipleScatteringTex;

const float GROUND_ALBEDO = 0.2;

// Densities of the three absorbing and scattering species at altitude h (km).
float rayleighDensity(float h)
{
    return exp(-h * atmo.invHRayleigh);
}

float mieDensity(float h)
{
    return exp(-h * atmo.invHMie);
}

float ozoneDensity(float h)
{
    if (h < 10.0 || h > 40.0)
        return 0.0;
    return h < 25.0 ? (h - 10.0) / 15.0 : (40.0 - h) / 15.0;
}

vec3 extinctionAt(float h)
{
    return atmo.extinction.rgb * rayleighDensity(h) + atmo.extinction.w * mieDensity(h)
           + atmo.ozoneAbsorption.rgb * ozoneDensity(h);
}

float rayleighPhase(float nu)
{
    return 3.0 / (16.0 * PI) * (1.0 + nu * nu);
}

float miePhase(float nu)
{
    return atmo.k_mie * (1.0 + nu * nu) * pow(max(1e-6, 1.0 + atmo.mieG * atmo.mieG - 2.0 * atmo.mieG * nu), -1.5)
           / (4.0 * PI);
}

// A 4D temporary table looked up with its own sampler.
vec3 lookup4D(sampler3D table, float r, float mu, float muS, float nu, bool hitEarth)
{
    ivec4 size = getScatteringTableSize();
    vec4 uvwq = getScatteringUVWQ(clamp(r, atmo.bottomRadius, atmo.topRadius), clamp(mu, -1.0, 1.0),
                                  clamp(muS, -1.0, 1.0), clamp(nu, -1.0, 1.0), hitEarth, size);
    vec3 c0, c1;
    float blend;
    getScatteringSlices(uvwq, size, c0, c1, blend);
    return mix(textureLod(table, c0, 0.0).rgb, textureLod(table, c1, 0.0).rgb, blend);
}

// Radiance of the previous scattering order arriving from direction (mu, nu) at (r, muS).
vec3 previousOrderRadiance(float r, float mu, float muS, float nu, bool hitEarth)
{
    if (scatteringOrder == 2)
        return lookup4D(singleRayleighTex, r, mu, muS, nu, hitEarth) * rayleighPhase(nu)
               + lookup4D(singleMieTex, r, mu, muS, nu, hitEarth) * miePhase(nu);
    return lookup4D(latestOrderTex, r, mu, muS, nu, hitEarth);
}

vec3 directionSample(int i)
{
    return texelFetch(sphereDirections, i, 0).xyz;
}

vec3 irradianceLookup(sampler2D table, float r, float muS)
{
    return textureLod(table, getIrradianceUV(r, clamp(muS, -1.0, 1.0)), 0.0).rgb;
}

// Distance along (r, mu) to the ground when the ray hits it, else to the top.
float rayLength(float r, float mu, bool hitEarth)
{
    return hitEarth ? distanceToAtmoBottom(r, mu) : distanceToAtmoTop(r, mu);
}

void transmittanceStage()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy) + invocationOffset.xy;
    ivec2 size = imageSize(transmittanceImage);
    if (any(greaterThanEqual(p, size)))
        return;
    vec2 uv = (vec2(p) + 0.5) / vec2(size);
    vec2 rMu = getTransmittanceRMu(uv, vec2(size));
    float r = rMu.x;
    float mu = rMu.y;
    int n = sampleCounts.x;
    float dx = distanceToAtmoTop(r, mu) / float(n);
    vec3 depth = vec3(0.0); // Rayleigh, Mie, ozone
    for (int i = 0; i <= n; ++i) {
        float t = float(i) * dx;
        float h = sqrt(t * t + 2.0 * r * mu * t + r * r) - atmo.bottomRadius;
        float w = (i == 0 || i == n) ? 0.5 : 1.0;
        depth += w * vec3(rayleighDensity(h), mieDensity(h), ozoneDensity(h));
    }
    depth *= dx;
    vec3 t = exp(-(atmo.extinction.rgb * depth.x + atmo.extinction.w * depth.y + atmo.ozoneAbsorption.rgb * depth.z));
    imageStore(transmittanceImage, p, vec4(dither_16(t, uv), 1.0));
}

void singleScatteringStage(ivec3 texel, ivec3 stored)
{
    bool hitEarth;
    vec4 v = getScatteringRMuMuSNu(texel, numQ, getScatteringTableSize(), hitEarth);
    float r = v.x, mu = v.y, muS = v.z, nu = v.w;
    int n = sampleCounts.y;
    float dx = rayLength(r, mu, hitEarth) / float(n);
    vec3 rayleigh = vec3(0.0);
    vec3 mie = vec3(0.0);
    vec3 transmittance = vec3(1.0);
    for (int i = 0; i < n; ++i) {
        float t = (float(i) + 0.5) * dx;
        float rI = sqrt(t * t + 2.0 * r * mu * t + r * r);
        float muSI = clamp((r * muS + t * nu) / rI, -1.0, 1.0);
        float h = rI - atmo.bottomRadius;
        vec3 sigmaT = extinctionAt(h);
        vec3 stepT = exp(-sigmaT * dx);
        vec3 weight = (1.0 - stepT) / max(sigmaT, vec3(1e-12)) * getTransmittanceToSun(rI, muSI) * transmittance;
        rayleigh += atmo.scattering.rgb * rayleighDensity(h) * weight;
        mie += atmo.scattering.w * mieDensity(h) * weight;
        transmittance *= stepT;
    }
    imageStore(image6, stored, vec4(rayleigh * atmo.solarIrradiance.rgb, 1.0));
    imageStore(image7, stored, vec4(mie * atmo.solarIrradiance.rgb, 1.0));
}

void scatteringDensityStage(ivec3 texel, ivec3 stored)
{
    bool hitEarth;
    vec4 v = getScatteringRMuMuSNu(texel, numQ, getScatteringTableSize(), hitEarth);
    float r = v.x, mu = v.y, muS = v.z, nu = v.w;
    // Local frame: zenith along z, view direction in the xz plane.
    vec3 zenith = vec3(0.0, 0.0, 1.0);
    vec3 omega = vec3(sqrt(max(0.0, 1.0 - mu * mu)), 0.0, mu);
    float sunX = omega.x == 0.0 ? 0.0 : (nu - mu * muS) / omega.x;
    vec3 omegaS = vec3(sunX, sqrt(max(0.0, 1.0 - sunX * sunX - muS * muS)), muS);
    float h = r - atmo.bottomRadius;
    vec3 sigmaR = atmo.scattering.rgb * rayleighDensity(h);
    float sigmaM = atmo.scattering.w * mieDensity(h);
    vec3 sum = vec3(0.0);
    int n = sampleCounts.z;
    int half_ = n / 2;
    for (int i = 0; i < n; ++i) {
        // The first half of the set is the hemisphere, the second its mirror image.
        vec3 w = directionSample(i < half_ ? i : 1024 + (i - half_));
        float muI = w.z;
        float nuI = dot(w, omegaS);
        bool ground = rayIntersectsGround(r, muI);
        vec3 incident = previousOrderRadiance(r, muI, muS, nuI, ground);
        if (ground) {
            float d = distanceToAtmoBottom(r, muI);
            vec3 groundNormal = normalize(zenith * r + w * d);
            vec3 groundIrradiance = irradianceLookup(deltaIrradianceTex, atmo.bottomRadius, dot(groundNormal, omegaS));
            incident += getTransmittance_R(r, muI, d, true) * (GROUND_ALBEDO / PI) * groundIrradiance;
        }
        float cosScatter = dot(omega, w);
        sum += incident * (sigmaR * rayleighPhase(cosScatter) + sigmaM * miePhase(cosScatter));
    }
    imageStore(scatteringSetImage, stored, vec4(sum * (4.0 * PI / float(n)), 1.0));
}

void multipleScatteringStage(ivec3 texel, ivec3 stored)
{
    bool hitEarth;
    vec4 v = getScatteringRMuMuSNu(texel, numQ, getScatteringTableSize(), hitEarth);
    float r = v.x, mu = v.y, muS = v.z, nu = v.w;
    int n = sampleCounts.w;
    float dx = rayLength(r, mu, hitEarth) / float(n);
    vec3 sum = vec3(0.0);
    vec3 transmittance = vec3(1.0);
    for (int i = 0; i < n; ++i) {
        float t = (float(i) + 0.5) * dx;
        float rI = sqrt(t * t + 2.0 * r * mu * t + r * r);
        float muI = clamp((r * mu + t) / rI, -1.0, 1.0);
        float muSI = clamp((r * muS + t * nu) / rI, -1.0, 1.0);
        vec3 sigmaT = extinctionAt(rI - atmo.bottomRadius);
        vec3 stepT = exp(-sigmaT * dx);
        vec3 density = lookup4D(deltaScatteringTex, rI, muI, muSI, nu, hitEarth);
        sum += density * transmittance * (1.0 - stepT) / max(sigmaT, vec3(1e-12));
        transmittance *= stepT;
    }
    vec4 accumulated = imageLoad(multipleScatteringImage, stored);
    imageStore(multipleScatteringImage, stored, vec4(accumulated.rgb + sum, accumulated.a));
    imageStore(scatteringSetImage, stored, vec4(sum, 1.0));
}

// Adds single scattering to the accumulated volume: Rayleigh weighted by its phase function, as the later orders
// are, and Mie's red channel into alpha (the final stage divides the phase function out again).
void foldSingleScatteringStage(ivec3 texel, ivec3 stored)
{
    bool hitEarth;
    vec4 v = getScatteringRMuMuSNu(texel, numQ, getScatteringTableSize(), hitEarth);
    vec3 rayleigh = texelFetch(singleRayleighTex, stored, 0).rgb;
    float mieRed = texelFetch(singleMieTex, stored, 0).r;
    vec4 accumulated = imageLoad(multipleScatteringImage, stored);
    imageStore(multipleScatteringImage, stored, vec4(accumulated.rgb + rayleigh * rayleighPhase(v.w), mieRed));
}

void irradianceStage()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy) + invocationOffset.xy;
    ivec2 size = imageSize(deltaIrradianceImage);
    if (any(greaterThanEqual(p, size)))
        return;
    vec2 rMuS = getIrradianceRMuS((vec2(p) + 0.5) / vec2(size));
    float r = rMuS.x;
    float muS = rMuS.y;
    if (scatteringOrder == 1) {
        float alpha = atmo.sunAngularRadius;
        float meanCos = muS < -alpha ? 0.0 : (muS > alpha ? muS : (muS + alpha) * (muS + alpha) / (4.0 * alpha));
        vec3 direct = atmo.solarIrradiance.rgb * getTransmittance_R(r, muS) * meanCos;
        imageStore(deltaIrradianceImage, p, vec4(direct, 1.0));
        return;
    }
    vec3 omegaS = vec3(sqrt(max(0.0, 1.0 - muS * muS)), 0.0, muS);
    int n = sampleCounts.z / 2;
    vec3 sum = vec3(0.0);
    for (int i = 0; i < n; ++i) {
        vec3 w = directionSample(i);
        w.z = abs(w.z);
        sum += w.z * previousOrderRadiance(r, w.z, muS, dot(w, omegaS), false);
    }
    vec3 indirect = sum * (2.0 * PI / float(n));
    imageStore(deltaIrradianceImage, p, vec4(indirect, 1.0));
    vec4 total = imageLoad(multipleIrradianceImage, p);
    imageStore(multipleIrradianceImage, p, vec4(total.rgb + indirect, 1.0));
}

void irradianceTableStage()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy) + invocationOffset.xy;
    ivec2 size = imageSize(irradianceImage);
    if (any(greaterThanEqual(p, size)))
        return;
    vec3 value = imageLoad(multipleIrradianceImage, p).rgb * atmo.skyRadianceToLuminance.rgb;
    imageStore(irradianceImage, p, vec4(dither_16(value, (vec2(p) + 0.5) / vec2(size)), 1.0));
}

void finalTableStage(ivec3 texel, ivec3 stored)
{
    bool hitEarth;
    vec4 v = getScatteringRMuMuSNu(texel, numQ, getScatteringTableSize(), hitEarth);
    vec3 k = atmo.skyRadianceToLuminance.rgb;
    vec4 accumulated = texelFetch(multipleScatteringTex, stored, 0);
    vec4 value = vec4(accumulated.rgb * k / rayleighPhase(v.w), accumulated.a * k.r);
    ivec4 size = getScatteringTableSize();
    vec3 coord = (vec3(stored) + 0.5) / vec3(size.x, size.y, size.z * size.w);
    imageStore(image6, stored, dither_16(value, coord));
    if (hasSecondSet) {
        vec3 mie = texelFetch(singleMieTex, stored, 0).rgb * k;
        imageStore(image7, stored, vec4(dither_16(mie, coord), 0.0));
    }
}

void main()
{
    if (stage == 0) {
        transmittanceStage();
        return;
    }
    if (stage == 4) {
        irradianceTableStage();
        return;
    }
    if (stage == 6) {
        irradianceStage();
        return;
    }
    ivec4 size = getScatteringTableSize();
    ivec3 texel = ivec3(gl_GlobalInvocationID) + invocationOffset;
    if (any(greaterThanEqual(texel, size.xyz)))
        return;
    ivec3 stored = ivec3(texel.xy, numQ * size.z + texel.z);
    if (stage == 1)
        singleScatteringStage(texel, stored);
    else if (stage == 2)
        scatteringDensityStage(texel, stored);
    else if (stage == 3)
        multipleScatteringStage(texel, stored);
    else if (stage == 5)
        finalTableStage(texel, stored);
    else if (stage == 7)
        foldSingleScatteringStage(texel, stored);
}
