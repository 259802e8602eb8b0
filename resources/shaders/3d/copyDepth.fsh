// Copies a single-sample depth (the per-pixel nearest depth) into the bound depth target.
layout(binding = 5) uniform sampler2D depthSource;

void main()
{
    gl_FragDepth = texelFetch(depthSource, ivec2(gl_FragCoord.xy), 0).r;
}
