// A relief tile record of a relief map-server answer (mode 6).
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>

#include "net/ReliefTileCodec.h"

struct SReliefAnswer
{
    qint64 key = 0;
    QByteArray data; // the compressed relief tile: a whole level-0 grid or a residual stream

    // A level-0 grid (85 x 85 int32) is the largest relief payload; a residual stream is always shorter.
    static constexpr qint64 kMaxDataBytes = relief::kLevel0DataSize;
    static constexpr qint64 kMinWireBytes = 8 + 4;
};

// int64 key, int32 n, n bytes. False on a truncated record or a payload longer than kMaxDataBytes.
bool readReliefAnswer(QDataStream& stream, SReliefAnswer& record);

Q_DECLARE_METATYPE(SReliefAnswer)
