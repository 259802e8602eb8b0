// Raster images, height-coloured relief and hill shading of the 2D map.
layout(binding = 4) uniform sampler2DArray heightMap;
layout(binding = 3) uniform sampler2DArray normalMap;
layout(binding = 1) uniform sampler2DArray rasterMap;

uniform float layerOpacity = 1.0;
uniform int layer;
uniform bool drawRelief;
uniform int coloredRelief;
// Tile address and view values; kept for the tile record, they do not change the colour.
uniform vec2 center;
uniform float expCenterY;
uniform ivec2 ij0;
uniform int level;
uniform int quarter;
uniform bool drawRaster;
uniform uint flags;

in vec2 texCoord;
out vec4 fragColor;

// Texture coordinate inside a tile image that carries a border of `border` texels on every side.
vec3 tileCoord(sampler2DArray map, float border)
{
    float size = float(textureSize(map, 0).x);
    vec2 st = (texCoord * (size - 2.0 * border) + border) / size;
    return vec3(st, float(layer));
}

vec3 encodeSrgb(vec3 c)
{
    c = clamp(c, 0.0, 1.0);
    vec3 low = 12.92 * c;
    vec3 high = 1.055 * pow(c, vec3(0.41666)) - 0.055;
    return mix(high, low, vec3(lessThan(c, vec3(0.0031308))));
}

void main()
{
    if (!drawRelief) {
        vec3 texel = texture(rasterMap, tileCoord(rasterMap, 1.0)).rgb;
        fragColor = vec4(encodeSrgb(mix(vec3(1.0), texel, layerOpacity)), 1.0);
        return;
    }
    if (coloredRelief != 0) {
        float h = texture(heightMap, tileCoord(heightMap, 2.5)).r;
        vec3 colour;
        if (h > 0.0) {
            h = clamp(h, 0.0, 5000.0);
            if (h < 200.0)
                colour = vec3(h / 200.0, 1.0, 0.0);
            else
                colour = vec3(1.0, (5000.0 - h) / 4800.0, 0.0);
        } else {
            h = max(h, -6000.0);
            float b = 1.0 - h / -9000.0;
            colour = vec3(0.3 * b, 0.9 * b, b);
        }
        fragColor = vec4(mix(vec3(1.0), colour, layerOpacity), 1.0);
        return;
    }
    float s = texture(normalMap, tileCoord(normalMap, 1.0)).r;
    fragColor = vec4(0.0, 0.0, 0.0, (1.0 - s * s) * layerOpacity);
}
