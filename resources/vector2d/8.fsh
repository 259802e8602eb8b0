uniform sampler2D tex;
uniform sampler1D tex1D;
uniform bool patternIs1D;
uniform float hSize; // half band width, pixels
uniform float shift; // distance of each band's middle from the line, pixels

in vec2 text;
layout(location = 0) out vec4 fragColor;

void main()
{
    // Signed distance from the middle of the nearer band, pixels.
    float d = abs(text.y) * (shift + hSize + 0.5) - shift;
    float alpha = hSize > 0.0 ? lineCoverage(hSize - abs(d), hSize) : 0.0;
    float v = hSize > 0.0 ? (d / hSize + 1.0) * 0.5 : 0.5;
    vec4 c = patternIs1D ? texture(tex1D, v) : texture(tex, vec2(text.x, v));
    fragColor = vec4(c.rgb, c.a * alpha * opacity);
}
