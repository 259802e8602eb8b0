// The material functions of the function harness (tests/function_harness.glsl). a.xy is a texture coordinate (in
// metres for the multi-layer forms), a.z the material, a.w the layer; b.x asks for heights. HARNESS_FN (defined by
// the program, one program per function: a program of all of them takes the software rasteriser seconds to
// compile) selects the function and the part of its result; only the selected function is referenced, so a
// program links only the library that defines it.
vec4 evaluate(int f, vec4 a, vec4 b)
{
    vec2 uv = a.xy;
    int m = int(a.z);
    int layer = int(a.w);
    bool heights = b.x != 0.0;
    MaterialSample s;
    MaterialSampleSimple simple;
#if HARNESS_FN == 0
    return getAlbedoChannel(uv, m, layer);
#elif HARNESS_FN == 1
    getMaterialSample(uv, m, layer, s, heights);
    return vec4(s.albedo, s.opacity);
#elif HARNESS_FN == 2
    getMaterialSample(uv, m, layer, s, heights);
    return vec4(s.emission, s.roughness);
#elif HARNESS_FN == 3
    getMaterialSample(uv, m, layer, s, heights);
    return vec4(s.normal, s.height);
#elif HARNESS_FN == 4
    getMaterialSample(uv, m, layer, s, heights);
    return vec4(s.specular, 0.0);
#elif HARNESS_FN == 5
    getMaterialSample(uv, m, layer, simple);
    return vec4(simple.albedo, simple.roughness);
#elif HARNESS_FN == 6
    vec4 albedoOpacity;
    vec3 normal;
    getMaterialSampleLeaf(uv, m, layer, albedoOpacity, normal);
    return albedoOpacity;
#elif HARNESS_FN == 7
    getMultiLayerMaterialSample(uv, m, layer, s, heights);
    return vec4(s.albedo, s.opacity);
#elif HARNESS_FN == 8
    getMultiLayerMaterialSample(uv, m, layer, s, heights);
    return vec4(s.normal, s.height);
#elif HARNESS_FN == 9
    getMultiLayerMaterialSample(uv, m, layer, s, heights);
    return vec4(s.roughness, 0.0, 0.0, 0.0);
#elif HARNESS_FN == 10
    float w1, w2, w3;
    ivec2 v1, v2, v3;
    triangleGrid(uv, w1, w2, w3, v1, v2, v3);
    return vec4(w1, w2, w3, 0.0);
#elif HARNESS_FN == 11
    float w1, w2, w3;
    ivec2 v1, v2, v3;
    triangleGrid(uv, w1, w2, w3, v1, v2, v3);
    return vec4(v1, v2);
#elif HARNESS_FN == 12
    float w1, w2, w3;
    ivec2 v1, v2, v3;
    triangleGrid(uv, w1, w2, w3, v1, v2, v3);
    return vec4(v3, 0.0, 0.0);
#elif HARNESS_FN == 13
    return vec4(stochasticHash(uv), 0.0, 0.0);
#elif HARNESS_FN == 14
    return vec4(getAlbedoLastLod(m, layer), 0.0);
#elif HARNESS_FN == 15
    return vec4(getAlbedoMultiLastLod(m, layer), 0.0);
#elif HARNESS_FN == 16
    return vec4(getEmission(m, uv, layer), 0.0);
#elif HARNESS_FN == 17
    getMultiLayerStochasticMaterialSample(uv, vec2(0.0), vec2(0.0), m, layer, s, heights);
    return vec4(s.albedo, s.height);
#elif HARNESS_FN == 18
    return vec4(getAlbedoMultiStochasticLastLod(m, layer), 0.0);
#endif
    return vec4(-1.0);
}
