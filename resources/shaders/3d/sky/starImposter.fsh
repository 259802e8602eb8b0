// A star's point: a soft disc whose light grows with the star's intensity and the field of view's scale. Stars fade
// in as the sun goes down: none while the sun stands higher than 3 degrees below the horizon (the sky outshines
// them), all of them from 12 degrees below it.
in float starIntensity;
uniform float fovFactor;
layout(location = 0) out vec4 colour;

void main()
{
    vec2 c = 2.0 * gl_PointCoord - 1.0;
    float r = clamp(1.0 - pow(dot(c, c), 0.002), 0.0, 1.0);
    float I = pow(PI * 1e-5 * starIntensity * 1.5, 1.9999);
    float light = clamp(fovFactor * I, 0.0, 255.0 / 256.0 - 0.2);
    vec3 zenith = normalize(-camera.earthCenter.xyz);
    float night = 1.0 - smoothstep(-0.2079117, -0.0523360, dot(zenith, camera.sunDirection.xyz));
    colour = vec4(vec3(light * r * globalSettings.starLuminanceIntensityFactor * night), r);
}
