// Cascade resolve: the sample average of the EVSM moments of a texel's depth samples.
layout(binding = 8) uniform sampler2DMSArray cascadeDepth;
layout(location = 0) out vec4 outMoments;

vec4 computeEVSMMoments(float depth); // shadow_func.glsl

void main()
{
    ivec3 texel = ivec3(ivec2(gl_FragCoord.xy), gl_Layer);
    int samples = textureSamples(cascadeDepth);
    vec4 sum = vec4(0.0);
    for (int s = 0; s < samples; ++s)
        sum += computeEVSMMoments(texelFetch(cascadeDepth, texel, s).r);
    outMoments = sum / float(samples);
}
