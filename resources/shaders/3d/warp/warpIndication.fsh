// The window's picture inside its box, scaled by the indication brightness (premultiplied blending).
in vec2 vUv;
out vec4 fragColor;

layout(binding = 5) uniform sampler2D windowTexture;
uniform float amplificationKoeff;
uniform float brightness;

void main()
{
    if (abs(vUv.x) > 1.0 || abs(vUv.y) > 1.0)
        discard;
    vec4 c = texture(windowTexture, vUv * 0.5 + 0.5);
    fragColor = c * brightness * amplificationKoeff;
}
