/*
 * Compresses blocks of 4x4 texels into YCoCg DXT5 and BC5, decodes them again, and merges several
 * normal and surface samples into one texel. One BC4 encoder serves the brightness of the colour
 * blocks and both channels of BC5. A colour texel goes through encodeYCoCgDxt5, decodeBc3 and
 * yCoCgToRgb, which must agree on the chroma offset and the scale kept in blue. The functions
 * share no state and can be called in any order.
 */
#include "terrain/maps/BlockCompression.h"

#include <algorithm>
#include <cmath>

namespace surfacemap
{
namespace
{
// Zero chroma falls exactly on byte 128; 0.5 would lie between 127 and 128 and tint greys.
constexpr float kOffset = 128.0f / 255.0f;

float saturate(float v)
{
    return std::clamp(v, 0.0f, 1.0f);
}

// Rounding as the programs do it: halves up, the same on every machine.
quint32 roundByte(float v)
{
    return quint32(std::floor(v + 0.5f));
}

// Remaps linear 3-bit indices (0 the max end, 7 the min end) of up to 6 texels (low) and 10 texels (high) to BC4
// order and splits the 48 bits into 16 + 32.
std::array<quint32, 2> bc4Indices(const std::array<float, 16>& v, float minV, float maxV)
{
    std::array<quint32, 2> idx = {0u, 0u};
    const float range = maxV - minV;
    if (range > 0.0f) {
        // Half of one of the seven steps is added, so that the cut to an integer rounds to the
        // nearest step. With ends 0 and 1, the value 0.6 gives (1.071 - 0.6) * 7 = 3.3, hence
        // index 3, which stands for 0.571.
        const float bias = maxV + range / 14.0f;
        const float scale = 1.0f / range;
        // Six texels fill 18 bits and the other ten fill 30, so no 3-bit index is split between
        // words and the remapping below can work on each word whole.
        for (int i = 0; i < 6; ++i)
            idx[0] |= quint32(saturate((bias - v[size_t(i)]) * scale) * 7.0f) << (3 * i);
        for (int i = 6; i < 16; ++i)
            idx[1] |= quint32(saturate((bias - v[size_t(i)]) * scale) * 7.0f) << (3 * i - 18);
    }
    for (quint32& x : idx) {
        // Handles up to ten indices at once, one bit plane per variable. BC4 keeps the max end at
        // 0, the min end at 1 and the steps between at 2 to 7, so linear 0 stays 0, 1 to 6 become
        // 2 to 7, and 7 becomes 1.
        quint32 i0 = x & 0x09249249u;
        quint32 i1 = (x >> 1) & 0x09249249u;
        quint32 i2 = (x >> 2) & 0x09249249u;
        i2 ^= i0 & i1;
        i1 ^= i0;
        i0 ^= (i1 | i2);
        x = (i2 << 2) | (i1 << 1) | i0;
    }
    // The lower half of the first word stays free for the two end points. The two index bits left
    // over from the first six texels open the second word, and texel 6 follows at bit 2.
    const quint32 low = idx[0] << 16;
    const quint32 high = (idx[1] << 2) | (idx[0] >> 16);
    return {low, high};
}

// A BC4 block of 16 values: inset bounding box, byte end points (max first), indices.
std::array<quint32, 2> encodeBc4(const std::array<float, 16>& v)
{
    float minV = v[0], maxV = v[0];
    for (float x : v) {
        minV = std::min(minV, x);
        maxV = std::max(maxV, x);
    }
    // Pulls both ends in by a 32nd of the range, less half a byte step: 0 to 255 becomes about 7.5
    // to 247.5. Below a range of 16 bytes the inset turns negative and widens the box, so a flat
    // block still gets two separate ends.
    const float inset = (maxV - minV) / 32.0f - (16.0f / 255.0f) / 32.0f;
    minV = saturate(minV + inset);
    maxV = saturate(maxV - inset);
    const quint32 ends = roundByte(maxV * 255.0f) | (roundByte(minV * 255.0f) << 8);
    const auto idx = bc4Indices(v, minV, maxV);
    return {ends | idx[0], idx[1]};
}

std::array<float, 16> decodeBc4(quint32 w0, quint32 w1)
{
    const auto palette = bc4Palette(quint8(w0 & 0xFF), quint8((w0 >> 8) & 0xFF));
    // The 48 index bits are joined first because texel 5 lies across the two words.
    const quint64 bits = (quint64(w0) >> 16) | (quint64(w1) << 16);
    std::array<float, 16> out{};
    for (int i = 0; i < 16; ++i)
        out[size_t(i)] = palette[size_t((bits >> (3 * i)) & 7u)];
    return out;
}

std::array<float, 3> expand565(quint32 c)
{
    // Repeating the top bits at the bottom makes the full range reachable: 31 becomes 248 + 7 =
    // 255, and 0 stays 0.
    const quint32 r = (c >> 11) & 31u, g = (c >> 5) & 63u, b = c & 31u;
    return {float((r << 3) | (r >> 2)) / 255.0f, float((g << 2) | (g >> 4)) / 255.0f,
            float((b << 3) | (b >> 2)) / 255.0f};
}
} // namespace

// Brightness goes into the alpha half with its eight levels, Co and Cg into the red and green of
// the colour half, and the chroma scale into blue.
Block encodeYCoCgDxt5(const std::array<Texel3, 16>& rgb)
{
    std::array<float, 16> y{};
    std::array<Texel2, 16> cocg{};
    for (size_t i = 0; i < 16; ++i) {
        const float r = rgb[i][0], g = rgb[i][1], b = rgb[i][2];
        y[i] = (r + 2.0f * g + b) / 4.0f;
        cocg[i] = {(2.0f * r - 2.0f * b) / 4.0f + kOffset, (-r + 2.0f * g - b) / 4.0f + kOffset};
    }
    Texel2 mn = cocg[0], mx = cocg[0];
    for (const Texel2& c : cocg)
        for (int k = 0; k < 2; ++k) {
            mn[size_t(k)] = std::min(mn[size_t(k)], c[size_t(k)]);
            mx[size_t(k)] = std::max(mx[size_t(k)], c[size_t(k)]);
        }
    // Diagonal: the ends of Cg swap when Co and Cg fall together.
    const float midCo = (mx[0] + mn[0]) * 0.5f, midCg = (mx[1] + mn[1]) * 0.5f;
    float cov = 0.0f;
    for (const Texel2& c : cocg)
        cov += (c[0] - midCo) * (c[1] - midCg);
    // A negative sum means that Co rises where Cg falls, so the axis has to join max Co with min
    // Cg.
    if (cov < 0.0f)
        std::swap(mn[1], mx[1]);

    const float m = std::max(std::max(std::abs(mn[0] - kOffset), std::abs(mn[1] - kOffset)),
                             std::max(std::abs(mx[0] - kOffset), std::abs(mx[1] - kOffset)));
    // Weak chroma is enlarged to use more of the coarse 5 and 6 bit steps. A largest distance of
    // 20/255 from neutral takes scale 4 and becomes 80/255, still within the 127/255 available
    // above the offset.
    int scale = 1;
    if (m < 64.0f / 255.0f)
        scale = 2;
    if (m < 32.0f / 255.0f)
        scale = 4;
    quint32 q[2][2];
    Texel2* ends[2] = {&mx, &mn};
    for (int e = 0; e < 2; ++e)
        for (int k = 0; k < 2; ++k)
            (*ends[e])[size_t(k)] = ((*ends[e])[size_t(k)] - kOffset) * float(scale) + kOffset;
    for (int k = 0; k < 2; ++k) {
        const float inset = (mx[size_t(k)] - mn[size_t(k)]) / 16.0f - (8.0f / 255.0f) / 16.0f;
        mn[size_t(k)] = saturate(mn[size_t(k)] + inset);
        mx[size_t(k)] = saturate(mx[size_t(k)] - inset);
    }
    for (int e = 0; e < 2; ++e) {
        q[e][0] = roundByte((*ends[e])[0] * 31.0f);
        q[e][1] = roundByte((*ends[e])[1] * 63.0f);
    }
    // Blue holds scale - 1 at both ends, so interpolation leaves it unchanged. The two colours
    // need no sorting, since a BC3 colour block has no three-colour mode.
    const quint32 c0 = (q[0][0] << 11) | (q[0][1] << 5) | quint32(scale - 1);
    const quint32 c1 = (q[1][0] << 11) | (q[1][1] << 5) | quint32(scale - 1);
    // Decodes the rounded ends and undoes the scale, so that the indices are chosen against the
    // colours the decoder will see.
    for (int e = 0; e < 2; ++e) {
        const float co = float((q[e][0] << 3) | (q[e][0] >> 2)) / 255.0f;
        const float cg = float((q[e][1] << 2) | (q[e][1] >> 4)) / 255.0f;
        *ends[e] = {(co - kOffset) / float(scale) + kOffset, (cg - kOffset) / float(scale) + kOffset};
    }
    // Colour indices: the position along the axis from the max end, in four steps.
    quint32 indices = 0;
    Texel2 dir = {mx[0] - mn[0], mx[1] - mn[1]};
    const float len2 = dir[0] * dir[0] + dir[1] * dir[1];
    if (len2 > 0.0f) {
        // Starts half a step, a sixth of the axis, beyond the max end so that truncation rounds to
        // the nearest of the four colours. A texel 0.3 along the axis gives (0.3 + 0.167) * 3 =
        // 1.4, hence step 1.
        const Texel2 origin = {mx[0] + dir[0] / 6.0f, mx[1] + dir[1] / 6.0f};
        dir = {dir[0] / len2, dir[1] / len2};
        for (int i = 0; i < 16; ++i) {
            const float t = (origin[0] - cocg[size_t(i)][0]) * dir[0] + (origin[1] - cocg[size_t(i)][1]) * dir[1];
            indices |= quint32(saturate(t) * 3.0f) << (2 * i);
        }
    }
    // Reorders the linear steps to the block's order, where both ends come first: 0 stays 0, 1
    // becomes 2, 2 becomes 3 and 3 becomes 1.
    const quint32 i0 = indices & 0x55555555u;
    const quint32 i1 = (indices & 0xAAAAAAAAu) >> 1;
    indices = ((i0 ^ i1) << 1) | i1;

    const auto alpha = encodeBc4(y);
    return {alpha[0], alpha[1], c0 | (c1 << 16), indices};
}

Block encodeBc5(const std::array<Texel2, 16>& xy)
{
    std::array<float, 16> x{}, y{};
    for (size_t i = 0; i < 16; ++i) {
        x[i] = xy[i][0];
        y[i] = xy[i][1];
    }
    const auto r = encodeBc4(x);
    const auto g = encodeBc4(y);
    return {r[0], r[1], g[0], g[1]};
}

std::array<float, 8> bc4Palette(quint8 a0, quint8 a1)
{
    std::array<float, 8> p{};
    const float f0 = float(a0) / 255.0f, f1 = float(a1) / 255.0f;
    p[0] = f0;
    p[1] = f1;
    // The order of the end points selects the mode, which is why the encoder stores the max first.
    // With 255 and 0, entry 2 is 6/7 and entry 7 is 1/7; otherwise four steps lie between the ends
    // and exact 0 and 1 fill the last entries.
    if (a0 > a1) {
        for (int k = 2; k < 8; ++k)
            p[size_t(k)] = (float(8 - k) * f0 + float(k - 1) * f1) / 7.0f;
    } else {
        for (int k = 2; k < 6; ++k)
            p[size_t(k)] = (float(6 - k) * f0 + float(k - 1) * f1) / 5.0f;
        p[6] = 0.0f;
        p[7] = 1.0f;
    }
    return p;
}

std::array<Texel4, 16> decodeBc3(const Block& block)
{
    const auto alpha = decodeBc4(block[0], block[1]);
    // The colour block of BC3 always decodes with four colours.
    const auto c0 = expand565(block[2] & 0xFFFFu);
    const auto c1 = expand565(block[2] >> 16);
    std::array<std::array<float, 3>, 4> palette = {c0, c1, {}, {}};
    for (int k = 0; k < 3; ++k) {
        palette[2][size_t(k)] = (2.0f * c0[size_t(k)] + c1[size_t(k)]) / 3.0f;
        palette[3][size_t(k)] = (c0[size_t(k)] + 2.0f * c1[size_t(k)]) / 3.0f;
    }
    std::array<Texel4, 16> out{};
    for (int i = 0; i < 16; ++i) {
        const auto& c = palette[size_t((block[3] >> (2 * i)) & 3u)];
        out[size_t(i)] = {c[0], c[1], c[2], alpha[size_t(i)]};
    }
    return out;
}

std::array<Texel2, 16> decodeBc5(const Block& block)
{
    const auto r = decodeBc4(block[0], block[1]);
    const auto g = decodeBc4(block[2], block[3]);
    std::array<Texel2, 16> out{};
    for (size_t i = 0; i < 16; ++i)
        out[i] = {r[i], g[i]};
    return out;
}

Texel3 yCoCgToRgb(const Texel4& s)
{
    // Undoes the scale kept in blue: a stored 3 expands to 24/255, which gives 1 / (3 + 1) and so
    // shrinks the chroma by four.
    const float scale = 1.0f / ((255.0f / 8.0f) * s[2] + 1.0f);
    const float co = (s[0] - kOffset) * scale;
    const float cg = (s[1] - kOffset) * scale;
    const float y = s[3];
    return {y + co - cg, y + cg, y - co - cg};
}

// Averages normals shortened according to their roughness, then reads the merged roughness from
// the length of the average, so that diverging normals come out rougher. Only as many pairs as the
// shorter list holds are used, and none gives a zeroed result.
SResolvedTexel resolveNormalSamples(const std::vector<Texel4>& normals, const std::vector<Texel4>& data)
{
    SResolvedTexel out{};
    const size_t n = std::min(normals.size(), data.size());
    if (n == 0)
        return out;
    const auto normalOf = [](const Texel4& t) {
        // The direction sits in components 0, 1 and 3; component 2 takes no part.
        const float len = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[3] * t[3]);
        return std::array<float, 3>{t[0] / len, t[1] / len, t[3] / len};
    };
    // A single sample keeps its surface data exactly, without the approximate way back from length
    // to roughness.
    if (n == 1) {
        const auto v = normalOf(normals[0]);
        out.normal = {saturate(v[0] * 0.5f + 0.5f), saturate(v[1] * 0.5f + 0.5f)};
        out.surfaceData = data[0];
        return out;
    }
    std::array<float, 3> q = {0.0f, 0.0f, 0.0f};
    std::array<float, 3> rest = {0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < n; ++i) {
        const auto v = normalOf(normals[i]);
        const float r = 1.0f - data[i][0];
        const float a = r * r;
        const float l = 0.5f * a * a;
        const float e = std::exp(-2.0f / l);
        // With l as the lobe's width, c - l is the mean length of its directions, coth(1/l) - l.
        // Up to 0.1 the coth is within about 4e-9 of 1 and is taken as 1.
        const float c = l > 0.1f ? (1.0f + e) / (1.0f - e) : 1.0f;
        for (int k = 0; k < 3; ++k) {
            q[size_t(k)] += v[size_t(k)] * (c - l);
            rest[size_t(k)] += data[i][size_t(k) + 1];
        }
    }
    for (int k = 0; k < 3; ++k) {
        q[size_t(k)] /= float(n);
        rest[size_t(k)] /= float(n);
    }
    // The lower bound keeps the division below finite when opposing normals cancel out.
    const float r2 = std::clamp(q[0] * q[0] + q[1] * q[1] + q[2] * q[2], 1e-8f, 1.0f);
    // An approximate inverse of the shortening above. Two equal samples with first component 0.5
    // have l = 0.03125 and length 0.969, which leads back to l = 0.0308 and a result of about
    // 0.502.
    const float l = (1.0f - r2) / (std::sqrt(r2) * (3.0f - r2));
    const float a = std::sqrt(std::max(0.0f, 2.0f * l));
    const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    const float nx = len > 0.0f ? q[0] / len : 0.0f;
    const float ny = len > 0.0f ? q[1] / len : 0.0f;
    out.normal = {saturate(nx * 0.5f + 0.5f), saturate(ny * 0.5f + 0.5f)};
    out.surfaceData = {1.0f - std::sqrt(a), rest[0], rest[1], rest[2]};
    return out;
}
} // namespace surfacemap
