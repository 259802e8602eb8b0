// Drawing description of vector tiles (styles, geometry, bounds of the vertex blob) and the label candidates made
// from label groups. No GL: these are the parts of tile building that only read bytes.
#include "VectorTestBytes.h"

#include "app/IGLFontManager.h"
#include "net/SVectorAnswer.h"
#include "view2d/CTextureDrawer.h"
#include "view2d/IDrawTechnics.h"

#include <gtest/gtest.h>

#include <QDataStream>

namespace
{
// Parses one style the way the description bytes are laid out, big-endian with 4-byte floats. The
// style is returned even when the read fails, because the truncated cases below check which fields
// were filled before the bytes ran out; success is reported apart, through ok.
SDrawStyle readStyle(const QByteArray& bytes, bool* ok = nullptr)
{
    QDataStream stream(bytes);
    stream.setByteOrder(QDataStream::BigEndian);
    // QDataStream otherwise reads a float as 8 bytes, so the ratio would swallow the colour word
    // that follows it.
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    SDrawStyle style;
    const bool read = readDrawStyle(stream, style);
    if (ok)
        *ok = read;
    return style;
}

// Measures a line as 10 pixels per character and 12 pixels high; style 9 is unknown.
class FakeFonts : public IGLFontManager
{
public:
    void beginDraw() override {}
    void endDraw() override {}
    void initialize(IViewer*) override {}
    int release() override { return 0; }
    void initializeMetrics() override {}
    bool selectFont(uchar) override { return true; }
    void drawText(const QString&, const STextDrawParams&) override {}
    void drawTextAlongPath(const QString&, const STextDrawParams&, const QVector<QPointF>&, float) override {}
    QSize textSizeForStyle(uchar styleId, const QString& text, int param) override
    {
        // Recorded so that a test can tell which size parameter the label code measured with; it
        // keeps only the latest call.
        lastParam = param;
        return styleId == 9 ? QSize(-1, -1) : QSize(10 * text.size(), 12);
    }
    // The two other measuring calls give an invalid size, so widths such as 70 or 40 in the tests
    // can only come from textSizeForStyle.
    QSize textSize(const QString&, int) override { return QSize(); }
    QSize textSizeForFont(const QString&, const QString&, int) override { return QSize(); }
    int lastParam = -1;
};
} // namespace

// Each field of the style, as the bits of its words say.
TEST(VectorDescription, StyleFields)
{
    // One encoded style and the fields expected from it. patternBytes is the number of bytes kept,
    // which is less than the announced length when the data is cut short, and ok is the expected
    // result of the read.
    struct Case
    {
        const char* name;
        QByteArray bytes;
        float ratio;
        QRgb rgba;
        qint32 patternWord;
        qint32 derived;
        int patternBytes;
        bool ok;
    };
    // Flags of the style word that change what follows it: bit 30 puts a float ratio before the
    // colour, bit 7 puts a pattern word in place of the colour, and bit 8 adds a 16-bit width
    // after the colour.
    const quint32 ratioBit = 1u << 30;
    const quint32 patternBit = 1u << 7;
    const quint32 widthBit = 1u << 8;
    // v is bits 28..29 of the style word, and the derived word holds v + 1 from bit 4 up and the
    // width from bit 7 up. v = 3 gives 4 << 4, which still ends at bit 6, so the two never
    // overlap. A pattern word with bit 30 set is followed by a length and that many bytes; with
    // bit 30 clear nothing follows. When 100 bytes are announced and 6 remain, the 6 are kept and
    // the read fails.
    const Case cases[] = {
        {"colour only, v = 0", BeBytes().u32(3).u32(0x80FF2010).bytes, 1.0f, qRgba(0xFF, 0x20, 0x10, 0x80), 0, 1 << 4,
         0, true},
        {"ratio then colour, v = 3", BeBytes().u32(ratioBit | (3u << 28) | 3).f32(2.5f).u32(0xFF000000).bytes, 2.5f,
         qRgba(0, 0, 0, 0xFF), 0, 4 << 4, 0, true},
        {"16-bit width after the colour", BeBytes().u32(widthBit | (1u << 28)).u32(0xFFFFFFFF).u16(0xFFFE).bytes, 1.0f,
         qRgba(255, 255, 255, 255), 0, (2 << 4) | (0xFFFE << 7), 0, true},
        {"pattern word without data", BeBytes().u32(patternBit | 4).u32(0x0032000A).bytes, 1.0f, 0, 0x0032000A, 1 << 4,
         0, true},
        {"pattern word with 8 data bytes",
         BeBytes().u32(patternBit | 4).u32((1u << 30) | 7).u32(8).raw(QByteArray(8, 'x')).bytes, 1.0f, 0,
         qint32((1u << 30) | 7), 1 << 4, 8, true},
        {"pattern data cut short by the description end",
         BeBytes().u32(patternBit | 4).u32((1u << 30) | 7).u32(100).raw(QByteArray(6, 'x')).bytes, 1.0f, 0,
         qint32((1u << 30) | 7), 1 << 4, 6, false},
        {"style word alone: the colour reads as zero", BeBytes().u32(3).bytes, 1.0f, 0, 0, 1 << 4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const SDrawStyle style = readStyle(c.bytes, &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_FLOAT_EQ(style.ratio, c.ratio);
        // A pattern word takes the place of the colour, so the zero in the rgba column of those
        // rows is only a filler and is not compared.
        if (!style.hasPattern()) {
            EXPECT_EQ(style.color.rgba(), c.rgba);
        }
        EXPECT_EQ(style.patternWord, c.patternWord);
        EXPECT_EQ(style.derivedWord, c.derived);
        EXPECT_EQ(style.patternData.size(), c.patternBytes);
    }
}

// Sets the three words by hand, without the reader, so that each accessor is checked for its own
// shift and mask. The neighbouring fields are non-zero too, so a mask that is too wide shows up as
// a wrong number.
TEST(VectorDescription, StyleAccessors)
{
    SDrawStyle style;
    style.styleWord = 9 | 0x40 | (8 << 10) | (6 << 19) | (2 << 28);
    // Id in the low bits, Px from bit 16 and Py from bit 23. 25 fits in the seven bits below Py,
    // and 75 reaches bit 29 at most, which leaves bit 30, the sign that pattern data follows,
    // clear.
    style.patternWord = 12 | (25 << 16) | (75 << 23);
    // The stride is twice the number stored from bit 4 up: 3 gives 6 bytes. It is read from the
    // derived word, not from bits 28..29 of the style word.
    style.derivedWord = 3 << 4;
    EXPECT_EQ(style.techniqueNumber(), 9);
    EXPECT_TRUE(style.isPoint());
    EXPECT_EQ(style.patternWidth(), 8);
    EXPECT_EQ(style.patternHeight(), 6);
    EXPECT_EQ(style.stride(), 6);
    EXPECT_EQ(style.patternId(), 12);
    EXPECT_EQ(style.patternPx(), 25);
    EXPECT_EQ(style.patternPy(), 75);
    EXPECT_EQ(style.patternBytesNeeded(), 8 * 6 * 4);
    style.styleWord = (1 << 10) | (8 << 19);
    EXPECT_EQ(style.patternBytesNeeded(), 8 * 4) << "1 pixel wide: a 1D pattern of Ht texels";
}

// Counts are 16-bit when bit 31 of first is set and bytes otherwise; firsts are the running sums.
TEST(VectorDescription, GroupGeometry)
{
    // Groups lie back to back with no length of their own, so the second is found only if the
    // first is read to its exact end. Taking the 16-bit counts of group 0 for bytes would start
    // group 1 in the middle of a count. The part count itself is 16-bit in both forms.
    const QByteArray description = BeBytes()
                                       .u32(3 | 0x20)
                                       .u32(0xFF0000FF) // group 0: flat line
                                       .u32(0x80000000u | 16)
                                       .u16(2)
                                       .u16(300)
                                       .u16(5)
                                       .u32(3)
                                       .u32(0xFF00FF00) // group 1: flat area, byte counts
                                       .u32(8)
                                       .u16(3)
                                       .u8(4)
                                       .u8(0)
                                       .u8(255)
                                       .raw("trailing bytes are ignored")
                                       .bytes;
    const QVector<SDrawGroup> groups = readDrawGroups(description, 2);
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].byteOffset(), 16);
    EXPECT_EQ(groups[0].partCount, 2);
    EXPECT_EQ(groups[0].counts, (QVector<qint32>{300, 5}));
    EXPECT_EQ(groups[0].firsts, (QVector<qint32>{0, 300}));
    EXPECT_EQ(groups[1].byteOffset(), 8);
    EXPECT_EQ(groups[1].counts, (QVector<qint32>{4, 0, 255}));
    // An empty part keeps its place: counts 4, 0, 255 start at 0, 4 and 4, so counts and firsts
    // stay parallel.
    EXPECT_EQ(groups[1].firsts, (QVector<qint32>{0, 4, 4}));
    EXPECT_EQ(groups[1].vertexCount(), 259);
}

// A description that ends early keeps what was read; the huge group count of the level word creates no more
// groups than the bytes held.
TEST(VectorDescription, TruncatedDescription)
{
    // Three counts are announced but only one byte is left. The missing ones stay zero, so the
    // list still has one entry per part and the parts without data draw no vertices.
    const QByteArray description = BeBytes().u32(3).u32(0xFF000000).u32(0).u16(3).u8(4).bytes;
    const QVector<SDrawGroup> groups = readDrawGroups(description, 0x3FFFFF);
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].counts, (QVector<qint32>{4, 0, 0}));
    EXPECT_TRUE(readDrawGroups(QByteArray(), 1000).isEmpty());
}

// The last vertex of a group, with the attributes its technique reads, must lie inside the vertex blob.
TEST(VectorDescription, GroupBounds)
{
    SDrawGroup group;
    // The stored 2 means a stride of 4 bytes. The third argument of drawGroupFits is how many
    // bytes are read at each vertex, which may be more than the stride: with 6, the last vertex at
    // byte 24 reaches 30, past a blob of 28.
    group.style.derivedWord = 2 << 4; // stride 4
    group.first = 8;
    group.counts = {3, 2};
    group.partCount = 2;
    // 5 vertices from byte 8: the last starts at 8 + 4 * 4 = 24 and the position reaches 28.
    EXPECT_TRUE(drawGroupFits(group, 28, 4));
    EXPECT_FALSE(drawGroupFits(group, 27, 4));
    EXPECT_FALSE(drawGroupFits(group, 28, 6)) << "a normal at +4 would be read past the end";
    group.first = qint32(0x80000000u | 8);
    EXPECT_TRUE(drawGroupFits(group, 28, 4)) << "bit 31 is not part of the offset";
    // With the same five vertices the end is 0x7FFFFFF0 + 16 + 4, beyond the largest signed 32-bit
    // number. A 32-bit sum would wrap to a negative end and seem to fit, so the check has to be
    // made in a wider type.
    group.first = 0x7FFFFFF0;
    EXPECT_FALSE(drawGroupFits(group, 28, 4));
    // The offset is still the huge one and the blob is empty, so this passes only if the vertex
    // count is looked at before the offset.
    group.counts = {0};
    group.partCount = 1;
    EXPECT_TRUE(drawGroupFits(group, 0, 4)) << "no vertices read nothing";
    group.first = 0;
    // 196605 vertices of 4 bytes need 786420 bytes, far more than the 262144 given. A total cut to
    // 16 bits would be 65533 vertices, or 262132 bytes, and would wrongly fit.
    group.counts = {65535, 65535, 65535};
    group.partCount = 3;
    EXPECT_FALSE(drawGroupFits(group, 1 << 18, 4));

    // Bytes read at one vertex for a technique number, the kind of value passed as the last
    // argument above: 4 covers the position alone, 6 also a normal at +4.
    EXPECT_EQ(drawTechnicsVertexBytes(3), 4);
    EXPECT_EQ(drawTechnicsVertexBytes(1), 6);
    EXPECT_EQ(drawTechnicsVertexBytes(5), 8);
    EXPECT_EQ(drawTechnicsVertexBytes(9), 6);
}

// Candidates of each element kind, in the order point, area, path, marker.
TEST(VectorLabels, CandidatesOfEachKind)
{
    SVectorFeatureGroup group;
    group.code = 77;
    // Bits 24 and 26 are set too, although they are no options: labels use bits 24..26 for their
    // own kind and marker bit. The flags expected below show that these bits are set anew for each
    // label and not copied from the group.
    group.subCode = qint32(0x7D000000u | (5u << 16) | (3u << 8) | 2u); // options 27..30 set, byte 2 = 5
    group.color = QColor(10, 20, 30, 40);
    group.secondColor = QColor(50, 60, 70, 80);
    // Two points but one direction: points and directions are paired by index, so the second point
    // is left over. Markers are added first here and still come last in the result.
    group.markerTexts.append({QStringLiteral("M"), {QPointF(0.5, 0.5), QPointF(0.25, 0.25)}, {QPointF(1, 0)}});
    SFeatureLineText lineText;
    lineText.text = QStringLiteral("road");
    lineText.value = 20015086.79602057f;
    lineText.polylines.append({{QPointF(0, 0), QPointF(1, 1)}, {0.25f, 0.75f}});
    group.lineTexts.append(lineText);
    SFeatureFramedText framed;
    framed.text = QStringLiteral("Lake  Big one");
    framed.anchor = QPointF(0.5, 0.5);
    framed.rect[0] = 0.25f;
    framed.rect[1] = 0.5f;
    framed.rect[2] = 0.5f;
    framed.rect[3] = 0.25f;
    group.framedTexts.append(framed);
    group.pointTexts.append({QStringLiteral("a  b"), QPointF(0.5, 0.25)});
    group.pointTexts.append({QStringLiteral("a   b"), QPointF(0, 0)});

    FakeFonts fonts;
    // Tile coordinates run from 0 to 1 and are mapped into this rectangle, so the anchor (0.5,
    // 0.25) becomes (0.5 + 0.5 * 0.25, 0.25 + 0.25 * 0.25) = (0.625, 0.3125).
    const QRectF tileRect(0.5, 0.25, 0.25, 0.25);
    const QList<STileLabel> labels = makeLabelCandidates(group, tileRect, &fonts);
    ASSERT_EQ(labels.size(), 5);
    for (const STileLabel& l : labels)
        EXPECT_EQ(l.priority, 77u);
    EXPECT_EQ(fonts.lastParam, 3);

    // Points: split at two spaces; three spaces leave one at the start of the second line.
    const STileLabel& point = labels[0];
    // Bytes 0..2 are kept and the kind is 2; a point takes over none of the options 27..30.
    EXPECT_EQ(point.labelFlags, 0x02050302u);
    EXPECT_EQ(point.color, group.color);
    EXPECT_EQ(point.anchor, QPointF(0.625, 0.3125));
    EXPECT_EQ(point.lines, (QStringList{"a", "b"}));
    EXPECT_EQ(point.lineSizes, (QVector<QSize>{QSize(10, 12), QSize(10, 12)}));
    EXPECT_EQ(point.textWidth, -1);
    EXPECT_EQ(point.textHeight, -1);
    EXPECT_EQ(labels[1].lines, (QStringList{"a", " b"}));

    // Area: bytes 0..1, kind 0, options 27..29 (not 30); the rectangle mapped.
    const STileLabel& area = labels[2];
    EXPECT_EQ(area.labelFlags, 0x38000302u);
    EXPECT_EQ(area.rectPos, QPointF(0.5625, 0.375));
    // A size is only scaled by the tile, 0.5 * 0.25 and 0.25 * 0.25, without adding the tile's
    // corner as the position above does.
    EXPECT_EQ(area.rectSize, QPointF(0.125, 0.0625));
    EXPECT_EQ(area.lines, (QStringList{"Lake", "Big one"}));
    // The widest line counts, "Big one" with 7 characters of 10 pixels, and the heights of both
    // lines are added. Point labels leave these two at -1 and keep a size per line instead.
    EXPECT_EQ(area.textWidth, 70);
    EXPECT_EQ(area.textHeight, 24);

    // Path: bytes 0..2, kind 1, options 27..30; half the equator is one Mercator unit.
    const STileLabel& path = labels[3];
    EXPECT_EQ(path.labelFlags, 0x79050302u);
    EXPECT_NEAR(path.size, 1.0f, 1e-6f);
    ASSERT_EQ(path.paths.size(), 1);
    EXPECT_EQ(path.paths[0].first, QPolygonF(QVector<QPointF>{QPointF(0.5, 0.25), QPointF(0.75, 0.5)}));
    EXPECT_EQ(path.paths[0].second, (QVector<float>{0.25f, 0.75f}));
    EXPECT_TRUE(path.lineSizes.isEmpty());
    EXPECT_EQ(path.textWidth, 40);

    // Marker: second colour, style byte kept, size parameter 1, marker bit; the unpaired point gets no marker.
    const STileLabel& marker = labels[4];
    EXPECT_EQ(marker.labelFlags, 0x06000102u);
    EXPECT_TRUE(marker.isMarker());
    EXPECT_EQ(marker.color, group.secondColor);
    ASSERT_EQ(marker.markers.size(), 1);
    EXPECT_EQ(marker.markers[0].first, QPointF(0.625, 0.375));
    // The direction is passed on as it is; only the position is mapped into the tile.
    EXPECT_EQ(marker.markers[0].second, QPointF(1, 0));
}

TEST(VectorLabels, MarkerStyleZeroAndUnknownStyle)
{
    SVectorFeatureGroup group;
    group.subCode = 9 << 8; // style 0, size parameter 9
    group.markerTexts.append({QStringLiteral("x"), {QPointF(0, 0)}, {QPointF(0, 1)}});
    group.pointTexts.append({QStringLiteral("y"), QPointF(0, 0)});
    FakeFonts fonts;
    const QList<STileLabel> labels = makeLabelCandidates(group, QRectF(0, 0, 1, 1), &fonts);
    ASSERT_EQ(labels.size(), 2);
    EXPECT_EQ(labels[1].styleId(), 1) << "a marker of style 0 is drawn with style 1";
    EXPECT_EQ(labels[1].sizeParam(), 1);
    EXPECT_EQ(fonts.lastParam, 9) << "measured with the group's own style and parameter";

    // Now the style byte is 9, which the fake fonts do not know. Both labels are still made and
    // carry the invalid size of -1, so code that uses them must expect it.
    group.subCode = 9;
    const QList<STileLabel> unknown = makeLabelCandidates(group, QRectF(0, 0, 1, 1), &fonts);
    EXPECT_EQ(unknown[0].lineSizes, (QVector<QSize>{QSize(-1, -1)}));
    EXPECT_EQ(unknown[1].textWidth, -1);
}
