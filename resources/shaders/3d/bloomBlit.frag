// Bloom composite: level 0 of the chain with alpha = bloom.x x the frame's bloom factor, blended (SRC_ALPHA, ONE)
// onto the resolved colour. The bloom factor is 0 while the sun is above the horizon.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;

layout(binding = 0) uniform sampler2D bloomChain;
uniform vec4 bloom;

void main()
{
    if (bloomFactor <= 0.0)
        discard;
    outColor = vec4(textureLod(bloomChain, fullScreenUV, 0.0).rgb, bloom.x * bloomFactor);
}
