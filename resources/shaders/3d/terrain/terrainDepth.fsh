// The terrain's depth program (wireframe overlay): marks the fragment and keeps its camera-space depth.
layout(early_fragment_tests) in;

in TerrainVertex
{
    vec3 cameraPosition;
    float lodLevel;
    vec2 tileCoord;
    vec2 parentCoord;
    vec3 dpdu;
    vec3 dpdv;
    vec3 dpdw;
    flat ivec2 ij0;
    flat int rasterParentLod;
    flat uint visibilityFlag;
    flat int rasterParent;
    flat ivec2 lodLayers;
    flat mat3 tileRotation;
}
inVertex;

layout(location = 0) out vec4 marker;
layout(location = 1) out uvec4 depthBits;

void main()
{
    marker = vec4(100.0);
    depthBits = uvec4(floatBitsToUint(inVertex.cameraPosition.z), 0u, 0u, 0u);
}
