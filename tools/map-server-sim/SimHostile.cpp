#include "SimHostile.h"

#include "tests/HostileInput.h"

#include <QDataStream>
#include <QVector3D>
#include <QtEndian>

namespace sim
{
namespace
{
HostileContent gHostile;

QDataStream& prepared(QDataStream& s)
{
    s.setVersion(QDataStream::Qt_5_12);
    s.setByteOrder(QDataStream::BigEndian);
    return s;
}
} // namespace

bool parseHostileContent(const QString& kinds, HostileContent* content)
{
    HostileContent c;
    for (const QString& kind : kinds.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (kind == QLatin1String("image-bomb"))
            c.imageBomb = true;
        else if (kind == QLatin1String("deep-xml"))
            c.deepXml = true;
        else if (kind == QLatin1String("model-bomb"))
            c.modelBomb = true;
        else if (kind == QLatin1String("scripts"))
            c.scripts = true;
        else
            return false;
    }
    *content = c;
    return true;
}

void setHostileContent(const HostileContent& content)
{
    gHostile = content;
}

const HostileContent& hostileContent()
{
    return gHostile;
}

QByteArray imageBomb()
{
    static const QByteArray bomb = hostile::jpegDeclaring(20000, 20000);
    return bomb;
}

QString nestedDescription(int depth)
{
    return hostile::nestedXml(depth);
}

QByteArray bombModelData()
{
    // One layer of 8192 x 8192 RGBA8 texels, all zero, in Qt's compressed form (made once: about 250 KiB).
    static const QByteArray layer = qCompress(QByteArray(8192 * 8192 * 4, '\0'), 9);
    QByteArray texture;
    {
        QDataStream t(&texture, QIODevice::WriteOnly);
        prepared(t).setFloatingPointPrecision(QDataStream::SinglePrecision);
        // Colour (spec 1 = RGB, alpha, red, green, blue, padding), then the texture record: one layer with its id,
        // flags (source kind 10 = texels, format index 8 = RGBA8, bit 17 no transform, bit 20 compressed layers),
        // 8192 x 8192; then the albedo property's byte.
        t << qint8(1) << quint16(0xFFFF) << quint16(0x8000) << quint16(0x8000) << quint16(0x8000) << quint16(0);
        t << quint32(1);
        t.writeBytes(layer.constData(), uint(layer.size()));
        t << quint32(0) << quint16(0) << quint16(0) << quint64(0);
        t << quint32(10u | (8u << 11) | (1u << 17) | (1u << 20)) << quint16(8192) << quint16(8192) << quint8(0);
    }
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    prepared(out).setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << quint8(4);
    for (int i = 0; i < 4; ++i)
        out << quint32(0) << quint8(1) << quint8(20) << texture << 1.0f;
    return data;
}

QByteArray hostileAnimationDescription(quint16 type, qint32 subtype)
{
    const QStringList bodies = {
        QStringLiteral("return {valueOf: function(){ for(;;){} }}"),
        QStringLiteral("var s='ab';for(var i=0;i<27;i++){s+=s;s.charAt(1)}return s.length"),
        QStringLiteral("var s='x';for(var i=0;i<25;i++)s+=s;return s.indexOf('c')"),
        QStringLiteral("return 1"),
    };
    QByteArray d;
    QDataStream s(&d, QIODevice::WriteOnly);
    prepared(s);
    s << qint16(type) << subtype << qint8(0) << quint16(bodies.size());
    for (const QString& body : bodies)
        s << qint8(2) << qint8(2) << qint8(0) << QString() << body;
    s << QVector3D(0, 0, 0) << QVector3D(0, 0, 0);
    return d;
}
} // namespace sim
