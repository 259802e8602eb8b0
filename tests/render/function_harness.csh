// The atmosphere and colour functions of the function harness (tests/function_harness.glsl): fn selects one, a and
// b are its arguments. Compiled after the shared declarations, the colour and atmosphere libraries and
// gBuffer_func.glsl.
vec4 evaluate(int f, vec4 a, vec4 b)
{
    vec2 t;
    vec2 range;
    bool found;
    switch (f) {
    case 0:
        found = solveQuadraticEquationNonNegative(a.x, a.y, t);
        return vec4(found ? 1.0 : 0.0, t, 0.0);
    case 1:
        return vec4(getDensityAnalytic(a.x, a.y, a.z, a.w));
    case 2:
        return vec4(getFogOpticalDensity(a.x));
    case 3:
        return vec4(getFogDensityIntegral(a.x, a.y, a.z));
    case 4:
        return vec4(RGB_to_YCoCg(a.xyz), 0.0);
    case 5:
        return vec4(YCoCg_to_RGB(a.xyz), 0.0);
    case 6:
        return vec4(linearToSRGB(a.x), SRGBToLinear(a.y), 0.0, 0.0);
    case 7:
        return vec4(hash32(a.xy), 0.0);
    case 8:
        return vec4(hash33(a.xyz), 0.0);
    case 9:
        return vec4(getLuminance(a.xyz));
    case 10: {
        // Transmittance parameters (r, mu) -> table coordinates -> (r, mu).
        vec2 size = b.xy;
        vec2 uv = getTransmittanceUV(a.x, a.y, size);
        return vec4(uv, getTransmittanceRMu(uv, size));
    }
    case 11: {
        // Scattering texel (x, y, z) of slice q -> (r, mu, muS, nu) -> coordinates (u, v, w, q).
        ivec4 size = ivec4(b);
        bool hitEarth;
        vec4 p = getScatteringRMuMuSNu(ivec3(a.xyz), int(a.w), size, hitEarth);
        return getScatteringUVWQ(p.x, p.y, p.z, p.w, hitEarth, size);
    }
    case 12:
        return getDensityRM(a.x, a.y, a.z);
    case 13:
        found = getFogIntersectionPoints(a.xyz, b.xyz, range);
        return vec4(found ? 1.0 : 0.0, range, 0.0);
    case 14: {
        vec3 transmittance, inscattered;
        found = getTransmittedAndInscattered(a.xyz, b.xyz, normalize(vec3(0.0, 1.0, 1.0)), true, transmittance,
                                             inscattered, range);
        return vec4(found ? 1.0 : 0.0, transmittance.r, inscattered.b, range.y);
    }
    case 15:
        return vec4(FnQuantum(a.x, a.y));
    case 16: {
        vec3 d = dither_11_11_10(a.xyz, b.xy);
        return vec4(d, 0.0);
    }
    case 17:
        return vec4(distanceToAtmoTop(a.x, a.y), distanceToAtmoBottom(a.x, a.y), rayIntersectsGround(a.x, a.y) ? 1.0 : 0.0,
                    getCosHorizonAngle(a.x - 6371.0));
    case 18:
        return vec4(getPhase(a.x), getPhase(a.x, true).y, getHenyeyGreensteinPhase(a.x, 0.7));
    case 19: {
        vec3 transmittance = getTransmittanceToSun(a.x, a.y);
        return vec4(transmittance, 0.0);
    }
    case 20: {
        vec3 sunLight, skyLight;
        getSunAndSkyIlluminance(a.xyz, normalize(b.xyz), normalize(vec3(0.0, b.w, 1.0)), sunLight, skyLight);
        return vec4(sunLight.g, skyLight.g, 0.0, 0.0);
    }
    case 21:
        return vec4(decodeNormal(encodeNormal(normalize(a.xyz))), 0.0);
    case 22:
        return vec4(sampleScattering(a.x, a.y, a.z, a.w, vec3(1.0, 1.0, 0.0), false), 0.0);
    }
    return vec4(-1.0);
}
