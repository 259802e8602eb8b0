#pragma once

#include <QSharedPointer>
#include <QVector>
#include <QtGlobal>

struct DeletableTexture;

// One of the fixed slots of a 2D tile texture cache. Slot i is layer i of the layer's array textures, so a
// tile's GPU data lives where its slot is; slots never move.
struct STileSlot
{
    enum Flags : qint32
    {
        // Bit 1: the slot holds uploaded data.
        HasData = 0x2,
        // Bits cleared when the slot is given to another tile.
        ResetMask = 0x3,
    };

    qint32 layer = 0;
    qint32 flags = 0;
    // The tile's mesh position texture; released when the slot is reassigned.
    QSharedPointer<DeletableTexture> meshTexture;
    // Relief only: the tile's 85 x 85 height grid in 1/128 m, the parent grid of later child tiles.
    QVector<qint32> heights;
    // Answers for this slot's tile that could not be decoded; while this is 1 to kDecodeRetries the tile is
    // asked for again. Reset when the slot is given to another tile.
    int decodeFailures = 0;
    static constexpr int kDecodeRetries = 3;

    // The slot holds no data because its last answer could not be decoded, and the tile may be asked again.
    bool wantsRetry() const { return !hasData() && decodeFailures > 0 && decodeFailures <= kDecodeRetries; }

    bool hasData() const { return (flags & HasData) != 0; }
    void setHasData(bool on) { flags = on ? (flags | HasData) : (flags & ~HasData); }
};
