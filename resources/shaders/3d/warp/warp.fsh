// The scene image at the projected view direction, Catmull-Rom filtered (tension 0.5) from bilinear taps.
in vec3 vTexCoord;
out vec4 fragColor;

layout(binding = 0) uniform sampler2D sceneImage;
uniform int texFlag;
uniform int editor;
uniform vec3 brightness;
uniform vec3 gammaPower;

vec4 catmullRom(sampler2D tex, vec2 uv)
{
    vec2 size = vec2(textureSize(tex, 0));
    vec2 samplePos = uv * size;
    vec2 texPos1 = floor(samplePos - 0.5) + 0.5;
    vec2 f = samplePos - texPos1;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 p0 = (texPos1 - 1.0) / size;
    vec2 p3 = (texPos1 + 2.0) / size;
    vec2 p12 = (texPos1 + w2 / w12) / size;
    vec4 r = vec4(0.0);
    r += textureLod(tex, vec2(p0.x, p0.y), 0.0) * w0.x * w0.y;
    r += textureLod(tex, vec2(p12.x, p0.y), 0.0) * w12.x * w0.y;
    r += textureLod(tex, vec2(p3.x, p0.y), 0.0) * w3.x * w0.y;
    r += textureLod(tex, vec2(p0.x, p12.y), 0.0) * w0.x * w12.y;
    r += textureLod(tex, vec2(p12.x, p12.y), 0.0) * w12.x * w12.y;
    r += textureLod(tex, vec2(p3.x, p12.y), 0.0) * w3.x * w12.y;
    r += textureLod(tex, vec2(p0.x, p3.y), 0.0) * w0.x * w3.y;
    r += textureLod(tex, vec2(p12.x, p3.y), 0.0) * w12.x * w3.y;
    r += textureLod(tex, vec2(p3.x, p3.y), 0.0) * w3.x * w3.y;
    return max(r, vec4(0.0));
}

void main()
{
    vec2 uv = (vTexCoord.xy / vTexCoord.z) * 0.5 + 0.5;
    vec4 color = texFlag != 0 ? catmullRom(sceneImage, uv) : vec4(1.0);
    if (editor != 0)
        color.rgb = pow(color.rgb * brightness, 1.0 / gammaPower);
    fragColor = vec4(color.rgb, 1.0);
}
