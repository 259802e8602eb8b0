// Cascade resolve: the sample average of the EVSM moments of a texel's depth samples (a texel whose samples all hold
// one depth takes the moments of that depth once).
layout(binding = 8) uniform sampler2DMSArray cascadeDepth;
layout(location = 0) out vec4 outMoments;

vec4 computeEVSMMoments(float depth); // shadow_func.glsl

void main()
{
    ivec3 texel = ivec3(ivec2(gl_FragCoord.xy), gl_Layer);
    int samples = textureSamples(cascadeDepth);
    float first = texelFetch(cascadeDepth, texel, 0).r;
    bool same = true;
    for (int s = 1; s < samples; ++s)
        same = same && texelFetch(cascadeDepth, texel, s).r == first;
    vec4 sum = computeEVSMMoments(first);
    if (!same) {
        // the texel's samples differ (an edge): their average
        for (int s = 1; s < samples; ++s)
            sum += computeEVSMMoments(texelFetch(cascadeDepth, texel, s).r);
        sum /= float(samples);
    }
    outMoments = sum;
}
