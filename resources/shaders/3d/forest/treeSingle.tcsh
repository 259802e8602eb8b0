// Imposter capture: tessellation levels and placement of one record, read once per patch. Trunks (drawKind 1) are
// cylinders of radial x linear segments, leaves (drawKind 0) a uniform grid.
layout(vertices = 1) out;

flat in int vRecord[];
patch out vec3 tOrigin;   // base of the record in the tree's frame
patch out mat3 tRotation; // global rotation of the record
patch out vec4 tShape;    // trunks: length, r0, r1, texture scale; leaves: length, shift, law
patch out mat2 tLeafRotation;
patch out uvec2 tDisplacement; // a trunk's 1-D displacement texture (0: straight)

uniform int drawKind;
uniform float tessFactorTrunk = 1.0;
uniform float tessFactorLeaf = 1.0;

void main()
{
    int r = vRecord[0];
    if (drawKind == 1) {
        tOrigin = trunkOrigin(r);
        tRotation = mat3(trunks[r].rotationMatrixGlobal);
        tShape = vec4(trunks[r].length, trunks[r].r0, trunks[r].r1, max(trunks[r].albedoMeterSize, 0.01));
        tLeafRotation = mat2(1.0);
        tDisplacement = trunks[r].displacementMap;
        float radial = clamp(float(trunks[r].tessLevelRadial) * tessFactorTrunk, 3.0, 64.0);
        float linear = clamp(float(trunks[r].tessLevelLinear) * tessFactorTrunk, 1.0, 64.0);
        gl_TessLevelOuter[0] = linear;
        gl_TessLevelOuter[1] = radial;
        gl_TessLevelOuter[2] = linear;
        gl_TessLevelOuter[3] = radial;
        gl_TessLevelInner[0] = radial;
        gl_TessLevelInner[1] = linear;
    } else {
        int parent = leaves[r].parentIndex;
        tOrigin = parent >= 0 ? pointOnTrunk(parent, leaves[r].coordInParent01) : vec3(0.0);
        tRotation = mat3(leaves[r].rotationMatrixGlobal);
        tShape = vec4(leaves[r].length, leaves[r].shift, float(leaves[r].lawIndex), 0.0);
        tLeafRotation = leaves[r].rotMat;
        tDisplacement = uvec2(0u);
        float level = clamp(float(leaves[r].tessLevel) * tessFactorLeaf, 2.0, 8.0);
        gl_TessLevelOuter[0] = level;
        gl_TessLevelOuter[1] = level;
        gl_TessLevelOuter[2] = level;
        gl_TessLevelOuter[3] = level;
        gl_TessLevelInner[0] = level;
        gl_TessLevelInner[1] = level;
    }
}
