// Imposter capture: material colour and model-space normal of trunks and leaves, the depth pair, and the covered
// box of the view (atomic min/max of the window position, as float bits, in record `layer`).
in vec3 modelPosition;
in vec3 modelNormal;
in vec2 texCoord;
in float depth01;

layout(location = 0) out vec4 outNormal;
layout(location = 1) out vec4 outColour;
layout(location = 2) out vec4 outDepth;

layout(std430, binding = 28) coherent buffer CaptureBoxes
{
    uint boxes[]; // 4 words per view: min u, max u, min v, max v
};

uniform int drawKind;
uniform int layer;
uniform vec2 resolution;
uniform int trunkIndex;
uniform int branchIndex;
uniform bool autumnMode;

// Tangent frame from screen derivatives of position and texture coordinates.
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

void main()
{
    vec3 n = normalize(modelNormal);
    if (!gl_FrontFacing && drawKind == 0)
        n = -n;
    vec3 albedo;
    vec3 tangentNormal;
    if (drawKind == 0) {
        MaterialSample s;
        getMaterialSampleBias(texCoord, branchIndex, 0, s, -2.0);
        float lod = 0.0;
        if (materialAt(branchIndex).albedoMap != uvec2(0u))
            lod = bindlessTextureQueryLod2DArray(materialAt(branchIndex).albedoMap, texCoord).y;
        float alpha = s.opacity * (1.0 + 0.25 * max(0.0, lod - 2.0));
        if (alpha < 0.5)
            discard;
        albedo = s.albedo / max(s.opacity, 1e-3);
        if (autumnMode) {
            float l = dot(albedo, vec3(0.2126, 0.7152, 0.0722));
            albedo = mix(albedo, vec3(1.6, 0.75, 0.15) * l, 0.8);
        }
        tangentNormal = s.normal;
    } else {
        MaterialSample s;
        getMaterialSample(texCoord, trunkIndex, 0, s);
        albedo = s.albedo;
        tangentNormal = s.normal;
    }
    n = normalize(cotangentFrame(n, modelPosition, texCoord) * tangentNormal);
    outNormal = vec4(n, 1.0);
    outColour = vec4(clamp(albedo, 0.0, 1.0), 1.0);
    outDepth = vec4(1.0 - gl_FragCoord.z, 1.0, 0.0, 0.0);

    // Non-negative floats order as their bits. The box settles after a few fragments: an atomic only where the
    // fragment would widen it (atomics on one address are slow on software rasterisers).
    uvec2 w = floatBitsToUint(gl_FragCoord.xy / resolution);
    uint base = uint(layer) * 4u;
    if (w.x < boxes[base + 0u])
        atomicMin(boxes[base + 0u], w.x);
    if (w.x > boxes[base + 1u])
        atomicMax(boxes[base + 1u], w.x);
    if (w.y < boxes[base + 2u])
        atomicMin(boxes[base + 2u], w.y);
    if (w.y > boxes[base + 3u])
        atomicMax(boxes[base + 3u], w.y);
}
