// Imposters into the G-buffer: the pixel is mapped onto the plane of each view in use; colour, normal and front
// depth are blended by the views' weights; the blended depth gives the point in the tree frame, written as fragment
// depth in proportion to the triple factor. Self shadow comes from the best light view's depth, ambient occlusion
// from the top view's. Point sprites (POINT_SPRITE) use one view, keep the point's depth, raise the alpha of far
// imposters and write their fade as alpha (drawn with alpha-to-coverage).
layout(location = 0) out vec4 outEmission;
layout(location = 1) out uvec4 outSurface;
layout(location = 3) out vec2 outVelocity;

flat in mat3 vScreenMap[3];
flat in ivec3 vViews;
flat in vec3 vWeights;
flat in mat4 vModelView;
flat in vec4 vPacked;
flat in uint vIndexWord;
flat in vec3 vShape;

uniform bool winterMode = false;
uniform vec2 resolution = vec2(1.0);
uniform float selfShadowSigma = 1.0;
uniform float ambientSigma = 0.5;

vec3 linearToSRGB(vec3 c);
uvec4 packGBuffer(vec3 normal, vec2 depthGradientMeters, vec3 albedoSRGB, uint materialId, vec4 surface);

// Transmission towards a view's eye from a point of the tree frame: exp(-sigma x the thickness in front of it).
float viewTransmission(uvec2 depthFront, int view, vec3 p, float R, float V, float sigma)
{
    vec3 q = mat3(imposterViews[view]) * (p - vec3(0.0, 0.0, V));
    vec2 uv = q.xy / R * 0.5 + 0.5;
    vec2 d = bindlessTexture2DArrayLod(depthFront, vec3(uv, float(view)), 0.0).rg;
    if (d.g < 0.5)
        return 1.0;
    float front = (2.0 * d.r / d.g - 1.0) * R; // the pair holds depth times coverage, and coverage
    return exp(-sigma * max(front - q.z, 0.0));
}

void main()
{
    vec2 ndc = gl_FragCoord.xy / resolution * 2.0 - 1.0;
    TreeImposterMaterialBlock m = imposterMaterials[vIndexWord & 0xFFFFu];
    float R = vShape.x, V = vShape.y, lod = vShape.z;
    vec4 colour = vec4(0.0);
    vec3 normal = vec3(0.0);
    vec3 position = vec3(0.0);
    float positionWeight = 0.0;
    for (int k = 0; k < 3; ++k) {
        float w = vWeights[k];
        if (w <= 0.0)
            continue;
        vec3 st = vScreenMap[k] * vec3(ndc, 1.0);
        st.xy /= st.z;
        vec2 uv = st.xy * 0.5 + 0.5;
        if (st.z <= 0.0 || any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))))
            continue;
        vec3 c = vec3(uv, float(vViews[k]));
        vec4 texel = bindlessTexture2DArray(m.imposterColor, c);
        vec3 n = bindlessTexture2DArray(m.imposterNormal, c).xyz;
        vec2 depth = bindlessTexture2DArray(m.imposterDepthFront, c).rg;
        colour += w * texel;
        normal += w * texel.a * n;
        if (depth.g > 0.0) {
            vec3 eye = vec3(st.xy * R, (2.0 * depth.r / depth.g - 1.0) * R);
            position += w * depth.g * (transpose(mat3(imposterViews[vViews[k]])) * eye + vec3(0.0, 0.0, V));
            positionWeight += w * depth.g;
        }
    }
    float alpha = colour.a;
#ifdef POINT_SPRITE
    alpha *= 1.0 + 0.2 * max(0.0, lod);
#endif
    if (alpha < 0.5 || positionWeight <= 0.0)
        discard;
    vec3 albedo = colour.rgb / max(colour.a, 1e-3);
    vec3 p = position / positionWeight;
    vec3 nTree = dot(normal, normal) > 1e-8 ? normalize(normal) : vec3(0.0, 0.0, 1.0);

    int season = int(vIndexWord >> 24u);
    int lightView = int((vIndexWord >> 16u) & 0xFFu);
    float shadow = viewTransmission(m.imposterDepthFront, lightView, p, R, V, selfShadowSigma);
    float ambient = viewTransmission(m.imposterDepthFront, TOP_IMPOSTER_VIEW, p, R, V, ambientSigma);
    albedo *= (0.5 + 0.5 * shadow) * (0.6 + 0.4 * ambient);
    if (season != SEASON_WINTER)
        albedo *= mix(0.85, 1.1, vPacked.z);
    if (winterMode)
        albedo = mix(albedo, vec3(0.5), clamp(vPacked.y * max(nTree.z, 0.0), 0.0, 1.0));

    vec4 pc = vModelView * vec4(p, 1.0);
#ifdef POINT_SPRITE
    float outAlpha = vPacked.x;
#else
    float outAlpha = 1.0;
    float depth = camera.nearPlane / max(-pc.z, 1e-30);
    gl_FragDepth = mix(gl_FragCoord.z, depth, vPacked.w);
#endif
    float viewDepth = -pc.z * camera.unitsToMeters;
    vec2 gradient = vec2(dFdxCoarse(viewDepth), dFdyCoarse(viewDepth));
    vec3 n = normalize(mat3(vModelView) * nTree);
    outEmission = vec4(0.0, 0.0, 0.0, outAlpha);
    outSurface = packGBuffer(n, gradient, linearToSRGB(clamp(albedo, 0.0, 1.0)), 2u, vec4(vec3(0.04), 0.1));
    outVelocity = vec2(0.0);
}
