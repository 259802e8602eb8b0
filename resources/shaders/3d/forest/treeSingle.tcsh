// Imposter capture: tessellation levels of one record. Trunks (drawKind 1) are cylinders of radial x linear
// segments, leaves (drawKind 0) a uniform grid.
layout(vertices = 1) out;

flat in int vRecord[];
patch out int tRecord;

uniform int drawKind;
uniform float tessFactorTrunk = 1.0;
uniform float tessFactorLeaf = 1.0;

void main()
{
    int r = vRecord[0];
    tRecord = r;
    if (drawKind == 1) {
        float radial = clamp(float(trunks[r].tessLevelRadial) * tessFactorTrunk, 3.0, 64.0);
        float linear = clamp(float(trunks[r].tessLevelLinear) * tessFactorTrunk, 1.0, 64.0);
        gl_TessLevelOuter[0] = linear;
        gl_TessLevelOuter[1] = radial;
        gl_TessLevelOuter[2] = linear;
        gl_TessLevelOuter[3] = radial;
        gl_TessLevelInner[0] = radial;
        gl_TessLevelInner[1] = linear;
    } else {
        float level = clamp(float(leaves[r].tessLevel) * tessFactorLeaf, 2.0, 8.0);
        gl_TessLevelOuter[0] = level;
        gl_TessLevelOuter[1] = level;
        gl_TessLevelOuter[2] = level;
        gl_TessLevelOuter[3] = level;
        gl_TessLevelInner[0] = level;
        gl_TessLevelInner[1] = level;
    }
}
