// Stand-in for the pre-exposure pass in the lit-frame tests: the exposure of the frame and the main light (the
// moon at full phase when its sky light exceeds the sun's).
layout(local_size_x = 1) in;
layout(std430, binding = 0) writeonly buffer PreexposeOut
{
    vec4 preexposeValues;
};

void main()
{
    vec3 zenith;
    float r = getZenithRadius(vec3(0.0), zenith);
    float sun = getExtraterrestrialSunIlluminance();
    float moon = globalSettings.moonIlluminanceIntensityFactor * 1.35 * 3.1415927e-5;
    float sunAmbient = getLuminance(sun * sampleAmbient(r, dot(zenith, camera.sunDirection.xyz)));
    float moonAmbient = getLuminance(moon * sampleAmbient(r, dot(zenith, camera.moonDirection.xyz)));
    bool moonLight = moonAmbient > sunAmbient;
    preexposeValues = vec4(calcPreexposition(), moonLight ? moon : sun, moonLight ? 1.0 : 0.0, calcBloomFactor());
}
