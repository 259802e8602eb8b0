/*
 * Decodes one draw style from a tile stream, where flag bits in the words already read decide
 * which fields come next, and works out how many bytes its pattern needs.
 */
#include "view2d/SDrawStyle.h"

#include <QDataStream>
#include <QIODevice>

qint64 SDrawStyle::patternBytesNeeded() const
{
    const qint64 w = patternWidth();
    const qint64 h = patternHeight();
    return (w == 1 ? h : w * h) * 4;
}

bool readDrawStyle(QDataStream& stream, SDrawStyle& style)
{
    style = SDrawStyle();
    stream >> style.styleWord;
    if (style.styleWord & (1 << 30))
        stream >> style.ratio;
    if (style.hasPattern()) {
        stream >> style.patternWord;
        if (style.patternWord & (1 << 30)) {
            qint32 n = 0;
            stream >> n;
            if (n > 0 && stream.status() == QDataStream::Ok) {
                // The length comes from the stream, so it is capped at the bytes present before
                // the buffer is allocated; a shortfall still fails the read below.
                const qint64 left = stream.device() ? stream.device()->bytesAvailable() : 0;
                const qint64 take = qMin<qint64>(n, left);
                style.patternData.resize(int(take));
                if (take > 0)
                    stream.readRawData(style.patternData.data(), int(take));
                if (take < n)
                    stream.setStatus(QDataStream::ReadPastEnd);
            }
        }
    } else {
        quint32 argb = 0;
        stream >> argb;
        style.color = QColor::fromRgba(argb);
    }
    // Holds v + 1, so v = 1 stores 32 here and stride() gives 4 bytes.
    style.derivedWord = (((style.styleWord >> 28) & 3) + 1) << 4;
    if (style.hasWidth16()) {
        quint16 width = 0;
        stream >> width;
        style.derivedWord |= int(width) << 7;
    }
    return stream.status() == QDataStream::Ok;
}
