uniform sampler2D tex;
uniform sampler1D tex1D;
uniform bool patternIs1D;

in vec2 uv;
layout(location = 0) out vec4 fragColor;

void main()
{
    vec4 c = patternIs1D ? texture(tex1D, uv.y) : texture(tex, uv);
    fragColor = vec4(c.rgb, c.a * opacity);
}
