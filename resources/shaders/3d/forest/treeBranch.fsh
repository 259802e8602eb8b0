// Near-tree leaves: the branch material (the season's) read with bias -2, alpha = opacity x (1 + 0.25 max(0, lod - 2))
// tested at 0.5, the albedo freed of the opacity; the rest as for trunks (treeTrunk.fsh in front of this text).
void main()
{
    MaterialSample s;
    int m = fIn.material.x;
    getMaterialSampleBias(fIn.texCoord, m, 0, s, -2.0);
    float lod = 0.0;
    if (bindlessValid(materialAt(m).albedoMap))
        lod = bindlessTextureQueryLod2DArray(materialAt(m).albedoMap, fIn.texCoord).y;
    float alpha = s.opacity * (1.0 + 0.25 * max(0.0, lod - 2.0));
    if (alpha < 0.5)
        discard;
    shadeTree(s.albedo / max(s.opacity, 1e-3), s.normal, vec4(s.specular, 1.0 - s.roughness));
}
