#include "render/objects/SAnimationDescription.h"

#include <QDataStream>

namespace
{
// A string of the stream: its byte length is checked against the limit and the bytes left before anything is
// allocated.
bool readString(QDataStream& s, const QByteArray& bytes, int maxChars, QString& out)
{
    quint32 length = 0;
    s >> length;
    if (s.status() != QDataStream::Ok)
        return false;
    if (length == 0xFFFFFFFFu) {
        out = QString();
        return true;
    }
    const qint64 left = bytes.size() - s.device()->pos();
    if (length % 2 != 0 || length > quint32(maxChars) * 2 || qint64(length) > left)
        return false;
    const int units = int(length / 2);
    const char* p = bytes.constData() + s.device()->pos();
    QString text(units, Qt::Uninitialized);
    for (int i = 0; i < units; ++i)
        text[i] = QChar(ushort((uchar(p[2 * i]) << 8) | uchar(p[2 * i + 1])));
    s.skipRawData(int(length));
    out = text;
    return true;
}
} // namespace

bool readAnimationDescription(const QByteArray& bytes, SAnimationDescription& d)
{
    d = SAnimationDescription();
    QDataStream s(bytes);
    s.setByteOrder(QDataStream::BigEndian);
    s.setVersion(QDataStream::Qt_5_12);
    s.setFloatingPointPrecision(QDataStream::DoublePrecision);

    qint16 index = 0;
    qint32 key = 0;
    qint8 lod = 0;
    quint16 count = 0;
    s >> index;
    if (s.status() != QDataStream::Ok)
        return false;
    d.animationIndex = index;
    s >> key;
    if (s.status() != QDataStream::Ok)
        return false;
    d.key = key;
    s >> lod;
    if (s.status() != QDataStream::Ok)
        return false;
    d.levelOfDetail = lod;
    s >> count;
    if (s.status() != QDataStream::Ok)
        return false;
    for (int i = 0; i < int(count); ++i) {
        SAnimationCommandRecord c;
        s >> c.kind >> c.axis >> c.thirdByte;
        if (s.status() != QDataStream::Ok)
            return false;
        if (!readString(s, bytes, SAnimationDescription::kMaxNameChars, c.name)
            || !readString(s, bytes, SAnimationDescription::kMaxSourceChars, c.source))
            return false;
        d.commands.append(c);
    }
    for (float& value : d.parameters) {
        double v = 0.0;
        s >> v;
        if (s.status() != QDataStream::Ok)
            return false;
        value = float(v);
    }
    return true;
}
