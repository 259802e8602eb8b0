uniform sampler2D tex;
uniform sampler1D tex1D;
uniform bool patternIs1D;
uniform float hSize; // half line width, pixels

in vec2 text;
layout(location = 0) out vec4 fragColor;

void main()
{
    float d = hSize - abs(text.y) * (hSize + 0.5);
    float alpha = lineCoverage(d, hSize);
    float v = (text.y + 1.0) * 0.5;
    vec4 c = patternIs1D ? texture(tex1D, v) : texture(tex, vec2(text.x, v));
    fragColor = vec4(c.rgb, c.a * alpha * opacity);
}
