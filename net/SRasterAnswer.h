// A raster tile record of a raster map-server answer (mode 51).
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>

struct SRasterAnswer
{
    qint64 key = 0;
    QByteArray image; // the encoded tile image (PNG or JPEG); empty for a null array on the wire
    qint32 value = 0; // travels with the image, not interpreted here

    static constexpr qint64 kMinWireBytes = 8 + 4 + 4;
};

// int64 key, Qt byte array, int32 value.
bool readRasterAnswer(QDataStream& stream, SRasterAnswer& record);

Q_DECLARE_METATYPE(SRasterAnswer)
