// Font bundle format, skyline atlas packing, glyph rasterisation and text measuring (no GL).

#include "app/CGLFontManager.h"
#include "app/SFontBundle.h"
#include "app/STextureAtlas.h"
#include "app/STextureFont.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

namespace
{

// ---- Byte layout helpers, written from the format (big-endian Qt stream forms) ----

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, reinterpret_cast<uchar*>(b.data()));
    return b;
}

// QString: uint32 byte count, then UTF-16 big-endian code units.
QByteArray streamString(const QString& s)
{
    QByteArray b = be32(quint32(s.size() * 2));
    for (const QChar c : s) {
        b.append(char(c.unicode() >> 8));
        b.append(char(c.unicode() & 0xFF));
    }
    return b;
}

// QByteArray: uint32 byte count, then the bytes.
QByteArray streamBytes(const QByteArray& a)
{
    return be32(quint32(a.size())) + a;
}

// The resource: "FNT\0", the compressed payload as a stream QByteArray.
QByteArray resource(const QByteArray& payload)
{
    return QByteArray("FNT", 4) + streamBytes(qCompress(payload));
}

QByteArray samplePayload()
{
    QByteArray p;
    p += be32(3);
    p += streamString("Alpha") + streamBytes("first data");
    p += streamString("Beta") + streamBytes("beta data");
    p += streamString("Alpha") + streamBytes("later data");
    p += be32(3);
    p += char(7) + streamString(QString::fromUtf8(u8"Станции")) + streamString("Beta");
    p += char(2) + streamString("old") + streamString("Alpha");
    p += char(2) + streamString(QString::fromUtf8(u8"Города")) + streamString("Alpha");
    p += streamString(QString::fromUtf8(u8"№AЁ"));
    return p;
}

const char* const bundledFonts[] = {"Carlito-Regular",
                                    "DejaVuSerifCondensed-Italic",
                                    "LiberationSerif-Bold",
                                    "LiberationSansNarrow-BoldItalic",
                                    "LiberationSansNarrow-Italic",
                                    "LiberationSansNarrow-Regular",
                                    "LiberationSans-Bold",
                                    "LiberationSans-Regular"};

SFontBundle bundledFontBundle()
{
    SFontBundle bundle;
    EXPECT_TRUE(bundle.readResource(QStringLiteral(":/font")));
    return bundle;
}

} // namespace

TEST(FontBundle, ReadsHandWrittenLayout)
{
    QByteArray bytes = resource(samplePayload());
    QBuffer device(&bytes);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    SFontBundle bundle;
    ASSERT_TRUE(bundle.readResource(device));

    ASSERT_EQ(bundle.fonts.size(), 2); // a repeated name keeps one entry with the later data
    EXPECT_EQ(bundle.fonts.value("Alpha").data, QByteArray("later data"));
    EXPECT_EQ(bundle.fonts.value("Alpha").name, QString("Alpha"));
    EXPECT_EQ(bundle.fonts.value("Beta").data, QByteArray("beta data"));
    EXPECT_TRUE(bundle.fonts.value("Beta").managerName.isEmpty());

    ASSERT_EQ(bundle.styles.size(), 2); // a repeated id replaces the earlier style
    EXPECT_EQ(bundle.styles.value(2).description, QString::fromUtf8(u8"Города"));
    EXPECT_EQ(bundle.styles.value(2).fontName, QString("Alpha"));
    EXPECT_EQ(bundle.styles.value(7).fontName, QString("Beta"));
    EXPECT_EQ(bundle.charset, QString::fromUtf8(u8"№AЁ"));
    EXPECT_EQ(bundle.flag, 0);
}

TEST(FontBundle, BadInputLeavesBundleEmptyOrUnchanged)
{
    // Wrong magic: nothing is read.
    {
        QByteArray bytes = resource(samplePayload());
        bytes[3] = 'X';
        QBuffer device(&bytes);
        device.open(QIODevice::ReadOnly);
        SFontBundle bundle;
        EXPECT_FALSE(bundle.readResource(device));
        EXPECT_TRUE(bundle.fonts.isEmpty());
        EXPECT_TRUE(bundle.styles.isEmpty());
        EXPECT_TRUE(bundle.charset.isEmpty());
    }
    // Too short for the magic, and a missing resource.
    {
        QByteArray bytes("FN");
        QBuffer device(&bytes);
        device.open(QIODevice::ReadOnly);
        SFontBundle bundle;
        EXPECT_FALSE(bundle.readResource(device));
        EXPECT_FALSE(bundle.readResource(QStringLiteral(":/no-such-font")));
    }
    SFontBundle filled;
    QByteArray payload = qCompress(samplePayload());
    filled.read(payload);
    ASSERT_EQ(filled.fonts.size(), 2);
    // An empty payload leaves the bundle as it was.
    filled.read(QByteArray());
    EXPECT_EQ(filled.fonts.size(), 2);
    // A payload that does not uncompress reads as zero counts.
    filled.read(QByteArray("not compressed at all"));
    EXPECT_TRUE(filled.fonts.isEmpty());
    EXPECT_TRUE(filled.styles.isEmpty());
    // Truncated payloads and absurd counts end early without a crash or a long loop.
    const QByteArray full = samplePayload();
    for (int cut = 0; cut < full.size(); cut += 7) {
        SFontBundle truncated;
        truncated.read(qCompress(full.left(cut)));
        EXPECT_LE(truncated.fonts.size(), 2);
    }
    SFontBundle huge;
    huge.read(qCompress(be32(0x7FFFFFFF) + streamString("A")));
    EXPECT_LE(huge.fonts.size(), 1);
}

TEST(FontBundle, BuiltResourceHasTheLabelFontsStylesAndCharset)
{
    QFile file(QStringLiteral(":/font"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray raw = file.readAll();
    ASSERT_GT(raw.size(), 8);
    EXPECT_EQ(raw.left(4), QByteArray("FNT", 4));
    EXPECT_EQ(qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(raw.constData() + 4)), quint32(raw.size() - 8));

    const SFontBundle bundle = bundledFontBundle();
    EXPECT_EQ(bundle.fonts.size(), 8);
    for (const char* name : bundledFonts)
        EXPECT_GT(bundle.fonts.value(name).data.size(), 10000) << name;
    ASSERT_EQ(bundle.styles.size(), 21);
    EXPECT_EQ(bundle.styles.firstKey(), 1);
    EXPECT_EQ(bundle.styles.lastKey(), 21);
    for (auto it = bundle.styles.constBegin(); it != bundle.styles.constEnd(); ++it)
        EXPECT_TRUE(bundle.fonts.contains(it->fontName)) << int(it.key());
    EXPECT_EQ(bundle.styles.value(1).description, QString::fromUtf8(u8"Города крупные Ч-122"));

    const QString& cs = bundle.charset;
    ASSERT_EQ(cs.size(), 147);
    EXPECT_EQ(cs[0], QChar(0x2116));
    EXPECT_EQ(cs.mid(1, 10), QString("%'(),-.\"\"/"));
    EXPECT_EQ(cs.indexOf(QChar(0x401)), cs.indexOf(QChar(0x415)) + 1);
    EXPECT_EQ(cs.indexOf(QChar(0x451)), cs.indexOf(QChar(0x435)) + 1);
    EXPECT_EQ(cs.right(1), QString(QChar(0x44F)));
    EXPECT_EQ(cs.indexOf(' '), 80);
}

TEST(FontBundleTool, RefusesFacesThatMissCharactersOrStyles)
{
    const QString caladea = QStringLiteral("/usr/share/fonts/truetype/crosextra/Caladea-Italic.ttf");
    if (!QFile::exists(caladea))
        GTEST_SKIP() << "fonts-crosextra-caladea is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString output = dir.filePath("font.bin");
    QProcess tool;
    tool.start(QStringLiteral(VIEWER_BIN_DIR "/font-bundle"), {output, "Caladea-Italic=" + caladea});
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_NE(tool.exitCode(), 0);
    const QString errors = QString::fromUtf8(tool.readAllStandardError());
    EXPECT_TRUE(errors.contains("lacks the characters")) << qPrintable(errors); // no Cyrillic in this face
    EXPECT_TRUE(errors.contains("style 1 uses the font LiberationSerif-Bold")) << qPrintable(errors);
    EXPECT_FALSE(QFile::exists(output));
}

// ---- Skyline packing ----

TEST(SkylineAtlas, PadsPlacesLowestAndMerges)
{
    STextureAtlas atlas(32, 16);
    using N = STextureAtlas::Node;
    EXPECT_EQ(atlas.nodes, (QVector<N>{{0, 0, 32}}));

    // One pixel of padding right and below.
    EXPECT_EQ(atlas.allocate(9, 4), QRect(0, 0, 9, 4));
    EXPECT_EQ(atlas.nodes, (QVector<N>{{0, 5, 10}, {10, 0, 22}}));
    EXPECT_EQ(atlas.used, 50);

    // The lowest bottom wins: the next box goes right of the first.
    EXPECT_EQ(atlas.allocate(5, 2), QRect(10, 0, 5, 2));
    EXPECT_EQ(atlas.nodes, (QVector<N>{{0, 5, 10}, {10, 3, 6}, {16, 0, 16}}));

    // Filling the rest to the height of the first node merges the neighbours of equal height.
    EXPECT_EQ(atlas.allocate(15, 4), QRect(16, 0, 15, 4));
    EXPECT_EQ(atlas.nodes, (QVector<N>{{0, 5, 10}, {10, 3, 6}, {16, 5, 16}}));
    EXPECT_EQ(atlas.allocate(5, 1), QRect(10, 3, 5, 1));
    EXPECT_EQ(atlas.nodes, (QVector<N>{{0, 5, 32}}));
}

TEST(SkylineAtlas, TieGoesToTheNarrowerNodeAndSpanningNodesAreCut)
{
    STextureAtlas atlas(40, 20);
    using N = STextureAtlas::Node;
    atlas.nodes = {{0, 4, 20}, {20, 8, 8}, {28, 4, 12}};
    // Both wide nodes at y = 4 fit a 6 x 2 box with the same bottom; the narrower one (at x = 28) wins.
    EXPECT_EQ(atlas.allocate(5, 2), QRect(28, 4, 5, 2));
    EXPECT_EQ(atlas.nodes, (QVector<N>{{0, 4, 20}, {20, 8, 8}, {28, 7, 6}, {34, 4, 6}}));

    // A box wider than its node rests on the highest node it spans; the nodes under it are dropped or cut back.
    atlas.nodes = {{0, 2, 4}, {4, 3, 4}, {8, 9, 32}};
    EXPECT_EQ(atlas.allocate(6, 1), QRect(0, 3, 6, 1));
    EXPECT_EQ(atlas.nodes, (QVector<N>{{0, 5, 7}, {7, 3, 1}, {8, 9, 32}}));
}

TEST(SkylineAtlas, FullAtlasRefusesAndCopiesRows)
{
    STextureAtlas atlas(8, 8);
    EXPECT_EQ(atlas.allocate(8, 1), QRect(-1, -1, 0, 0)); // 9 wide with padding
    EXPECT_EQ(atlas.allocate(1, 8), QRect(-1, -1, 0, 0));
    EXPECT_EQ(atlas.allocate(7, 7), QRect(0, 0, 7, 7));
    EXPECT_EQ(atlas.allocate(0, 0), QRect(-1, -1, 0, 0));
    EXPECT_EQ(atlas.used, 64);

    STextureAtlas small(4, 4);
    const unsigned char bitmap[] = {1, 2, 0xEE, 3, 4, 0xEE}; // pitch 3, two rows of two
    const QRect r = small.allocate(2, 2);
    small.setRegion(r.x(), r.y(), 2, 2, bitmap, 3);
    EXPECT_EQ(small.data.left(6), QByteArray("\x01\x02\x00\x00\x03\x04", 6));
    small.clear();
    EXPECT_EQ(small.data, QByteArray(16, '\0'));
    EXPECT_EQ(small.nodes.size(), 1);
    EXPECT_EQ(small.used, 0);
}

// ---- Glyphs and measuring ----

class FontMetrics : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        manager = new CGLFontManager(bundledFontBundle());
        manager->initializeMetrics();
    }
    static void TearDownTestSuite()
    {
        delete manager;
        manager = nullptr;
    }
    static CGLFontManager* manager;
};
CGLFontManager* FontMetrics::manager = nullptr;

// Rows of the rendered capital I at a pixel size (auto-hinted, as the glyphs are loaded).
static int capitalRows(const QByteArray& data, int pixels)
{
    FT_Library library = nullptr;
    FT_Init_FreeType(&library);
    FT_Face face = nullptr;
    int rows = -1;
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data.constData()), FT_Long(data.size()), 0, &face)
        == 0) {
        if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixels)) == 0
            && FT_Load_Glyph(face, FT_Get_Char_Index(face, 'I'), FT_LOAD_RENDER | FT_LOAD_FORCE_AUTOHINT) == 0)
            rows = int(face->glyph->bitmap.rows);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return rows;
}

TEST_F(FontMetrics, CapitalHeightPerSizeParameter)
{
    const SFontBundle bundle = bundledFontBundle();
    for (const char* name : bundledFonts) {
        const SGLFont* font = manager->font(name);
        ASSERT_NE(font, nullptr) << name;
        for (int p = 0; p <= 10; ++p) {
            const STextureFont* size = font->sizes[size_t(p)].get();
            ASSERT_TRUE(size) << name << " " << p;
            const STextureGlyph* capital = size->glyph('I');
            ASSERT_NE(capital, nullptr) << name << " " << p;
            // The smallest pixel size whose capital is at least 2p + 7 rows tall. The auto-hinter rounds the
            // cap height of some faces past a value (e.g. 6 to 8 rows), which then comes out one row taller.
            EXPECT_GE(capital->height, 2 * p + 7) << name << " param " << p;
            EXPECT_LE(capital->height, 2 * p + 8) << name << " param " << p;
            EXPECT_LT(capitalRows(bundle.fonts.value(name).data, size->pixelSize - 1), 2 * p + 7)
                << name << " param " << p;
            // Every face covers the whole character set in every size.
            EXPECT_EQ(size->glyphs.size(), 146) << name << " param " << p;
        }
    }
    // Where the face can show them, the heights are exact: 7 pixels at 0, 27 at 10.
    EXPECT_EQ(manager->font("Carlito-Regular")->sizes[0]->glyph('I')->height, 7);
    EXPECT_EQ(manager->font("LiberationSans-Regular")->sizes[10]->glyph('I')->height, 27);
    EXPECT_EQ(manager->font("DejaVuSerifCondensed-Italic")->sizes[10]->glyph('I')->height, 27);

    // Above 10: (p / 2 + 2) mm at 96 dpi, fitted from one large rendering of the capital.
    EXPECT_EQ(CGLFontManager::dynamicPixelSize(20), 45);
    EXPECT_EQ(CGLFontManager::dynamicPixelSize(11), 28);
    for (const char* name : bundledFonts) {
        EXPECT_GT(manager->textSizeForFont(name, "I", 20).width(), 0);
        const STextureFont* dynamic = manager->font(name)->dynamicFonts.at(20).get();
        ASSERT_NE(dynamic->glyph('I'), nullptr);
        EXPECT_NEAR(dynamic->glyph('I')->height, 45, 1) << name;
    }
}

TEST_F(FontMetrics, WidthIsKerningPlusAdvanceAndMissingCharactersAreSkipped)
{
    const QString font = "LiberationSans-Regular";
    const STextureFont* size = manager->font(font)->sizes[10].get();
    const STextureGlyph* A = size->glyph('A');
    const STextureGlyph* V = size->glyph('V');
    ASSERT_TRUE(A && V);
    const float kern = V->kerningAfter('A');
    EXPECT_LT(kern, 0.0f); // the face kerns "AV"
    EXPECT_EQ(manager->textSizeForFont(font, "AV", 10).width(), int(A->advanceX + kern + V->advanceX));
    EXPECT_EQ(manager->textSizeForFont(font, "VA", 10).width(), int(V->advanceX + A->kerningAfter('V') + A->advanceX));
    EXPECT_EQ(manager->textSizeForFont(font, "AV", 10).height(), int(size->height));

    // Characters outside the character set (and so without glyphs) add nothing.
    const STextureGlyph* En = size->glyph(QChar(0x41D));
    const STextureGlyph* Sha = size->glyph(QChar(0x428));
    ASSERT_TRUE(En && Sha);
    EXPECT_EQ(manager->textSizeForFont(font, QString::fromUtf8(u8"Н\u4E00\u00DFШ"), 10).width(),
              int(En->advanceX + Sha->advanceX));
    EXPECT_EQ(manager->textSizeForFont(font, QString(), 3), QSize(0, int(manager->font(font)->sizes[3]->height)));
    // The same above 10, where the glyphs are loaded for the text: no placeholder box for U+4E00.
    EXPECT_EQ(manager->textSizeForFont(font, QString::fromUtf8(u8"Н\u4E00Ш"), 14),
              manager->textSizeForFont(font, QString::fromUtf8(u8"НШ"), 14));
    // Kerning above 10 also holds for pairs whose characters were first met in different texts.
    manager->textSizeForFont(font, "A", 15);
    manager->textSizeForFont(font, "V", 15);
    const STextureFont* large = manager->font(font)->dynamicFonts.at(15).get();
    ASSERT_TRUE(large->glyph('V') && large->glyph('A'));
    EXPECT_LT(large->glyph('V')->kerningAfter('A'), 0.0f);
    EXPECT_EQ(manager->textSizeForFont(font, "AV", 15).width(),
              int(large->glyph('A')->advanceX + large->glyph('V')->kerningAfter('A') + large->glyph('V')->advanceX));

    // Cyrillic and the numero sign are measured; larger parameters are wider.
    const QString label = QString::fromUtf8(u8"Ёлкино №2");
    int previous = 0;
    for (int p : {0, 5, 10, 11, 20}) {
        const int w = manager->textSizeForFont(font, label, p).width();
        EXPECT_GT(w, previous) << p;
        previous = w;
    }
}

TEST_F(FontMetrics, UnknownStyleFontOrSizeGivesMinusOne)
{
    EXPECT_EQ(manager->textSizeForStyle(0, "A", 3), QSize(-1, -1));
    EXPECT_EQ(manager->textSizeForStyle(22, "A", 3), QSize(-1, -1));
    EXPECT_EQ(manager->textSizeForFont("arial", "A", 3), QSize(-1, -1));
    EXPECT_EQ(manager->textSizeForStyle(1, "A", -1), QSize(-1, -1));
    EXPECT_GT(manager->textSizeForStyle(1, "A", 3).width(), 0);
    // Style 1 uses the bold serif face.
    EXPECT_EQ(manager->textSizeForStyle(1, "Abc", 3), manager->textSizeForFont("LiberationSerif-Bold", "Abc", 3));

    CGLFontManager fresh(bundledFontBundle());
    EXPECT_EQ(fresh.textSize("A", 3), QSize(-1, -1)); // nothing initialised, no current font
    EXPECT_FALSE(fresh.selectFont(1));
    fresh.initializeMetrics();
    EXPECT_EQ(fresh.textSize("A", 3), QSize(-1, -1));
    EXPECT_FALSE(fresh.selectFont(99));
    EXPECT_TRUE(fresh.selectFont(8));
    EXPECT_EQ(fresh.textSize("A", 3), fresh.textSizeForFont("Carlito-Regular", "A", 3));
    // Absurd sizes are refused instead of rasterised.
    EXPECT_EQ(fresh.textSize("A", 1 << 20), QSize(-1, -1));
}

TEST(TextureFont, HalosAndAtlasFull)
{
    const SFontBundle bundle = bundledFontBundle();
    const QByteArray data = bundle.fonts.value("LiberationSans-Regular").data;

    STextureAtlas atlas(256, 256);
    STextureFont font(data, &atlas, 17, STextureFont::OuterBorder);
    ASSERT_TRUE(font.initialize(QString::fromUtf8(u8"IЖ")));
    ASSERT_TRUE(font.outlineFont);
    const STextureGlyph* glyph = font.glyph(QChar(0x416));
    const STextureGlyph* halo = font.outlineFont->glyph(QChar(0x416));
    ASSERT_TRUE(glyph && halo);
    // The halo is one pixel wider on each side.
    EXPECT_NEAR(halo->width, glyph->width + 2, 1);
    EXPECT_NEAR(halo->offsetX, glyph->offsetX - 1, 1);
    EXPECT_NEAR(halo->offsetY, glyph->offsetY + 1, 1);
    // Atlas coordinates point at the glyph's own ink.
    int ink = 0;
    const int x0 = int(glyph->s0 * 256.0f + 0.5f);
    const int y0 = int(glyph->t0 * 256.0f + 0.5f);
    for (int y = y0; y < y0 + glyph->height; ++y)
        for (int x = x0; x < x0 + glyph->width; ++x)
            ink += uchar(atlas.data[y * 256 + x]) > 128;
    EXPECT_GT(ink, glyph->width * glyph->height / 5);

    // An atlas too small for the glyphs: they are missed and not stored, the font stays usable.
    STextureAtlas tiny(12, 12);
    STextureFont crowded(data, &tiny, 17, STextureFont::NoOutline);
    ASSERT_TRUE(crowded.initialize(QString()));
    EXPECT_EQ(crowded.loadGlyphs("WW"), 2);
    EXPECT_EQ(crowded.glyphs.size(), 0);
    EXPECT_EQ(crowded.loadGlyphs(".."), 0);
    EXPECT_NE(crowded.glyph('.'), nullptr);

    // A face that does not load leaves the font empty.
    STextureFont broken(QByteArray("not a font"), nullptr, 10, STextureFont::NoOutline);
    EXPECT_FALSE(broken.initialize("A"));
    EXPECT_FALSE(broken.isValid());
    EXPECT_EQ(broken.lineWidth("A"), 0.0f);
}

TEST(TextVectors, NormalizedAndPerpendicular)
{
    EXPECT_EQ(perpendicularVector(QPointF(2, 3)), QPointF(-3, 2));
    EXPECT_EQ(normalizedVector(QPointF(3, 4)), QPointF(0.6, 0.8));
    EXPECT_EQ(normalizedVector(QPointF(1e-13, -1e-13)), QPointF(1e-13, -1e-13));
    const QPointF almostUnit(1.0 + 1e-13, 0.0);
    EXPECT_EQ(normalizedVector(almostUnit), almostUnit);
}
