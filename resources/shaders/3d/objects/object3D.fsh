// Object surfaces of the "complex" draws into the G-buffer: opacity (map or albedo alpha, sharpened where the albedo
// map is magnified), emission from the linked light or the material, normal maps; material id 100.

in VertexData
{
    vec3 position;
    vec3 normal;
    vec2 uv;
    vec2 velocity;
    flat vec3 lightColour;
    flat int candidate;
    flat int material;
    flat float fade;
    flat float determinant;
}
fs_in;

void main()
{
    int m = fs_in.material;
    uint flags = materialAt(m).flags;
    MaterialSample s;
    getMaterialSample(fs_in.uv, m, 0, s);

    float opacity = s.opacity;
    float rawOpacity = opacity;
    vec3 albedo = s.albedo;
    if ((flags & OPACITY_MAP_FLAG) == 0u && (flags & ALPHA_AS_OPACITY_FLAG) != 0u && (flags & ALBEDO_MAP_FLAG) != 0u) {
        float lod = bindlessTextureQueryLod2DArray(materialAt(m).albedoMap, fs_in.uv).y;
        if (lod < 0.0) {
            float f = exp2(lod);
            opacity = smoothstep(0.5 - f * 0.5, 0.5 + f * 0.5, rawOpacity);
        }
        albedo /= max(rawOpacity, 1e-3); // un-premultiplied
    }
    if (opacity * fs_in.fade < 0.1)
        discard;

    int lightNode = candidates[fs_in.candidate].lightNodeIndex;
    vec3 emission = vec3(0.0);
    if (lightNode >= 0) {
        emission = fs_in.lightColour * globalSettings.artificialLightIntensityFactor;
        if ((flags & EMISSION_MAP_FLAG) != 0u)
            emission *= bindlessTexture2DArray(materialAt(m).emissionMap, vec3(fs_in.uv, 0.0)).rgb;
    } else if (lightNode == -1) {
        emission = s.emission;
    }

    vec3 n = normalize(fs_in.normal);
    if ((flags & NORMAL_MAP_FLAG) != 0u)
        n = applyNormalMap(n, fs_in.position, fs_in.uv, s.normal);
    writeObjectSurface(emission, opacity * fs_in.fade, n, fs_in.position, albedo, s.specular, s.roughness, 100u,
                       fs_in.velocity);
}
