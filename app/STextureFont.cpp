#include "app/STextureFont.h"

#include "app/STextureAtlas.h"

#include <QFile>
#include <QVector>
#include <QtGlobal>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H
#include FT_BITMAP_H

#include <cmath>
#include <cstdio>

namespace
{

// The FreeType error header is included a second time with its macros redefined, so that its list
// expands to one switch case per error code. Its include guard is undefined first, since
// freetype.h has already pulled it in.
const char* freeTypeErrorText(FT_Error error)
{
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s)                                                                                           \
    case v:                                                                                                            \
        return s;
#define FT_ERROR_START_LIST switch (error) {
#define FT_ERROR_END_LIST }
#include FT_ERRORS_H
    // Reached when no case matches, because the end macro closes just the switch.
    return "unknown error";
}

void logFreeTypeError(FT_Error error)
{
    std::fprintf(stderr, "FT_Error (0x%02x) : %s\n", unsigned(error), freeTypeErrorText(error));
}

void logFreeTypeError(int line, FT_Error error)
{
    std::fprintf(stderr, "FT_Error (line %d, code 0x%02x) : %s\n", line, unsigned(error), freeTypeErrorText(error));
}

// A FreeType library with one face opened from a font in memory (or a file), closed again on destruction. A face
// that cannot be opened is logged ("cannot load face") and face() is null.
class FaceHandle
{
public:
    FaceHandle(const QByteArray& data, const QString& fileName)
    {
        open(data, fileName);
        if (!m_face)
            qWarning("cannot load face");
    }
    ~FaceHandle()
    {
        // The face belongs to the library, and FT_Done_FreeType would free it too, so the face has
        // to go first.
        if (m_face)
            FT_Done_Face(m_face);
        if (m_library)
            FT_Done_FreeType(m_library);
    }
    // A copy would release the same face and library a second time.
    FaceHandle(const FaceHandle&) = delete;
    FaceHandle& operator=(const FaceHandle&) = delete;

    FT_Face face() const { return m_face; }
    FT_Library library() const { return m_library; }

private:
    void open(const QByteArray& data, const QString& fileName)
    {
        FT_Error error = FT_Init_FreeType(&m_library);
        if (error) {
            logFreeTypeError(__LINE__, error);
            // Null tells the destructor that there is no library to release.
            m_library = nullptr;
            return;
        }
        if (fileName.isEmpty()) {
            // FreeType keeps reading from these bytes without copying them, so data must stay
            // alive and unchanged as long as the handle.
            error = FT_New_Memory_Face(m_library, reinterpret_cast<const FT_Byte*>(data.constData()),
                                       FT_Long(data.size()), 0, &m_face);
        } else {
            error = FT_New_Face(m_library, QFile::encodeName(fileName).constData(), 0, &m_face);
        }
        if (error) {
            logFreeTypeError(__LINE__, error);
            m_face = nullptr;
            return;
        }
        // Glyphs are looked up by Unicode value, so a face without a Unicode charmap counts as not
        // loadable. It is closed and nulled here, which keeps the destructor from closing it
        // again.
        error = FT_Select_Charmap(m_face, FT_ENCODING_UNICODE);
        if (error) {
            logFreeTypeError(__LINE__, error);
            FT_Done_Face(m_face);
            m_face = nullptr;
        }
    }

    FT_Library m_library = nullptr;
    FT_Face m_face = nullptr;
};

constexpr FT_Int32 renderFlags = FT_LOAD_RENDER | FT_LOAD_FORCE_AUTOHINT;

// Rows of the rendered capital I at the face's current size, or -1.
int capitalRows(FT_Face face)
{
    const FT_UInt index = FT_Get_Char_Index(face, 'I');
    const FT_Error error = FT_Load_Glyph(face, index, renderFlags);
    if (error) {
        logFreeTypeError(__LINE__, error);
        return -1;
    }
    return int(face->glyph->bitmap.rows);
}

bool setPixelSize(FT_Face face, int pixels)
{
    // The upper bound also ends the stepwise search in initialize, which counts up until this
    // returns false.
    if (pixels <= 0 || pixels > STextureFont::maxPixelSize)
        return false;
    // A width of 0 means the same as the height.
    const FT_Error error = FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixels));
    if (error) {
        logFreeTypeError(__LINE__, error);
        return false;
    }
    return true;
}

// Places an 8-bit coverage bitmap in the atlas; returns false (glyph missed) when the atlas is full.
bool placeBitmap(STextureAtlas& atlas, const FT_Bitmap& source, FT_Library library, STextureGlyph& glyph)
{
    FT_Bitmap converted;
    // Initialised even if no conversion follows, because FT_Bitmap_Done below runs on every path.
    FT_Bitmap_Init(&converted);
    const FT_Bitmap* bitmap = &source;
    if (source.pixel_mode != FT_PIXEL_MODE_GRAY && source.rows > 0 && source.width > 0) {
        // Embedded monochrome strikes and other modes become 8-bit coverage.
        if (FT_Bitmap_Convert(library, &source, &converted, 1) == 0) {
            // Conversion yields grey levels from 0 to num_grays - 1, which are stretched to
            // 0..255. A monochrome pixel has 2 levels, so 1 becomes 255; with 4 levels, 2 becomes
            // 2 * 255 / 3 = 170.
            const int levels = converted.num_grays > 1 ? converted.num_grays - 1 : 1;
            for (unsigned r = 0; r < converted.rows; ++r)
                for (unsigned c = 0; c < converted.width; ++c) {
                    unsigned char& p = converted.buffer[r * unsigned(converted.pitch) + c];
                    p = static_cast<unsigned char>(qMin(255, p * 255 / levels));
                }
            bitmap = &converted;
        }
    }

    const int w = int(bitmap->width);
    const int h = int(bitmap->rows);
    // An empty bitmap, such as that of a space, goes through here as well; it copies no pixels and
    // its texture coordinates collapse to a point.
    const QRect region = atlas.allocate(w, h);
    bool placed = region.x() >= 0;
    if (placed) {
        if (w > 0 && h > 0 && bitmap->buffer) {
            const unsigned char* top = bitmap->buffer;
            int pitch = bitmap->pitch;
            // With 3 rows and a pitch of -4 the top row starts at byte 8, and the negative pitch
            // then leads setRegion to bytes 4 and 0.
            if (pitch < 0) // upward flow: the buffer starts with the bottom row
                top = bitmap->buffer + (h - 1) * -pitch;
            atlas.setRegion(region.x(), region.y(), w, h, top, pitch);
        }
        // Fractions of the atlas size without the padding: x 64 and width 16 in an atlas 512 wide
        // give s0 = 0.125 and s1 = 0.15625. They hold only while the atlas keeps its size.
        glyph.s0 = float(region.x()) / float(atlas.width);
        glyph.t0 = float(region.y()) / float(atlas.height);
        glyph.s1 = float(region.x() + w) / float(atlas.width);
        glyph.t1 = float(region.y() + h) / float(atlas.height);
    }
    FT_Bitmap_Done(library, &converted);
    return placed;
}

} // namespace

// Stores the parameters only; the font stays invalid until initialize or initializeScaled
// succeeds. The atlas must outlive it.
STextureFont::STextureFont(const QByteArray& fontData_, STextureAtlas* atlas_, int size_, int outlineType_,
                           float outlineThickness_)
    : atlas(atlas_), fontData(fontData_), size(size_), outlineType(outlineType_), outlineThickness(outlineThickness_)
{}

STextureFont::~STextureFont() = default;

// The pointer leads into the glyphs table, so do not keep it across a call that clears or extends
// the table.
const STextureGlyph* STextureFont::glyph(QChar c) const
{
    const auto it = glyphs.constFind(c.unicode());
    return it == glyphs.constEnd() ? nullptr : &it.value();
}

// Advances of 10 and 9 with a kerning of -1 between them give 18. A preceding character without a
// glyph has no kerning entry and adds 0.
float STextureFont::lineWidth(const QString& text) const
{
    float width = 0.0f;
    for (int i = 0; i < text.size(); ++i) {
        const STextureGlyph* g = glyph(text[i]);
        if (!g)
            continue;
        if (i > 0)
            width += g->kerningAfter(text[i - 1]);
        width += g->advanceX;
    }
    return width;
}

// FreeType gives these in 1/64 pixel, and the descender is negative below the baseline. Values
// 768, -192 and 1024 become 12, -3 and 16, leaving a line gap of 16 - 12 - 3 = 1. The face must
// already have its pixel size set.
static void readSizeMetrics(STextureFont& font, FT_Face face)
{
    const FT_Size_Metrics& metrics = face->size->metrics;
    font.ascender = float(metrics.ascender) / 64.0f;
    font.descender = float(metrics.descender) / 64.0f;
    font.height = float(metrics.height) / 64.0f;
    font.linegap = font.height - font.ascender + font.descender;
}

// Copying pixelSize also makes this font valid without opening a face.
void STextureFont::copySizeMetrics(const STextureFont& from)
{
    pixelSize = from.pixelSize;
    height = from.height;
    linegap = from.linegap;
    ascender = from.ascender;
    descender = from.descender;
}

bool STextureFont::initialize(const QString& charset)
{
    // Cleared first, so that each early return leaves the font invalid.
    pixelSize = 0;
    glyphs.clear();
    {
        FaceHandle handle(fontData, fileName);
        FT_Face face = handle.face();
        if (!face)
            return false;

        bool fitted = false;
        if (size > 0 && size <= maxPixelSize && face->ascender > 0) {
            // The first guess makes the ascender as tall as the requested size: 2048 units per em,
            // an ascender of 1900 and size 20 give 21.56, so 22. Capitals are usually lower than
            // the ascender, so the search only goes upwards.
            int pixels = qMax(1, int(std::lround(double(face->units_per_EM) * size / face->ascender)));
            while (setPixelSize(face, pixels)) {
                const int rows = capitalRows(face);
                if (rows < 0)
                    break;
                // Rows can jump by more than one between sizes, so the first size that reaches the
                // height is taken, even if it exceeds it.
                if (rows >= size) {
                    fitted = true;
                    break;
                }
                ++pixels;
            }
            if (fitted) {
                pixelSize = pixels;
                readSizeMetrics(*this, face);
            }
        }
        if (!fitted) {
            qWarning("cannot load face size: %d", size);
            return false;
        }
    }
    size = pixelSize;
    // Has to exist before loadGlyphs, which writes the halos into it. It gets no outline font of
    // its own and shares this atlas.
    if (outlineType != NoOutline && atlas) {
        outlineFont.reset(new STextureFont(fontData, atlas, size, outlineType, outlineThickness));
        outlineFont->fileName = fileName;
        outlineFont->copySizeMetrics(*this);
    }
    // Glyphs missed because the atlas is full do not change the result; true means that the size
    // was fitted.
    loadGlyphs(charset);
    return true;
}

bool STextureFont::initializeScaled()
{
    pixelSize = 0;
    glyphs.clear();
    FaceHandle handle(fontData, fileName);
    FT_Face face = handle.face();
    if (!face)
        return false;
    int rows = -1;
    if (size > 0 && size <= maxPixelSize && setPixelSize(face, 1024))
        rows = capitalRows(face);
    const double scaled = rows > 0 ? std::round(double(size) * 1024.0 / rows) : 0.0;
    if (scaled < 1.0 || scaled > maxPixelSize || !setPixelSize(face, int(scaled))) {
        qWarning("cannot load face size: %d", size);
        return false;
    }
    pixelSize = int(scaled);
    size = pixelSize;
    readSizeMetrics(*this, face);
    return true;
}

int STextureFont::loadGlyphs(const QString& text)
{
    if (!isValid())
        return 0;
    // Opening the face is costly, so text whose characters are all known returns before that.
    bool pending = false;
    for (const QChar c : text) {
        if (!glyphs.contains(c.unicode()) && !absent.contains(c.unicode())) {
            pending = true;
            break;
        }
    }
    if (!pending)
        return 0;

    FaceHandle handle(fontData, fileName);
    FT_Face face = handle.face();
    if (!face)
        return 0;
    if (!setPixelSize(face, pixelSize))
        return 0;

    const bool halos = outlineType != NoOutline && atlas && outlineFont;
    int missed = 0;
    QVector<quint16> added;
    for (const QChar c : text) {
        const quint16 code = c.unicode();
        // Also skips repeats within text. A character that found no room is in neither table and
        // is tried again next time.
        if (glyphs.contains(code) || absent.contains(code))
            continue;
        const FT_UInt glyphIndex = FT_Get_Char_Index(face, code);
        if (glyphIndex == 0) {
            // The face lacks the character: no glyph rather than the face's placeholder box.
            absent.insert(code);
            continue;
        }
        FT_Error error = FT_Load_Glyph(face, glyphIndex, renderFlags);
        if (error) {
            logFreeTypeError(__LINE__, error);
            continue;
        }
        FT_GlyphSlot slot = face->glyph;
        STextureGlyph glyph;
        glyph.width = int(slot->bitmap.width);
        glyph.height = int(slot->bitmap.rows);
        glyph.offsetX = slot->bitmap_left;
        glyph.offsetY = slot->bitmap_top;
        glyph.advanceX = float(slot->advance.x) / 64.0f;
        glyph.advanceY = float(slot->advance.y) / 64.0f;
        // Without an atlas the metrics alone are kept.
        if (atlas && !placeBitmap(*atlas, slot->bitmap, handle.library(), glyph)) {
            ++missed;
            continue;
        }
        glyphs.insert(code, glyph);
        faceIndices.insert(code, glyphIndex);
        added.append(code);

        if (!halos)
            continue;
        // Rendering replaced the outline in the slot by a bitmap, so the glyph is loaded again
        // unrendered to give the stroker an outline.
        error = FT_Load_Glyph(face, glyphIndex, FT_LOAD_NO_BITMAP | FT_LOAD_FORCE_AUTOHINT);
        if (error) {
            logFreeTypeError(__LINE__, error);
            continue;
        }
        FT_Stroker stroker = nullptr;
        error = FT_Stroker_New(handle.library(), &stroker);
        if (error) {
            logFreeTypeError(error);
            break;
        }
        // The radius is in 1/64 pixel: a thickness of 1.5 becomes 96.
        FT_Stroker_Set(stroker, FT_Fixed(outlineThickness * 64.0f), FT_STROKER_LINECAP_ROUND, FT_STROKER_LINEJOIN_ROUND,
                       0);
        FT_Glyph outline = nullptr;
        error = FT_Get_Glyph(face->glyph, &outline);
        if (!error) {
            // Edge strokes both sides of the contour; the border types keep one side, giving a
            // shrunken or a grown shape. On success each call frees its input and replaces
            // outline; on failure outline stays and is released below.
            if (outlineType == Edge)
                error = FT_Glyph_Stroke(&outline, stroker, 1);
            else
                error = FT_Glyph_StrokeBorder(&outline, stroker, outlineType == InnerBorder ? 1 : 0, 1);
        }
        if (!error)
            error = FT_Glyph_To_Bitmap(&outline, FT_RENDER_MODE_NORMAL, nullptr, 1);
        FT_Stroker_Done(stroker);
        if (error) {
            logFreeTypeError(error);
            if (outline)
                FT_Done_Glyph(outline);
            break;
        }
        // After FT_Glyph_To_Bitmap the glyph is a bitmap glyph, which makes this cast valid.
        const FT_BitmapGlyph bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(outline);
        STextureGlyph halo;
        halo.width = int(bitmapGlyph->bitmap.width);
        halo.height = int(bitmapGlyph->bitmap.rows);
        halo.offsetX = bitmapGlyph->left;
        halo.offsetY = bitmapGlyph->top;
        // Same advance as the glyph, so that halo and glyph stay in step along a line.
        halo.advanceX = glyph.advanceX;
        halo.advanceY = glyph.advanceY;
        if (placeBitmap(*atlas, bitmapGlyph->bitmap, handle.library(), halo))
            outlineFont->glyphs.insert(code, halo);
        else
            ++missed;
        FT_Done_Glyph(outline);
    }

    // Kerning of each new glyph after every loaded character, and of every loaded glyph after each new one.
    if (FT_HAS_KERNING(face) && !added.isEmpty()) {
        auto kern = [face](FT_UInt previous, FT_UInt current) {
            FT_Vector kerning{0, 0};
            if (FT_Get_Kerning(face, previous, current, FT_KERNING_DEFAULT, &kerning) != 0)
                return 0.0f;
            return float(kerning.x) / 64.0f;
        };
        const QSet<quint16> addedSet(added.constBegin(), added.constEnd());
        for (const quint16 code : added) {
            const FT_UInt index = faceIndices.value(code);
            STextureGlyph& glyph = glyphs[code];
            // Includes the new character itself, which covers doubled letters.
            for (auto it = faceIndices.constBegin(); it != faceIndices.constEnd(); ++it) {
                const float after = kern(it.value(), index);
                if (after != 0.0f)
                    glyph.kerning.insert(it.key(), after);
                // With A loaded and T and V new, the pass for V stores V after A, T and V, and A
                // after V; T after V is left to the pass for T.
                if (addedSet.contains(it.key()))
                    continue; // pairs of two new glyphs are covered from the other side
                const float before = kern(index, it.value());
                if (before != 0.0f)
                    glyphs[it.key()].kerning.insert(code, before);
            }
        }
    }
    return missed;
}
