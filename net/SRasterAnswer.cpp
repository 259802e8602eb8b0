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

QImage decodeRasterImage(const QByteArray& image, int maxSide)
{
    QByteArray bytes = image;
    QBuffer device(&bytes);
    if (!device.open(QIODevice::ReadOnly))
        return QImage();
    QImageReader reader(&device);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxSide || size.height() > maxSide)
        return QImage();
    return reader.read();
}
