// Fuzz target: arbitrary bytes as the draw styles of a vector tile's drawing description (big-endian, single
// precision), read one after the other as the tile builder reads them. Every style read keeps its fields in their
// ranges, holds no more pattern bytes than the description had left, and the reader never allocates by a length
// it has not checked against the description.
#include "view2d/SDrawStyle.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>

#include <cstdint>
#include <cstdlib>

namespace
{
void check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray description = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QDataStream stream(description);
    stream.setVersion(QDataStream::Qt_5_12);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    while (!stream.atEnd()) {
        const qint64 left = stream.device()->bytesAvailable();
        SDrawStyle style;
        const bool whole = readDrawStyle(stream, style);
        check(style.patternData.size() <= left);
        check(style.patternData.isEmpty() || (style.hasPattern() && (style.patternWord & (1 << 30)) != 0));
        check(style.stride() >= 2 && style.stride() <= 8 && style.stride() == 2 * (style.strideValue() + 1));
        check(style.width16() >= 0 && style.width16() <= 0xFFFF);
        check(style.hasWidth16() || style.width16() == 0);
        check(style.patternBytesNeeded() >= 0 && style.patternBytesNeeded() <= qint64(511) * 511 * 4);
        check(style.texture == 0);
        if (!whole)
            break;
    }
    return 0;
}
