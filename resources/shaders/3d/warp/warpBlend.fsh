// Multiplier of the output under the blend band of one edge (blended as destination x source).
in float vAlpha;
out vec4 fragColor;

uniform vec3 gammaPower[4];
uniform int side;

void main()
{
    float a = smoothstep(0.0, 1.0, 1.0 - vAlpha);
    fragColor = vec4(pow(vec3(a), 1.0 / gammaPower[side]), 1.0);
}
