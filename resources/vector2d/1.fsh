uniform vec4 color;
uniform float hSize; // half line width, pixels

in float across;
layout(location = 0) out vec4 fragColor;

void main()
{
    float d = hSize - abs(across) * (hSize + 0.5);
    float alpha = lineCoverage(d, hSize);
    fragColor = vec4(color.rgb, color.a * sqrt(alpha) * opacity);
}
