// Near-tree trunks (TREE_TRUNK) and leaves (treeBranch.fsh) into the G-buffer: the material with its normal through
// a cotangent frame, self shadow and ambient occlusion from the tree's imposter depths, the winter snow, the motion
// of the previous frame in pixels.
layout(location = 0) out vec4 outEmission;
layout(location = 1) out uvec4 outSurface;
layout(location = 3) out vec2 outVelocity;

in TreeFragment
{
    vec3 treePosition;
    vec3 viewNormal;
    vec2 texCoord;
    float viewDepth;
    vec4 clipNow;
    vec4 clipPrev;
    flat ivec4 material;
}
fIn;

layout(std140, binding = 11) uniform ImposterModelViewBlock
{
    mat4 imposterViews[145];
};

uniform bool winterMode = false;
uniform bool autumnMode = false;
uniform vec2 resolution = vec2(1.0);
uniform float selfShadowSigma = 1.0;
uniform float ambientSigma = 0.5;

vec3 linearToSRGB(vec3 c);
uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface);
vec4 bindlessTexture2DArrayLod(uvec2 h, vec3 c, float lod);
vec2 bindlessTextureQueryLod2DArray(uvec2 h, vec2 uv);
bool bindlessValid(uvec2 h);

mat3 cotangentFrame(vec3 n, vec3 p, vec2 uv)
{
    vec3 dp1 = dFdx(p);
    vec3 dp2 = dFdy(p);
    vec2 duv1 = dFdx(uv);
    vec2 duv2 = dFdy(uv);
    vec3 dp2perp = cross(dp2, n);
    vec3 dp1perp = cross(n, dp1);
    vec3 T = dp2perp * duv1.x + dp1perp * duv2.x;
    vec3 B = dp2perp * duv1.y + dp1perp * duv2.y;
    float invmax = inversesqrt(max(max(dot(T, T), dot(B, B)), 1e-20));
    return mat3(T * invmax, B * invmax, n);
}

// Transmission from a point of the tree frame towards the eye of an imposter view.
float viewTransmission(uvec2 depthFront, int view, vec3 p, float R, float V, float sigma)
{
    if (!bindlessValid(depthFront))
        return 1.0;
    vec3 q = mat3(imposterViews[view]) * (p - vec3(0.0, 0.0, V));
    vec2 uv = q.xy / R * 0.5 + 0.5;
    vec2 d = bindlessTexture2DArrayLod(depthFront, vec3(uv, float(view)), 0.0).rg;
    if (d.g < 0.5)
        return 1.0;
    return exp(-sigma * max((2.0 * d.r / d.g - 1.0) * R - q.z, 0.0));
}

// The hemi-octahedral view nearest to a direction of the tree frame.
int nearestView(vec3 d)
{
    d.z = max(d.z, 0.0);
    vec2 o = d.xy / max(abs(d.x) + abs(d.y) + d.z, 1e-6) * 8.0;
    ivec2 c = ivec2(round(o));
    if (abs(c.x) + abs(c.y) > 8)
        c = ivec2(round(o * 8.0 / (abs(o.x) + abs(o.y))));
    if (abs(c.x) + abs(c.y) > 8)
        c.x -= c.x > 0 ? 1 : -1;
    int offsets[17] = int[17](0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 96, 109, 120, 129, 136, 141, 144);
    return offsets[c.y + 8] + c.x + (8 - abs(c.y));
}

void shadeTree(vec3 albedo, vec3 tangentNormal, vec4 surface)
{
    vec3 n = normalize(fIn.viewNormal);
    if (!gl_FrontFacing)
        n = -n;
    n = normalize(cotangentFrame(n, fIn.treePosition, fIn.texCoord) * tangentNormal);

    // Self shadow and ambient occlusion from the tree's imposter.
    TreePointBlock tree = nearTrees[fIn.material.w];
    TreeResourceBlock res = treeResources[min(tree.texIndex_randomIndex & 0xFFFFu, 255u)];
    TreeImposterMaterialBlock m = imposterMaterials[min(res.imposterMaterialIndex, 767u)];
    float R = max(res.boundingSphereRadius, 0.01), V = res.vertRadius;
    mat3 toTree = inverse(mat3(tree.modelView));
    int lightView = nearestView(normalize(toTree * camera.sunDirection.xyz));
    float shadow = viewTransmission(m.imposterDepthFront, lightView, fIn.treePosition, R, V, selfShadowSigma);
    float ambient = viewTransmission(m.imposterDepthFront, TOP_IMPOSTER_VIEW, fIn.treePosition, R, V, ambientSigma);
    albedo *= (0.5 + 0.5 * shadow) * (0.6 + 0.4 * ambient);

    float snow = uintBitsToFloat(uint(fIn.material.y));
    if (winterMode) {
        float up = max(normalize(toTree * n).z, 0.0);
        albedo = mix(albedo, vec3(0.5), clamp(snow * up, 0.0, 1.0));
    }
    vec2 now = fIn.clipNow.xy / max(fIn.clipNow.w, 1e-30);
    vec2 prev = fIn.clipPrev.xy / max(fIn.clipPrev.w, 1e-30);
    vec2 gradient = vec2(dFdxCoarse(fIn.viewDepth), dFdyCoarse(fIn.viewDepth));
    outEmission = vec4(0.0, 0.0, 0.0, 1.0);
    outSurface = packGBuffer(n, gradient, linearToSRGB(clamp(albedo, 0.0, 1.0)), 2u, surface);
    outVelocity = (now - prev) * 0.5 * resolution;
}

#ifdef TREE_TRUNK
void main()
{
    MaterialSample s;
    getMaterialSample(fIn.texCoord, fIn.material.x, 0, s);
    shadeTree(s.albedo, s.normal, vec4(s.specular, 1.0 - s.roughness));
}
#endif
