#include "net/SRasterAnswer.h"

#include "net/StreamReading.h"

#include <QBuffer>
#include <QImageReader>
#include <QThread>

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
// The encoded bytes as a device that stops giving data once the reading thread is asked to end: a decoder in the
// middle of a large image fails at its next read instead of finishing the image.
class CInterruptibleBuffer : public QBuffer
{
public:
    explicit CInterruptibleBuffer(QByteArray* bytes) : QBuffer(bytes) {}

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (decodingInterrupted())
            return -1;
        return QBuffer::readData(data, maxSize);
    }
};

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

bool decodingInterrupted()
{
    QThread* thread = QThread::currentThread();
    return thread && thread->isInterruptionRequested();
}

QImage decodeRasterImage(const QByteArray& image, int maxSide)
{
    if (image.isEmpty() || decodingInterrupted())
        return QImage();
    QByteArray bytes = image;
    CInterruptibleBuffer device(&bytes);
    if (!device.open(QIODevice::ReadOnly))
        return QImage();
    QImageReader reader(&device);
    if (!isRasterFormat(reader.format().toLower()))
        return QImage();
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > maxSide || size.height() > maxSide)
        return QImage();
    QImage decoded = reader.read();
    // A reader whose header named another size than it decoded is not trusted either; an image cut short because
    // the thread is asked to end (some decoders fill the rest) is dropped.
    if (decoded.width() > maxSide || decoded.height() > maxSide || decodingInterrupted())
        return QImage();
    return decoded;
}
