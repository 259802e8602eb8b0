// The river's water level across its area: only texels of this river's body, weighted by the water coverage.
in RiverFragment
{
    float height;
    flat int record;
}
fIn;
layout(binding = 2) uniform sampler2D maskMap;
layout(binding = 3) uniform usampler2D materialMap;
layout(location = 3) out vec2 waterHeight;

void main()
{
    SettingsBlock s = settings[fIn.record];
    ivec2 p = ivec2(gl_FragCoord.xy);
    if (texelFetch(materialMap, p, 0).a != (uint(s.waterIndex) & 255u) || s.heightBufferStartIndex == -1)
        discard;
    float coverage = texelFetch(maskMap, p, 0).r;
    waterHeight = vec2(coverage * fIn.height, coverage);
}
