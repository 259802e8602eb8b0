// Local shadow-map resolve: the sample average of the EVSM moments of each texel's depth samples.
layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 8) uniform sampler2DMSArray shadowDepth;
layout(binding = 1, rgba32f) writeonly uniform image2D outMoments;

vec4 computeEVSMMoments(float depth); // shadow_func.glsl

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(outMoments))))
        return;
    int samples = textureSamples(shadowDepth);
    vec4 sum = vec4(0.0);
    for (int s = 0; s < samples; ++s)
        sum += computeEVSMMoments(texelFetch(shadowDepth, ivec3(p, 0), s).r);
    imageStore(outMoments, p, sum / float(samples));
}
