// A raster tile record of a raster map-server answer (mode 51).
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QImage>
#include <QMetaType>

struct SRasterAnswer
{
    qint64 key = 0;
    QByteArray image; // the encoded tile image (PNG or JPEG); empty for a null array on the wire
    qint32 value = 0; // travels with the image, not interpreted here

    static constexpr qint64 kMinWireBytes = 8 + 4 + 4;
    // Largest width or height of a tile image that is decoded.
    static constexpr int kMaxImageSide = 4096;
};

// int64 key, Qt byte array, int32 value.
bool readRasterAnswer(QDataStream& stream, SRasterAnswer& record);

// Decodes a tile image after checking the size its header announces: a null image when the bytes are no raster
// image (PNG, JPEG, GIF, BMP, ICO, PBM/PGM/PPM or XBM; vector images are refused) or announce a width or height
// above maxSide (nothing of that size is allocated). On a thread asked to end (QThread::requestInterruption) the
// decoding stops at its next read of the bytes and gives a null image: a quit does not wait for a large image.
QImage decodeRasterImage(const QByteArray& image, int maxSide = SRasterAnswer::kMaxImageSide);
// True when the calling thread is asked to end (its interruption is requested).
bool decodingInterrupted();

Q_DECLARE_METATYPE(SRasterAnswer)
