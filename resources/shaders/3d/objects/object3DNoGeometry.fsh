// Object surfaces of the "simple" draws: no opacity handling (nothing is discarded), alpha = the node's fade;
// material id 101.

in VertexData
{
    vec3 position;
    vec3 normal;
    vec2 uv;
    flat vec3 lightColour;
    flat int candidate;
    flat int material;
    flat float fade;
}
fs_in;

void main()
{
    int m = fs_in.material;
    int lightNode = candidates[fs_in.candidate].lightNodeIndex;
    vec3 emission = vec3(0.0);
    if (lightNode >= 0)
        emission = fs_in.lightColour * globalSettings.artificialLightIntensityFactor;
    else if (lightNode == -1)
        emission = unpackUnorm4x8(materialAt(m).emissionColor).rgb * materialAt(m).emissionIntensity
                   * globalSettings.artificialLightIntensityFactor;
    MaterialSampleSimple s;
    getMaterialSample(fs_in.uv, m, s, emission);
    vec3 n = applyNormalMap(normalize(fs_in.normal), fs_in.position, fs_in.uv, s.normal);
    writeObjectSurface(emission, fs_in.fade, n, fs_in.position, s.albedo, s.specular, s.roughness, 101u, vec2(0.0));
}
