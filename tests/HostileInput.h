#pragma once

// Small inputs a hostile peer sends, built byte by byte for the tests that show each fault: an image whose header
// states a huge size, and an XML description nested deep.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

namespace hostile
{
// A baseline JPEG of 8 x 8 grey pixels whose frame header (SOF0: marker FF C0, length, precision, height, width)
// states width x height instead. A few hundred bytes that a decoder taking the header at its word would turn into
// width x height pixels.
inline QByteArray jpegDeclaring(quint16 width, quint16 height)
{
    QImage image(8, 8, QImage::Format_Grayscale8);
    image.fill(128);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 10);
    const int sof = jpeg.indexOf(QByteArray::fromHex("ffc0"));
    if (sof < 0 || sof + 9 > jpeg.size())
        return QByteArray();
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

// An object description nested depth elements deep: <a><a>...<f type="float" address="0"/>...</a></a>.
inline QString nestedXml(int depth)
{
    QString xml;
    xml.reserve(depth * 7 + 64);
    for (int i = 0; i < depth; ++i)
        xml += QStringLiteral("<a>");
    xml += QStringLiteral("<f type=\"float\" address=\"0\"/>");
    for (int i = 0; i < depth; ++i)
        xml += QStringLiteral("</a>");
    return xml;
}
} // namespace hostile
