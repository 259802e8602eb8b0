// Mipmap level of the cascade moments: each texel the average of the four texels under it in the level above (read
// through a view of that level alone, so the level drawn is never the one read).
layout(binding = 8) uniform sampler2DArray upperLevel;
layout(location = 0) out vec4 outMoments;

void main()
{
    ivec3 t = ivec3(2 * ivec2(gl_FragCoord.xy), gl_Layer);
    outMoments = 0.25 * ((texelFetch(upperLevel, t, 0) + texelFetch(upperLevel, t + ivec3(1, 0, 0), 0))
                         + (texelFetch(upperLevel, t + ivec3(0, 1, 0), 0) + texelFetch(upperLevel, t + ivec3(1, 1, 0), 0)));
}
