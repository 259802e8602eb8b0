// Forest outside the vector forests: the region's forest type wherever the forest mask image has forest, except on
// texels the vector forests, fields and roads already flag. The texel's tests are gathered into one condition
// before the single discard: with a discard before the canopy call llvmpipe's shader compiler (LLVM 15) crashed.
in ForestRegionFragment
{
    vec2 metres;
    flat vec2 east;
}
fIn;
uniform int hasMaterial;
uniform vec2 renderTargetSize;
layout(binding = 24) uniform usampler2D materialMap; // material work target (256)
layout(binding = 30) uniform usampler2D regionMap;   // region target (256)
layout(location = 0) out vec4 colourOut;
layout(location = 1) out vec4 normalOut;
layout(location = 2) out vec4 surfaceDataOut;

void main()
{
    vec2 targetUV = gl_FragCoord.xy / renderTargetSize;
    ivec2 size = textureSize(regionMap, 0);
    ivec2 texel = clamp(ivec2(targetUV * vec2(size)), ivec2(0), size - 1);
    int region = int(texelFetch(regionMap, texel, 0).r);
    int type = region < regions.length() ? regions[region].forestIndex : -1;
    uint flags = hasMaterial != 0 ? texelFetch(materialMap, texel, 0).r : 0u;
    vec4 colour = vec4(0.0);
    vec3 normal = vec3(0.0, 0.0, 1.0);
    bool drawn = (flags & (2u | 4u | 16u)) == 0u && forestCanopy(type, fIn.metres, fIn.east, false, colour, normal);
    float density = drawn ? forestDensity(tileUVOfTarget(targetUV)) : 0.0;
    if (colour.a * density < 1.0 / 255.0)
        discard;
    colourOut = colour * density * waterFactor(targetUV);
    normal.z = sqrt(max(1.0 - dot(normal.xy, normal.xy), 0.0));
    normalOut = vec4(normal.xy, 0.0, normal.z);
    surfaceDataOut = vec4(0.0);
}
