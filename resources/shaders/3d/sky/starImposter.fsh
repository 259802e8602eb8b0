// A star's point: a soft disc whose light grows with the star's intensity and the field of view's scale.
in float starIntensity;
uniform float fovFactor;
layout(location = 0) out vec4 colour;

void main()
{
    vec2 c = 2.0 * gl_PointCoord - 1.0;
    float r = clamp(1.0 - pow(dot(c, c), 0.002), 0.0, 1.0);
    float I = pow(PI * 1e-5 * starIntensity * 1.5, 1.9999);
    float light = clamp(fovFactor * I, 0.0, 255.0 / 256.0 - 0.2);
    colour = vec4(vec3(light * r * globalSettings.starLuminanceIntensityFactor), r);
}
