// Colour functions shared by the 3D programs: luminance, YCoCg, the sRGB transfer functions and the quantisation
// dithers of the float and 8-bit targets.

float getLuminance(vec3 c)
{
    return dot(vec3(0.212671, 0.715160, 0.072169), c);
}

vec3 RGB_to_YCoCg(vec3 c)
{
    return vec3(c.g * 0.5 + (c.r + c.b) * 0.25, (c.r - c.b) * 0.5, c.g * 0.5 - (c.r + c.b) * 0.25);
}

vec3 YCoCg_to_RGB(vec3 c)
{
    float y = c.x;
    float co = c.y;
    float cg = c.z;
    return vec3(y - cg + co, y + cg, y - cg - co);
}

// A texel of the tiles' colour maps (BC3 blocks of scaled YCoCg: Co and Cg in red and green around 128/255, divided
// by the block's scale stored in blue, the luma in alpha) back to RGB.
vec3 decodeScaledYCoCg(vec4 c)
{
    float scale = c.z * 255.0 / 8.0 + 1.0;
    float co = (c.x - 128.0 / 255.0) / scale;
    float cg = (c.y - 128.0 / 255.0) / scale;
    float y = c.w;
    return vec3(y + co - cg, y + cg, y - co - cg);
}

float linearToSRGB(float c)
{
    c = clamp(c, 0.0, 1.0);
    return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;
}

vec3 linearToSRGB(vec3 c)
{
    return vec3(linearToSRGB(c.r), linearToSRGB(c.g), linearToSRGB(c.b));
}

float SRGBToLinear(float c)
{
    c = clamp(c, 0.0, 1.0);
    return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
}

vec3 SRGBToLinear(vec3 c)
{
    return vec3(SRGBToLinear(c.r), SRGBToLinear(c.g), SRGBToLinear(c.b));
}

// One unit in the last place of a float with n mantissa bits (0 for zero and negative values, which get no dither).
float FnQuantum(float f, float n)
{
    return f > 0.0 ? exp2(floor(log2(f)) - n) : 0.0;
}

vec3 hash32(vec2 p)
{
    p = fract(p * vec2(5.3987, 5.4421));
    p += dot(p.yx, p.xy + vec2(21.5351, 14.3137));
    return fract(vec3(95.4307, 97.5901, 93.8369) * p.x * p.y);
}

vec3 hash33(vec3 p)
{
    p = fract(p * vec3(443.8975, 397.2973, 491.1871));
    p += dot(p, p.yxz + 19.19);
    return fract(vec3((p.x + p.y) * p.z, (p.x + p.z) * p.y, (p.y + p.z) * p.x));
}

vec3 quantum_11_11_10(vec3 c)
{
    return vec3(FnQuantum(c.r, 6.0), FnQuantum(c.g, 6.0), FnQuantum(c.b, 5.0));
}

// Dither for R11F_G11F_B10F targets.
vec3 dither_11_11_10(vec3 c, vec2 coord)
{
    return c + quantum_11_11_10(c) * hash32(coord);
}

vec3 dither_11_11_10(vec3 c, vec3 coord)
{
    return c + quantum_11_11_10(c) * hash33(coord);
}

// Dither for 16-bit float targets.
vec3 dither_16(vec3 c, vec2 coord)
{
    return c + vec3(FnQuantum(c.r, 10.0), FnQuantum(c.g, 10.0), FnQuantum(c.b, 10.0)) * hash32(coord);
}

vec3 dither_16(vec3 c, vec3 coord)
{
    return c + vec3(FnQuantum(c.r, 10.0), FnQuantum(c.g, 10.0), FnQuantum(c.b, 10.0)) * hash33(coord);
}

// The same for four channels (the alpha channel with a hash of a shifted coordinate).
vec4 dither_16(vec4 c, vec2 coord)
{
    return vec4(dither_16(c.rgb, coord), c.a + FnQuantum(c.a, 10.0) * hash32(coord + 0.5).x);
}

vec4 dither_16(vec4 c, vec3 coord)
{
    return vec4(dither_16(c.rgb, coord), c.a + FnQuantum(c.a, 10.0) * hash33(coord + 0.5).x);
}

// Dither for 8-bit sRGB output.
vec3 ditherSRGB8(vec3 c, vec2 uv)
{
    return c + (hash32(uv) + hash32(uv + 0.59374) - 0.5) / 255.0;
}
