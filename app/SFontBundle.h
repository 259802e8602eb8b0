#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QVector>

class QIODevice;

// One TrueType font of the label font bundle.
struct SFontFile
{
    QString name;    // the file name, also the key in SFontBundle::fonts
    QByteArray data; // the complete TrueType file
    // Owned by the font manager; empty and zero after reading.
    QString managerName;
    quint8 managerFlag0 = 0;
    quint8 managerFlag1 = 0;
};

// One label style: which font the labels of this style use.
struct SFontStyle
{
    QString description;
    QString fontName;
};

// The fonts, label styles and character set of the 2D map labels, read from the ":/font" resource.
//
// Resource layout: "FNT\0", then a QByteArray as Qt's data stream writes it (big-endian uint32 length, then
// the bytes) holding qCompress(payload). The payload (big-endian, Qt 5.12 stream version) is: int32 font count,
// per font QString name + QByteArray data; int32 style count, per style uint8 id + QString description +
// QString font name; QString character set.
struct SFontBundle
{
    QHash<QString, SFontFile> fonts;
    QMap<uchar, SFontStyle> styles;
    QString charset;
    quint8 flag = 0;                        // for the font manager
    QHash<QString, QVector<int>> fontSizes; // per-font size subsets; empty: every size is prepared

    // Fills the bundle from the compressed payload (the QByteArray that follows the magic).
    // An empty payload leaves the bundle unchanged.
    void read(const QByteArray& payload);

    // Reads a whole resource: checks the magic and reads the payload. A device that cannot be read or a wrong
    // magic leaves the bundle unchanged and returns false.
    bool readResource(QIODevice& device);
    bool readResource(const QString& path = QStringLiteral(":/font"));

    static const char magic[4];
};
