// Shadow casters: cut-outs below half opacity are discarded; the cascade fade goes to alpha.

in ShadowFragment
{
    vec2 uv;
    flat float fade;
    flat int material;
}
fs_in;

layout(location = 0) out vec4 outColor;

vec4 bindlessTexture2DArray(uvec2 h, vec3 c);

void main()
{
    int m = fs_in.material;
    uint flags = materialAt(m).flags;
    float opacity = 1.0;
    if ((flags & OPACITY_MAP_FLAG) != 0u)
        opacity = bindlessTexture2DArray(materialAt(m).opacityMap, vec3(fs_in.uv, 0.0)).r;
    else if ((flags & (ALPHA_AS_OPACITY_FLAG | ALBEDO_MAP_FLAG)) == (ALPHA_AS_OPACITY_FLAG | ALBEDO_MAP_FLAG))
        opacity = bindlessTexture2DArray(materialAt(m).albedoMap, vec3(fs_in.uv, 0.0)).a;
    if (opacity < 0.5)
        discard;
    outColor = vec4(0.0, 0.0, 0.0, fs_in.fade);
}
