// Bloom upsample: a 3 x 3 tent ((4 centre + 2 x edges + corners) / 16) of the smaller level, added (ONE, ONE) into
// the larger one. Nothing while the frame's bloom factor is 0.
in vec2 fullScreenUV;
layout(location = 0) out vec4 outColor;

layout(binding = 0) uniform sampler2D source;
// The frame's pre-exposure block (as deferred_header.glsl declares it): only the bloom factor is read.
layout(std140, binding = 3) uniform PreexposeBlock
{
    float preexposition;
    float mainLightIntensity;
    float moonFlag;
    float bloomFactor;
};
uniform vec4 resolution; // target w, h, 1 / w, 1 / h
uniform int level;       // level read (the renderer makes it the sampler's base level)

void main()
{
    if (bloomFactor <= 0.0)
        discard;
    float lod = 0.0;
    vec2 t = 1.0 / vec2(textureSize(source, 0));
    vec2 uv = gl_FragCoord.xy * resolution.zw;
    vec3 c = 4.0 * textureLod(source, uv, lod).rgb;
    c += 2.0 * (textureLod(source, uv + vec2(t.x, 0.0), lod).rgb + textureLod(source, uv - vec2(t.x, 0.0), lod).rgb +
                textureLod(source, uv + vec2(0.0, t.y), lod).rgb + textureLod(source, uv - vec2(0.0, t.y), lod).rgb);
    c += textureLod(source, uv + t, lod).rgb + textureLod(source, uv - t, lod).rgb +
         textureLod(source, uv + vec2(t.x, -t.y), lod).rgb + textureLod(source, uv + vec2(-t.x, t.y), lod).rgb;
    outColor = vec4(c / 16.0, 1.0);
}
