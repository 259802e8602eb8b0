// Pre-exposure: one thread at the start of the frame fixes the exposure, the main light (sun or moon) and the
// bloom factor, read by every later program through the pre-exposure block (uniform 3).

layout(local_size_x = 1) in;

layout(std430, binding = 0) writeonly buffer PreexposeResult
{
    float resultPreexposition;
    float resultMainLightIntensity;
    float resultMoonFlag;
    float resultBloomFactor;
};

void main()
{
    vec3 zenith;
    float r = getZenithRadius(vec3(0.0), zenith);
    float sunIntensity = getExtraterrestrialSunIlluminance();
    // the lit part of the moon's disc: 1 at full moon (opposite the sun), 0 at new moon
    float phase = 0.5 - 0.5 * dot(camera.sunDirection.xyz, camera.moonDirection.xyz);
    float moonIntensity = globalSettings.moonIlluminanceIntensityFactor * 1.35 * 3.1415927e-5 * phase;
    float sunAmbient = sunIntensity * atmoLuminance(sampleAmbient(r, dot(zenith, camera.sunDirection.xyz)));
    float moonAmbient = moonIntensity * atmoLuminance(sampleAmbient(r, dot(zenith, camera.moonDirection.xyz)));
    bool moon = moonAmbient > sunAmbient;
    resultPreexposition = calcPreexposition();
    resultMainLightIntensity = moon ? moonIntensity : sunIntensity;
    resultMoonFlag = moon ? 1.0 : 0.0;
    resultBloomFactor = calcBloomFactor();
}
