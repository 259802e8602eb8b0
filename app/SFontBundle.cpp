/*
 * Decodes the label fonts in layers: one readResource opens the file, the other checks the magic
 * and takes the length-prefixed payload, and read uncompresses it and replaces fonts, styles and
 * character set in stream order. Each loop ends at the first failed read, so damaged data keeps
 * the entries before it.
 */
#include "app/SFontBundle.h"

#include <QDataStream>
#include <QFile>
#include <QtGlobal>

#include <cstring>

const char SFontBundle::magic[4] = {'F', 'N', 'T', '\0'};

void SFontBundle::read(const QByteArray& payload)
{
    if (payload.isEmpty())
        return;

    // A payload that does not uncompress gives an empty array: every count then reads as 0.
    const QByteArray data = qUncompress(payload);
    QDataStream in(data);
    in.setVersion(QDataStream::Qt_5_12);

    qint32 fontCount = 0;
    in >> fontCount;
    fonts.clear();
    // The count comes from the data, so it must not size the reservation unchecked: 5000 reserves
    // 1024, a negative count 1.
    fonts.reserve(qMax(qMin(fontCount, 1024), 1));
    for (qint32 i = 0; i < fontCount && in.status() == QDataStream::Ok; ++i) {
        SFontFile file;
        in >> file.name >> file.data;
        if (in.status() != QDataStream::Ok)
            break;
        fonts[file.name] = file;
    }

    qint32 styleCount = 0;
    in >> styleCount;
    styles.clear();
    for (qint32 i = 0; i < styleCount && in.status() == QDataStream::Ok; ++i) {
        quint8 id = 0;
        SFontStyle style;
        in >> id >> style.description >> style.fontName;
        if (in.status() != QDataStream::Ok)
            break;
        styles[id] = style;
    }

    QString chars;
    in >> chars;
    charset = chars;
    flag = 0;
}

bool SFontBundle::readResource(QIODevice& device)
{
    QDataStream in(&device);
    in.setVersion(QDataStream::Qt_5_12);
    char head[4] = {};
    if (in.readRawData(head, 4) != 4 || memcmp(head, magic, 4) != 0)
        return false;
    QByteArray payload;
    in >> payload;
    // The result tells of the magic only; how much of the payload could be read does not change
    // it.
    read(payload);
    return true;
}

bool SFontBundle::readResource(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return readResource(file);
}
