uniform sampler2D tex;
uniform sampler1D tex1D;
uniform bool patternIs1D;
uniform vec2 shift; // pattern offset, pixels

layout(location = 0) out vec4 fragColor;

void main()
{
    vec2 at = gl_FragCoord.xy + shift;
    vec4 c = patternIs1D ? texture(tex1D, at.x / float(textureSize(tex1D, 0)))
                         : texture(tex, at / vec2(textureSize(tex, 0)));
    fragColor = vec4(c.rgb, c.a * opacity);
}
