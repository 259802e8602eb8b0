#include "render/objects/SAnimationDescription.h"

#include <QDataStream>

#include <type_traits>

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

    // A field is stored only when its bytes were all there; a short read leaves it and the rest at the defaults.
    const auto field = [&s](auto& target) {
        std::remove_reference_t<decltype(target)> value{};
        s >> value;
        if (s.status() != QDataStream::Ok)
            return false;
        target = value;
        return true;
    };
    quint16 count = 0;
    if (!field(d.animationIndex) || !field(d.key) || !field(d.levelOfDetail) || !field(count))
        return false;
    for (int i = 0; i < int(count); ++i) {
        SAnimationCommandRecord c;
        if (!field(c.kind) || !field(c.axis) || !field(c.thirdByte)
            || !readString(s, bytes, SAnimationDescription::kMaxNameChars, c.name)
            || !readString(s, bytes, SAnimationDescription::kMaxSourceChars, c.source))
            return false;
        d.commands.append(c);
    }
    for (float& value : d.parameters) {
        double v = 0.0;
        if (!field(v))
            return false;
        value = float(v);
    }
    return true;
}
