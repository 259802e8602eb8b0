// The flat forest canopy painted into the tile's foreground: the forest type's canopy atlas tiled across the
// terrain by the mosaic (one of 16 variants per cell of 76.35149 m), its density from the forest mask image (a
// byte of 100 or more is full density) and the water it stands in.
layout(location = 4) uniform vec3 textureMeterSize; // y: metres of one mosaic cell
layout(location = 11) uniform int affectWaterMask;
uniform int tileLevel;
uniform int x0;
uniform int y0;
uniform int forestParentLod;
layout(binding = 10) uniform sampler2D maskMap;      // mask work target: red water coverage
layout(binding = 13) uniform sampler2D forestMask;   // the forest source's forest mask image
layout(binding = 29) uniform usampler2D mosaicTexture; // a variant index 0..15 per cell

// The atlas holds variant tileOrder[index] in its cell (cell mod 4, cell / 4).
const int tileOrder[16] = int[16](0, 3, 1, 8, 2, 4, 6, 7, 13, 12, 9, 5, 14, 15, 10, 11);
const float PI = 3.14159265358979;

mat2 rotation(float a)
{
    float c = cos(a), s = sin(a);
    return mat2(c, s, -s, c);
}

bool forestCanopy(int type, vec2 metres, vec2 east, bool orderedTurn, out vec4 colour, out vec3 normal)
{
    colour = vec4(0.0);
    normal = vec3(0.0, 0.0, 1.0);
    if (type < 0 || type >= forests.length())
        return false;
    ForestBlock f = forests[type];
    if (!bindlessValid(f.flatForestTex))
        return false;
    vec2 tc = metres / textureMeterSize.y;
    float angle = atan(east.y, east.x);
    mat2 normalRotation = rotation(-angle);
    if (orderedTurn && (f.order == 2 || f.order == 3)) {
        tc = rotation(-4.0 * PI / 6.0) * rotation(-angle) * tc;
        normalRotation = rotation(4.0 * PI / 6.0);
    }
    ivec2 mosaicSize = textureSize(mosaicTexture, 0);
    ivec2 cellPosition = ivec2(mod(floor(tc), vec2(mosaicSize)));
    int index = int(texelFetch(mosaicTexture, cellPosition, 0).r & 15u);
    int cell = tileOrder[index];
    vec2 uv = (fract(tc) + vec2(float(cell % 4), float(cell / 4))) / 4.0;
    vec2 dx = dFdx(tc) / 4.0, dy = dFdy(tc) / 4.0;
    vec4 c = bindlessTexture2DGrad(f.flatForestTex, uv, dx, dy);
    if (c.a > 0.0)
        c.rgb /= c.a;
    c.a = pow(c.a, 0.3);
    c.rgb = pow(c.rgb, vec3(1.3));
    c.rgb *= c.a;
    colour = c;
    vec2 n = bindlessValid(f.flatForestHeight) ? bindlessTexture2DLod(f.flatForestHeight, uv, 0.0).rg : vec2(0.0);
    normal = vec3(normalRotation * n, 1.0);
    return true;
}

// A place of the 384 target (0..1 over the tile with its margin) in the tile (0..1).
vec2 tileUVOfTarget(vec2 targetUV)
{
    return (targetUV * 64.0 - 1.0) / 62.0;
}

// Catmull-Rom weights of the four texels around a fraction.
vec4 catmullRom(float t)
{
    float t2 = t * t, t3 = t2 * t;
    return vec4(-0.5 * t3 + t2 - 0.5 * t, 1.5 * t3 - 2.5 * t2 + 1.0, -1.5 * t3 + 2.0 * t2 + 0.5 * t, 0.5 * t3 - 0.5 * t2);
}

float forestDensity(vec2 tileUV)
{
    // The forest source is an ancestor forestParentLod levels up: the tile's place inside it.
    vec2 uv = tileUV;
    for (int i = 0; i < forestParentLod && i < 31; ++i)
        uv = (uv + vec2(float((x0 >> i) & 1), float((y0 >> i) & 1))) / 2.0;
    uv = uv * (1.0 - 2.0 / 256.0) + 1.0 / 256.0;
    // Bicubic over the image's texels.
    ivec2 size = textureSize(forestMask, 0);
    vec2 p = uv * vec2(size) - 0.5;
    vec2 base = floor(p);
    vec2 t = p - base;
    vec4 wx = catmullRom(t.x), wy = catmullRom(t.y);
    float v = 0.0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            ivec2 q = clamp(ivec2(base) + ivec2(i - 1, j - 1), ivec2(0), size - 1);
            v += wx[i] * wy[j] * texelFetch(forestMask, q, 0).r;
        }
    return clamp(v * 2.55, 0.0, 1.0);
}

// How much the canopy keeps where water lies: none where the water covers half a texel or more.
float waterFactor(vec2 targetUV)
{
    if (affectWaterMask == 0)
        return 1.0;
    return 1.0 - clamp(2.0 * texture(maskMap, targetUV).r, 0.0, 1.0);
}
