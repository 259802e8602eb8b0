// Track fragments behind the scene (scene depth at unit 9, larger is nearer) are dropped. Lines are opaque; band
// and wall surfaces half transparent, a wide band shading to red on its s > 0.5 side and green on the other.
#ifndef TRACK_LINE
in float vAcross;
in float vWidthFactor;
#endif
layout(binding = 9) uniform sampler2D sceneDepth;
layout(location = 0) out vec4 fragColor;

void main()
{
    ivec2 size = textureSize(sceneDepth, 0);
    ivec2 pixel = clamp(ivec2(gl_FragCoord.xy), ivec2(0), max(size - 1, ivec2(0)));
    if (gl_FragCoord.z < texelFetch(sceneDepth, pixel, 0).r)
        discard;
#ifdef TRACK_LINE
    fragColor = vec4(color.rgb, 1.0);
#else
    float k = pow(abs(2.0 * vAcross - 1.0) * vWidthFactor, 5.0);
    vec3 side = vAcross > 0.5 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
    fragColor = vec4(mix(color.rgb, side, k), 0.5);
#endif
}
