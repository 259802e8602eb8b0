// Canopy atlas: the top imposter view of the plant's resource, turned by the plant's angle; the highest canopy
// point wins (depth test GREATER on depth / coverage).
flat in int gPositionIndex;
in vec2 gQuad;

layout(location = 0) out vec4 outColour;
layout(location = 2) out vec4 outNormal;

uniform int treeIndex;
uniform int perm[256];

const float PI = 3.14159265358979;

void main()
{
    float angle = 2.0 * PI * float(perm[gPositionIndex % 256]) / (64.0 * 13.0);
    float cs = cos(angle);
    float sn = sin(angle);
    vec2 q = gQuad - 0.5;
    vec2 uv = vec2(cs * q.x - sn * q.y, sn * q.x + cs * q.y) + 0.5;
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0))))
        discard;
    uint material = treeResources[treeIndex].imposterMaterialIndex;
    TreeImposterMaterialBlock m = imposterMaterials[material];
    vec3 coord = vec3(uv, float(TOP_IMPOSTER_VIEW));
    vec4 colour = bindlessTexture2DArrayBias(m.imposterColor, coord, -2.0);
    vec2 depthPair = bindlessTexture2DArray(m.imposterDepthFront, coord).rg;
    vec3 normal = bindlessTexture2DArrayBias(m.imposterNormal, coord, -2.0).xyz;
    float lod = bindlessTextureQueryLod2DArray(m.imposterColor, uv).y;
    float alpha = colour.a * (1.0 + 0.2 * max(0.0, lod - 2.0));
    if (alpha < 0.5 || depthPair.y <= 0.0)
        discard;
    outColour = vec4(clamp(colour.rgb / alpha, 0.0, 1.0), alpha);
    // The canopy normal: the unit model-space normal turned back by the plant's angle; z is implied.
    vec3 n = dot(normal, normal) > 0.0 ? normalize(normal) : vec3(0.0, 0.0, 1.0);
    outNormal = vec4(cs * n.x + sn * n.y, -sn * n.x + cs * n.y, 0.0, 1.0);
    gl_FragDepth = clamp(depthPair.x / depthPair.y, 0.0, 1.0);
}
