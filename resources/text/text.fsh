// Glyph coverage from the alpha atlas, or a flat box colour.
uniform sampler2D tex;
uniform vec4 color;
uniform bool useBackground;
uniform vec4 backgroundColor;

in vec2 texCoord;
out vec4 fragColor;

void main()
{
    if (useBackground) {
        fragColor = color;
        return;
    }
    float a = texture(tex, texCoord).a;
    if (a == 0.0)
        discard;
    fragColor = vec4(color.rgb, color.a * a);
}
