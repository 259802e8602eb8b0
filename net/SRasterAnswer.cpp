#include "net/SRasterAnswer.h"

#include "net/StreamReading.h"

#include <QBuffer>
#include <QImageReader>

bool readRasterAnswer(QDataStream& stream, SRasterAnswer& record)
{
    record = SRasterAnswer();
    stream >> record.key;
    if (!mapstream::readByteArray(stream, record.image)) {
        record = SRasterAnswer();
        return false;
    }
    stream >> record.value;
    if (!mapstream::ok(stream)) {
        record = SRasterAnswer();
        return false;
    }
    return true;
}

namespace
{
// Formats whose decoding is bounded by the pixel size their header states. Vector formats (an SVG renders whatever
// its text draws, nested as deep as it likes) are no tile images.
bool isRasterFormat(const QByteArray& format)
{
    static const QByteArray kRaster[] = {"png", "jpeg", "jpg", "gif", "bmp", "ico", "pbm", "pgm", "ppm", "xbm"};
    for (const QByteArray& f : kRaster)
        if (format == f)
            return true;
    return false;
}
} // namespace

QImage decodeRasterImage(const QByteArray& image, int maxSide)
{
    if (image.isEmpty())
        return QImage();
    QByteArray bytes = image;
    QBuffer device(&bytes);
    if (!device.open(QIODevice::ReadOnly))
        return QImage();
    QImageReader reader(&device);
    if (!isRasterFormat(reader.format().toLower()))
        return QImage();
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxSide || size.height() > maxSide)
        return QImage();
    QImage decoded = reader.read();
    // A reader whose header named another size than it decoded is not trusted either.
    if (decoded.width() > maxSide || decoded.height() > maxSide)
        return QImage();
    return decoded;
}
