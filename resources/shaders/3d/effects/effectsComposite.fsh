// Lays the smoke (layer 0) and particle (layer 1) images over the lit frame: the farther of the two first, each
// premultiplied (blend ONE, ONE_MINUS_SRC_ALPHA); particle emission is added. Colours are taken as lit by the main
// light, emission as luminance, both through the frame's pre-exposure. Needs the deferred header.
layout(binding = 0) uniform sampler2DArray effectDepth;
layout(binding = 1) uniform sampler2DArray effectColor;
layout(binding = 2) uniform sampler2DArray effectEmission;
layout(location = 0) uniform ivec2 layersUsed; // x: smoke, y: particles

layout(location = 0) out vec4 fragColor;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 layers[2];
    float depth[2];
    for (int l = 0; l < 2; ++l) {
        bool used = l == 0 ? layersUsed.x != 0 : layersUsed.y != 0;
        depth[l] = used ? texelFetch(effectDepth, ivec3(p, l), 0).r : 0.0;
        layers[l] = vec4(0.0);
        if (depth[l] > 0.0) {
            vec4 c = texelFetch(effectColor, ivec3(p, l), 0);
            vec3 e = l == 1 ? texelFetch(effectEmission, ivec3(p, l), 0).rgb : vec3(0.0);
            layers[l] = vec4((c.rgb * mainLightIntensity + e) * preexposition, c.a);
        }
    }
    if (depth[0] <= 0.0 && depth[1] <= 0.0)
        discard;
    // Reversed depth: the larger value is nearer.
    vec4 nearer = depth[0] >= depth[1] ? layers[0] : layers[1];
    vec4 farther = depth[0] >= depth[1] ? layers[1] : layers[0];
    fragColor = vec4(nearer.rgb + (1.0 - nearer.a) * farther.rgb, 1.0 - (1.0 - nearer.a) * (1.0 - farther.a));
}
