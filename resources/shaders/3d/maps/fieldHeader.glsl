// The records of the field passes: the field settings (storage 10, by draw index) and the field material records
// of the forest renderer (storage 30, by field index; 65535 = none).
#ifndef FIELD_HEADER_GLSL
#define FIELD_HEADER_GLSL
struct FieldDataBlock
{
    float blendZoneRelativeSize;
    float fieldSize;
    int randomIndex;
    int fieldIndex;
    vec2 corners[4];
};
layout(std430, binding = 10) readonly buffer FieldSettings
{
    FieldDataBlock fields[];
};
struct FieldMaterialBlock
{
    int fieldMaterialIndex;
    int maskMaterialIndex;
};
layout(std430, binding = 30) readonly buffer FieldMaterials
{
    FieldMaterialBlock fieldMaterials[];
};
const int NO_FIELD_MATERIAL = 65535;

// The field's material of the kind (0 the field's own, 1 its mask), or -1 when it has none.
int fieldMaterial(int field, int kind)
{
    if (field < 0 || field >= fieldMaterials.length())
        return -1;
    int m = kind == 0 ? fieldMaterials[field].fieldMaterialIndex : fieldMaterials[field].maskMaterialIndex;
    return m == NO_FIELD_MATERIAL || m < 0 || m >= 512 ? -1 : m;
}
#endif
