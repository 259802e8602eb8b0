// Cloud layer shell: coverage = smoothstep(0.001, 1, a w^p) with the edge fade a, the cellular pattern
// w = 1 - fbm_worley((x, y) / 10000 m, 8 octaves) and p = mix(2, 8, 1 - density); written to both colour outputs
// (the draw buffers select the shell's layer). Fragments without coverage are discarded.
in vec2 capUV;
in vec2 capMeters;
layout(location = 0) out vec4 farCoverage;
layout(location = 1) out vec4 nearCoverage;

uniform float density; // 0..1
uniform int cloudType; // does not change the pattern

void main()
{
    vec2 edge = smoothstep(0.0, 1.0, 1.0 - abs(2.0 * capUV - 1.0));
    float a = edge.x * edge.y;
    float w = 1.0 - fbm_worley(vec3(capMeters / 10000.0, 1.0), 8);
    float p = mix(2.0, 8.0, 1.0 - density);
    a = smoothstep(0.001, 1.0, a * pow(max(w, 0.0), p));
    if (!(a > 0.0))
        discard;
    farCoverage = vec4(a, 0.0, 0.0, 1.0);
    nearCoverage = farCoverage;
}
