#pragma once
// One vegetation type (a forest or field type) as the tile cache receives it: big-endian, single-precision floats.
#include <QByteArray>

#include <cstdint>
#include <vector>

namespace forest
{
struct SVegetationType
{
    static constexpr std::uint16_t kNoTexture = 0xFFFF;
    static constexpr int kMaxResourceIndex = 255; // entries index the 256-record tree resource (or grass) tables

    std::uint16_t textureA = kNoTexture;
    std::uint16_t textureB = kNoTexture;
    float parameter = 0.0f; // non-zero marks a forest type
    std::uint8_t order = 1; // 1 natural, 2 matrix, 3 linear
    // One word per entry: resource index in bits 0-15, share in percent in bits 16-23.
    std::vector<std::uint32_t> entries;

    bool isForest() const { return parameter != 0.0f; }
    static int entryIndex(std::uint32_t entry) { return static_cast<int>(entry & 0xFFFFu); }
    static int entryShare(std::uint32_t entry) { return static_cast<int>((entry >> 16) & 0xFFu); }

    // Reads a record; empty bytes give the defaults. A record that ends inside its fields gives false (logged) and
    // leaves the record at the defaults; entries whose index lies beyond the resource tables are dropped with one
    // log line.
    bool read(const QByteArray& bytes);
};
} // namespace forest
