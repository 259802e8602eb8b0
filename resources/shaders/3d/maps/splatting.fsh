// Surface splatting of one tile: the raster colour classified into the region's ground materials, the painted
// vector foreground laid over it, water bottoms, autumn colouring and snow. Outputs the tile's colour (alpha the
// grass mask), its normal, its surface mask (water, grass, road, snow) and its surface data (height, glossiness,
// specular).
layout(binding = 21) uniform sampler2D colorMap;       // foreground colour, premultiplied (384 x 384)
layout(binding = 23) uniform sampler2D normalMap;      // foreground normal, xy encoded 0..1
layout(binding = 19) uniform sampler2D surfaceDataMap; // foreground (glossiness, bump, ao, coverage)
layout(binding = 20) uniform sampler2D surfaceMap;     // mask work target (water, field, road)
layout(binding = 24) uniform sampler2D heightMap1;
layout(binding = 30) uniform usampler2D regionMap;
layout(binding = 31) uniform sampler2D rasterMap;
layout(binding = 29) uniform sampler2D snowMap;
layout(binding = 0, rgba8ui) uniform uimage2D materialMap1;

uniform bool usePlainColor;
uniform bool winterMode;
uniform bool autumnMode;
uniform bool hideSplatting;
uniform bool hideForeground;
uniform bool hasForeground;
uniform bool hasNormal;
uniform bool hasBrdfData;
uniform bool hasMask;
uniform bool hasMaterial;
uniform bool hasSnowMask;
uniform int tileLevel;
uniform int rasterParentLevel;
uniform int snowParentLevel;
uniform ivec2 ij0;
uniform float RASTER_BORDER_SIZE = 1.0;

in vec2 texCoord;
in vec2 clipPosition;
in vec2 meterPosition;

layout(location = 0) out vec4 outputColor;
layout(location = 1) out vec2 normalData;
layout(location = 2) out vec4 surfaceData;
layout(location = 3) out vec4 surfaceDataOut;

// splatting.glsl
struct GroundSample
{
    vec3 colour;
    vec3 normal;
    float roughness;
    float height;
    float specular;
    float grass;
};
void splatGround(vec3 base, uint region, vec2 meterUV, vec2 dx, vec2 dy, int groundIndex, float water,
                 bool wantGround, bool wantSnow, out GroundSample g, out vec3 snowColour, out vec3 snowNormal,
                 out float snowHeight);
int regionFieldIndex(uint region);
float blendWithDepth(float h1, float a1, float h2, float a2, float depth);
float blendWithDepth(vec3 t1, float a1, vec3 t2, float a2, float depth);
vec3 blendNormals(vec3 n1, vec3 n2, float f);
float splattingNoise(vec2 p);
// colorSpaces.glsl
float getLuminance(vec3 c);

// uv of a tile inside the ancestor parentLod levels up.
vec2 getParentUV(vec2 uv, int parentLod)
{
    for (int i = 0; i < parentLod; ++i) {
        vec2 bit = vec2(float((ij0.x >> i) & 1), float((ij0.y >> i) & 1));
        uv = (uv + bit) / 2.0;
    }
    return uv;
}

// Catmull-Rom interpolation of a texture from its 4 x 4 texel neighbourhood.
vec4 sampleBicubic(sampler2D t, vec2 uv)
{
    vec2 size = vec2(textureSize(t, 0));
    vec2 p = uv * size - 0.5;
    vec2 i = floor(p);
    vec2 f = p - i;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec4 wx = vec4(w0.x, w1.x, w2.x, w3.x);
    vec4 wy = vec4(w0.y, w1.y, w2.y, w3.y);
    ivec2 last = ivec2(size) - 1;
    vec4 result = vec4(0.0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            ivec2 q = clamp(ivec2(i) + ivec2(x - 1, y - 1), ivec2(0), last);
            result += texelFetch(t, q, 0) * wx[x] * wy[y];
        }
    return result;
}

// A tile image of this tile or an ancestor, inside its border of RASTER_BORDER_SIZE texels.
vec4 sampleTileImage(sampler2D t, vec2 tileUV, int sourceLevel)
{
    int parentLod = max(tileLevel - sourceLevel, 0);
    vec2 uv = getParentUV(tileUV, parentLod);
    float size = float(textureSize(t, 0).x);
    uv = uv * (1.0 - 2.0 * RASTER_BORDER_SIZE / size) + RASTER_BORDER_SIZE / size;
    return parentLod > 0 ? sampleBicubic(t, uv) : texture(t, uv);
}

void main()
{
    ivec2 pixel = ivec2(gl_FragCoord.xy);
    vec2 tileUV = clipPosition * (256.0 / 248.0) * 0.5 + 0.5;
    vec2 dx = dFdx(meterPosition);
    vec2 dy = dFdy(meterPosition);

    // 1. Material flags and water.
    uvec4 material = hasMaterial ? imageLoad(materialMap1, pixel) : uvec4(0u);
    int groundIndex = -1;
    if ((material.r & 128u) != 0u)
        groundIndex = waterAt(material.a).bottomMaterialIndex;
    vec4 mask = hasMask ? texelFetch(surfaceMap, pixel, 0) : vec4(0.0);
    float water = mask.r;
    float road = mask.b;
    bool fieldTexel = (material.r & 16u) != 0u;
    bool forestTexel = (material.r & 2u) != 0u;
    uint region = texelFetch(regionMap, pixel, 0).r;

    // 2. Base colour.
    vec3 base = sampleTileImage(rasterMap, clamp(tileUV, 0.0, 1.0), rasterParentLevel).rgb * 0.6;

    // 3. Foreground.
    vec4 fgColour = vec4(0.0);
    vec3 fgNormal = vec3(0.0, 0.0, 1.0);
    vec4 fgData = vec4(0.0);
    float fgSpecular = 0.04;
    if (!hideForeground && hasForeground) {
        fgColour = texture(colorMap, texCoord);
        if (hasNormal) {
            vec2 xy = texture(normalMap, texCoord).xy * 2.0 - 1.0;
            fgNormal = vec3(xy, sqrt(max(1.0 - dot(xy, xy), 0.0)));
        }
        if (hasBrdfData)
            fgData = texture(surfaceDataMap, texCoord);
        if (fieldTexel) {
            fgColour *= mask.g;
            fgData.y *= mask.g;
            fgSpecular = 0.0;
        }
    }
    float fgMask = fgColour.a;

    // 4. Background, and the snow material taken with the ground's samples.
    bool snowWanted = winterMode && hasSnowMask;
    GroundSample bg;
    vec3 snowColour;
    vec3 snowNormal;
    float snowHeight;
    splatGround(base, region, meterPosition, dx, dy, groundIndex, water, !hideSplatting, snowWanted, bg, snowColour,
                snowNormal, snowHeight);
    if (hideSplatting) {
        bg.colour = base;
        bg.normal = vec3(0.0, 0.0, 1.0);
        bg.roughness = 1.0;
        bg.height = 0.0;
        bg.specular = 0.04;
        bg.grass = 0.0;
    }

    // 5. Grass mask.
    float fieldMask = fieldTexel ? fgMask * fgMask : 0.0;
    float grassMask = min(fieldMask + bg.grass * (1.0 - fgMask), 1.0);

    // 6. Foreground over background.
    vec3 colour = bg.colour;
    vec3 normal = bg.normal;
    float height = bg.height;
    float gloss = 1.0 - bg.roughness;
    float specular = bg.specular;
    float f = fgMask;
    if (f > 0.0) {
        vec3 fg = fgColour.rgb;
        if (fieldTexel) {
            vec3 straight = fg / f;
            f = blendWithDepth(bg.colour, 1.0 - f, straight, f, 0.2);
            fg = straight * f;
            if (hasMaterial && f <= 0.5)
                imageStore(materialMap1, pixel,
                           uvec4(material.r, material.g, uint(regionFieldIndex(region)) & 255u, material.a));
        }
        normal = blendNormals(bg.normal, fgNormal, f);
        colour = bg.colour * (1.0 - f) + fg;
        height = bg.height * (1.0 - f) + fgData.y;
        gloss = gloss * (1.0 - f) + fgData.x;
        specular = specular * (1.0 - f) + fgSpecular * f;
    }
    if (forestTexel)
        height = bg.height;

    // 7. Autumn.
    if (autumnMode && grassMask > 0.0) {
        float a = pow(getLuminance(colour) * grassMask, 0.7);
        colour = mix(colour, vec3(sqrt(colour.r), pow(colour.g, 1.5), colour.b * colour.b), a);
    }

    // 8. Snow.
    float snowFactor = 0.0;
    if (snowWanted) {
        float s = sampleTileImage(snowMap, clamp(tileUV, 0.0, 1.0), snowParentLevel).r / 0.6;
        s = mix(s * splattingNoise(meterPosition / 10000.0), s, clamp(s, 0.0, 1.0));
        snowFactor = blendWithDepth(height, 1.0 - 0.7 * s, snowHeight, 0.7 * s, 0.19);
        colour = mix(colour, snowColour, snowFactor);
        normal = blendNormals(normal, snowNormal, snowFactor);
    }

    outputColor = vec4(clamp(colour, 0.0, 1.0), grassMask);
    normalData = clamp(normal.xy * 0.5 + 0.5, 0.0, 1.0);
    surfaceData = vec4(water, grassMask, road, snowFactor);
    surfaceDataOut = vec4(height, gloss, specular, 0.0);
}
