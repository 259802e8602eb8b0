// Block compression of the tile colour and normal maps on the CPU, step for step as the GPU programs
// "compressColorToBC3YCoCg.frag" and "compressNormalToBC5.frag" do it, with the decoders of the two block formats
// and the YCoCg reconstruction the terrain shaders apply; and the normal resolve of the multisampled foreground.
//
// A block is 128 bits as four 32-bit words in the order of a GL_RGBA32UI texel (little-endian bytes):
//   BC3:  word 0 alpha end points (byte 0 alpha0, byte 1 alpha1) and alpha index bits 0-15, word 1 index bits 16-47,
//         word 2 colour end points (color0 low, color1 high, RGB 565), word 3 two-bit colour indices (texel i at 2i);
//   BC5:  words 0-1 the red channel as a BC4 block, words 2-3 the green channel.
// Texel i of a block is column i mod 4, row i / 4.
#pragma once

#include <QtGlobal>

#include <array>
#include <vector>

namespace surfacemap
{
using Block = std::array<quint32, 4>;
using Texel3 = std::array<float, 3>;
using Texel2 = std::array<float, 2>;
using Texel4 = std::array<float, 4>;

// YCoCg-DXT5 of 16 linear RGB texels (0..1): Y in the alpha block, Co and Cg in red and green of the colour block,
// the Co/Cg scale - 1 in its blue field.
Block encodeYCoCgDxt5(const std::array<Texel3, 16>& rgb);
// BC5 of 16 two-channel texels (0..1).
Block encodeBc5(const std::array<Texel2, 16>& xy);

// What a GL sampler reads from a block (0..1 per channel).
std::array<Texel4, 16> decodeBc3(const Block& block);
std::array<Texel2, 16> decodeBc5(const Block& block);
// The 3-bit BC4 index order: alpha end points, then the values between them.
std::array<float, 8> bc4Palette(quint8 a0, quint8 a1);

// RGB from a BC3 texel holding (Co, Cg, scale, Y).
Texel3 yCoCgToRgb(const Texel4& sample);

// Normal resolve of one texel of the multisampled foreground: per sample the stored normal (x, y, unused, z) and
// surface data (glossiness, bump, ambient occlusion, coverage). Returns the normal's xy encoded 0..1 and the
// resolved surface data (1 - roughness of the mean lobe, the mean of the other three).
struct SResolvedTexel
{
    Texel2 normal;
    Texel4 surfaceData;
};
SResolvedTexel resolveNormalSamples(const std::vector<Texel4>& normals, const std::vector<Texel4>& surfaceData);
} // namespace surfacemap
