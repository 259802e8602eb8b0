// font-bundle: writes the ":/font" label font bundle from installed TrueType files.
//
//   font-bundle <output> <key>=<font file> ...
//
// The fonts are stored under their keys in the order given. Every label style names one of the keys, and every
// font must have a glyph for each character of the label character set; otherwise the tool fails, so that a
// build never ships a bundle with a missing face or missing glyphs.

#include <QByteArray>
#include <QDataStream>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QVector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>

namespace
{

// A row of the style table. Both strings are UTF-8 and are converted with fromUtf8() before they
// are compared or written; the id goes into the bundle as a single byte.
struct Style
{
    quint8 id;
    const char* description;
    const char* font;
};

// Rows are written in this order, and the font must equal a key from the command line exactly,
// including case. A new row needs no other change here, since the written count comes from the
// array size.
const Style styles[] = {
    {1, u8"Города крупные Ч-122", "LiberationSerif-Bold"},
    {2, u8"Города малые Т-132", "LiberationSansNarrow-Regular"},
    {3, u8"Посёлки городского типа Д-432", "LiberationSansNarrow-BoldItalic"},
    {4, u8"Посёлки не отнесённые к ПГТ Д-432", "LiberationSansNarrow-BoldItalic"},
    {5, u8"Посёлки сельского и дачного типа Т-132", "LiberationSansNarrow-Regular"},
    {6, u8"Отдельные дворы Бм-431", "DejaVuSerifCondensed-Italic"},
    {7, u8"Железнодорожные станции и пристани Д-231", "LiberationSans-Regular"},
    {8, u8"Части города Р-131", "Carlito-Regular"},
    {9, u8"Название сухих канав Бм-431", "DejaVuSerifCondensed-Italic"},
    {10, u8"Название гидрографии Бм-431", "DejaVuSerifCondensed-Italic"},
    {11, u8"Названия морского рельефа Д-431", "LiberationSansNarrow-Italic"},
    {12, u8"Названия островов, кос,мысов,и.т.п Д-231", "LiberationSans-Regular"},
    {13, u8"Названия низменностей,равнин, и.т.п Бм-431", "DejaVuSerifCondensed-Italic"},
    {14, u8"Название хребтов,гор,и.т.п Д-432", "LiberationSansNarrow-BoldItalic"},
    {15, u8"Названия заповедников Р-152", "LiberationSans-Bold"},
    {16, u8"Подписи отметок высот Т-132", "LiberationSansNarrow-Regular"},
    {17, u8"Подписи глубин Т-132", "LiberationSansNarrow-Regular"},
    {18, u8"Номера автодорог", "LiberationSans-Bold"},
    {19, u8"Подписи гос.принадлежности Р-131", "Carlito-Regular"},
    {20, u8"Пояснительные подписи Бм-431", "DejaVuSerifCondensed-Italic"},
    {21, u8"Подписи названий улиц, площадей", "Carlito-Regular"},
};

// The characters for which the map labels prepare glyphs, in the order the glyph atlas is filled.
QString labelCharset()
{
    // The double quote stands twice in the literal below, so the string has 147 characters but 146
    // different ones. Dropping one of them would move each later character forward by one place.
    QString s;
    s += QChar(0x2116);
    s += QStringLiteral("%'(),-.\"\"/0123456789:");
    for (char c = 'A'; c <= 'Z'; ++c)
        s += QLatin1Char(c);
    s += QStringLiteral("[\\]_");
    for (char c = 'a'; c <= 'z'; ++c)
        s += QLatin1Char(c);
    s += QStringLiteral("{} ");
    for (ushort c = 0x410; c <= 0x42F; ++c) {
        s += QChar(c);
        // U+0401 lies outside the run from U+0410 to U+042F, so it is inserted at its alphabetical
        // place; the lower-case loop does the same with U+0451.
        if (c == 0x415)
            s += QChar(0x401);
    }
    for (ushort c = 0x430; c <= 0x44F; ++c) {
        s += QChar(c);
        if (c == 0x435)
            s += QChar(0x451);
    }
    return s;
}

// Collects in missing the characters of charset the font has no glyph for (none when it covers them all);
// false when the font cannot be opened as a Unicode face.
bool missingCharacters(FT_Library library, const QByteArray& data, const QString& charset, QString& missing)
{
    FT_Face face = nullptr;
    // FreeType reads the font in place and makes no copy, so data must stay alive and unchanged
    // until FT_Done_Face().
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data.constData()), FT_Long(data.size()), 0, &face)
        != 0)
        return false;
    bool ok = FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0;
    for (const QChar c : charset) {
        // Glyph index 0 means that the font has no glyph for the character. Without a Unicode
        // charmap the whole charset lands in missing, but the caller tests the return value first.
        if (!ok || FT_Get_Char_Index(face, c.unicode()) == 0)
            missing += c;
    }
    FT_Done_Face(face);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: font-bundle <output> <key>=<font file> ...\n");
        return 2;
    }

    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        std::fprintf(stderr, "font-bundle: cannot initialise FreeType\n");
        return 1;
    }

    const QString charset = labelCharset();
    QStringList keys;
    QVector<QByteArray> datas;
    // Problems are noted instead of ending the run, so one call reports them for all arguments and
    // styles. The output file is not opened until this is known to be false.
    bool failed = false;
    for (int i = 2; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const int eq = arg.indexOf(QLatin1Char('='));
        // -1 means no '=' and 0 an empty key. The split is at the first '=', so the path may
        // contain further ones.
        if (eq <= 0) {
            std::fprintf(stderr, "font-bundle: expected <key>=<font file>, got '%s'\n", argv[i]);
            failed = true;
            continue;
        }
        const QString key = arg.left(eq);
        QFile file(arg.mid(eq + 1));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "font-bundle: cannot read %s\n", qPrintable(file.fileName()));
            failed = true;
            continue;
        }
        const QByteArray data = file.readAll();
        QString missing;
        if (!missingCharacters(library, data, charset, missing)) {
            std::fprintf(stderr, "font-bundle: %s is not a usable Unicode font\n", qPrintable(file.fileName()));
            failed = true;
        } else if (!missing.isEmpty()) {
            std::fprintf(stderr, "font-bundle: %s lacks the characters \"%s\"\n", qPrintable(file.fileName()),
                         missing.toUtf8().constData());
            failed = true;
        }
        if (keys.contains(key)) {
            std::fprintf(stderr, "font-bundle: key %s given twice\n", qPrintable(key));
            failed = true;
        }
        // keys and datas must grow together, as they are paired by index below. A font that failed
        // its check is entered too, so the style check does not also report it as not given; an
        // unreadable file gets both messages.
        keys << key;
        datas << data;
    }
    FT_Done_FreeType(library);

    for (const Style& style : styles) {
        if (!keys.contains(QString::fromUtf8(style.font))) {
            std::fprintf(stderr, "font-bundle: style %d uses the font %s, which was not given\n", style.id, style.font);
            failed = true;
        }
    }
    if (failed)
        return 1;

    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        // The reader has to follow this order: font count, key and file bytes per font, style
        // count, id, description and font key per style, then the character set. It also needs the
        // same stream version.
        out << qint32(keys.size());
        for (int i = 0; i < keys.size(); ++i)
            out << keys[i] << datas[i];
        out << qint32(sizeof(styles) / sizeof(styles[0]));
        for (const Style& style : styles)
            out << style.id << QString::fromUtf8(style.description) << QString::fromUtf8(style.font);
        out << charset;
    }

    QFile output(QString::fromLocal8Bit(argv[1]));
    if (!output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "font-bundle: cannot write %s\n", argv[1]);
        return 1;
    }
    QDataStream out(&output);
    out.setVersion(QDataStream::Qt_5_12);
    out.writeRawData("FNT", 4); // three characters and the terminating zero byte
    // The stream puts a 32-bit length before the compressed block, and qCompress() starts the
    // block with the uncompressed size, so a reader meets both before the packed data.
    out << qCompress(payload, 9);
    // Closing flushes the buffered bytes, so a full disk may show only now; the error test has to
    // come after it. A partly written file is removed.
    output.close();
    if (out.status() != QDataStream::Ok || output.error() != QFileDevice::NoError) {
        std::fprintf(stderr, "font-bundle: writing %s failed\n", argv[1]);
        output.remove();
        return 1;
    }
    std::printf("font-bundle: %d fonts, %d styles, %d characters, %d bytes uncompressed\n", int(keys.size()),
                int(sizeof(styles) / sizeof(styles[0])), int(charset.size()), int(payload.size()));
    return 0;
}
