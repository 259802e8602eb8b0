// Placement of tree records along their parents (declared in ":/plantHeader.glsl"); needs ":/gl/bindless.glsl" in
// front of it.
vec3 trunkDisplacement(int t, float coord)
{
    uvec2 h = trunks[t].displacementMap;
    if (!bindlessValid(h))
        return vec3(0.0);
    return mat3(trunks[t].rotationMatrixGlobal) * bindlessTexture1DLod(h, clamp(coord, 0.0, 1.0), 0.0).xyz;
}

vec3 trunkOrigin(int t)
{
    vec3 p = vec3(0.0);
    int parent = trunks[t].parentIndex;
    float coord = trunks[t].coordInParent01;
    for (int k = 0; k < MAX_PARENT_WALK && parent >= 0; ++k) {
        p += mat3(trunks[parent].rotationMatrixGlobal) * vec3(0.0, 0.0, coord * trunks[parent].length)
             + trunkDisplacement(parent, coord);
        coord = trunks[parent].coordInParent01;
        parent = trunks[parent].parentIndex;
    }
    return p;
}

vec3 pointOnTrunk(int t, float coord)
{
    return trunkOrigin(t) + mat3(trunks[t].rotationMatrixGlobal) * vec3(0.0, 0.0, coord * trunks[t].length)
           + trunkDisplacement(t, coord);
}
