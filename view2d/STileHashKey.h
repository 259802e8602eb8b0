#pragma once

#include <QHash>
#include <QtGlobal>

// Key of a 2D map tile in the tile caches: the level beside the 64-bit tile key of that level.
struct STileHashKey
{
    quint8 level = 0;
    quint64 key = 0;

    STileHashKey() = default;
    STileHashKey(quint8 tileLevel, quint64 tileKey) : level(tileLevel), key(tileKey) {}

    bool operator==(const STileHashKey& other) const { return level == other.level && key == other.key; }
    bool operator!=(const STileHashKey& other) const { return !(*this == other); }
};

inline uint qHash(const STileHashKey& k, uint seed = 0) noexcept
{
    return qHash(k.key, seed) ^ (uint(k.level) * 0x9E3779B9u);
}
