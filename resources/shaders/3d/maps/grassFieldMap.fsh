// A field's crop painted into the foreground: the field's material (the grass of region 0 when it has none)
// sampled stochastically in metres, cut by the red of its mask material and kept off water.
in GrassFieldFragment
{
    vec2 metres;
    flat int field;
}
fIn;
uniform bool usePlainColor;
uniform vec2 renderTargetSize;
layout(location = 11) uniform int affectWaterMask;
layout(binding = 10) uniform sampler2D maskMap; // mask work target: red water coverage
struct ResourceRegionBlock
{
    int splattingMaterials[8];
    int roadMarkingMaterials[4];
    int forestIndex;
    int fieldIndex;
    int padding0;
    int padding1;
};
layout(std430, binding = 9) readonly buffer ResourceRegionBuffer
{
    ResourceRegionBlock regions[];
};
layout(location = 0) out vec4 colourOut;
layout(location = 1) out vec4 normalOut;
layout(location = 2) out vec4 surfaceDataOut;

void main()
{
    if (fIn.field < 0)
        discard;
    int m = fieldMaterial(fIn.field, 0);
    if (m < 0 && regions.length() > 0)
        m = regions[0].splattingMaterials[4];
    if (m < 0 || m >= MAX_MATERIAL_COUNT)
        discard;
    float alpha = 1.0;
    int mask = fieldMaterial(fIn.field, 1);
    if (mask >= 0) {
        MaterialSample ms;
        getMultiLayerMaterialSample(fIn.metres, mask, 0, ms);
        alpha = ms.albedo.r;
    }
    if (alpha <= 0.0)
        discard;
    if (affectWaterMask != 0)
        alpha *= 1.0 - clamp(2.0 * texture(maskMap, gl_FragCoord.xy / renderTargetSize).r, 0.0, 1.0);
    vec3 albedo;
    vec3 normal = vec3(0.0, 0.0, 1.0);
    float height = 0.0;
    if (usePlainColor) {
        albedo = getAlbedoMultiStochasticLastLod(m, 0);
    } else {
        MaterialSample s;
        vec2 uv = fIn.metres;
        getMultiLayerStochasticMaterialSample(uv, dFdx(uv), dFdy(uv), m, 0, s, true);
        albedo = s.albedo;
        normal = s.normal;
        height = s.height;
    }
    colourOut = vec4(albedo * alpha, alpha);
    normalOut = vec4(normal.xy, 0.0, normal.z);
    surfaceDataOut = vec4(0.0, height * alpha, 0.0, 1.0);
}
