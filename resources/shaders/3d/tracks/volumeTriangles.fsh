// Volume fragments behind the scene (scene depth at unit 9, larger is nearer) are dropped.
in float vDiffuse;
layout(binding = 9) uniform sampler2D sceneDepth;
layout(location = 0) out vec4 fragColor;

void main()
{
    ivec2 size = textureSize(sceneDepth, 0);
    ivec2 pixel = clamp(ivec2(gl_FragCoord.xy), ivec2(0), max(size - 1, ivec2(0)));
    if (gl_FragCoord.z < texelFetch(sceneDepth, pixel, 0).r)
        discard;
    fragColor = vec4(color.rgb * vDiffuse, color.a);
}
