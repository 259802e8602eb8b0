// A glow sprite: k = mix(clamp(sin(pi (1 - d) / 2), 0, 1), (1 - d)^3, d) of the distance d from the centre (0 at
// the centre, 1 at the edge); colour = (intensity x k, k), added to the emission.
in vec3 glowIntensity;
layout(location = 0) out vec4 fragColor;

void main()
{
    float d = min(length(gl_PointCoord * 2.0 - 1.0), 1.0);
    float k = mix(clamp(sin(3.14159265 * (1.0 - d) * 0.5), 0.0, 1.0), pow(1.0 - d, 3.0), d);
    fragColor = vec4(glowIntensity * k, k);
}
