// A drop lit by the sky's light for the main light's height (the moon's when the moon is the main light).
in vec2 dropUV;
flat in int dropType;
layout(location = 0) out vec4 colour;

void main()
{
    vec2 uv = 2.0 * dropUV - 1.0;
    float alpha = (1.0 - smoothstep(0.0, 1.0, length(uv))) * 0.5;
    if (alpha <= 0.0)
        discard;
    vec3 light = moonFlag > 0.5 ? camera.moonDirection.xyz : camera.sunDirection.xyz;
    vec3 zenith = -normalize(camera.earthCenter.xyz);
    vec3 irradiance = sampleAmbient(dot(zenith, normalize(light)));
    float c = 2.0 * getLuminance(mainLightIntensity * irradiance) * preexposition;
    colour = vec4(vec3(c), alpha);
}
