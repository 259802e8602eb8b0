#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>

#include <memory>

struct STextureAtlas;

// One rasterised glyph: its bitmap box, advance, place in the atlas and kerning against preceding characters.
struct STextureGlyph
{
    quint16 index = 0; // vertex index once uploaded
    int width = 0;     // bitmap pixels
    int height = 0;
    int offsetX = 0; // bitmap left bearing
    int offsetY = 0; // bitmap top bearing
    float advanceX = 0.0f;
    float advanceY = 0.0f;
    float s0 = 0.0f, t0 = 0.0f, s1 = 0.0f, t1 = 0.0f; // atlas coordinates
    QMap<quint16, float> kerning;                     // previous character -> pixel offset (non-zero pairs only)

    float kerningAfter(QChar previous) const { return kerning.value(previous.unicode(), 0.0f); }
};

// One face in one pixel size, with its glyphs rasterised by FreeType into an atlas (or metrics only without one).
struct STextureFont
{
    enum OutlineType
    {
        NoOutline = 0,
        Edge = 1,
        OuterBorder = 2,
        InnerBorder = 3
    };

    QHash<quint16, STextureGlyph> glyphs;
    std::unique_ptr<STextureFont> outlineFont; // the halo glyphs (outline type != 0 with an atlas)
    STextureAtlas* atlas = nullptr;            // not owned; null: metrics only
    QString fileName;                          // empty: fontData is used
    QByteArray fontData;                       // a TrueType file
    int size = 0;                              // the requested cap height; the fitted pixel size after fitting
    int hinting = 1;
    int outlineType = NoOutline;
    float outlineThickness = 1.0f;
    float height = 0.0f;
    float linegap = 0.0f;
    float ascender = 0.0f;
    float descender = 0.0f;

    // Pixel size used to rasterise (the fitted size); 0 while the face could not be loaded.
    int pixelSize = 0;
    // Face glyph index of each loaded character (kerning look-ups), and the characters the face lacks.
    QHash<quint16, quint32> faceIndices;
    QSet<quint16> absent;

    STextureFont(const QByteArray& fontData, STextureAtlas* atlas, int size, int outlineType,
                 float outlineThickness = 1.0f);
    ~STextureFont();
    STextureFont(const STextureFont&) = delete;
    STextureFont& operator=(const STextureFont&) = delete;

    // Fits the pixel size so that a capital I is `size` pixels tall, reads the size metrics and loads the
    // glyphs of charset. Returns false when the face or its size cannot be loaded (the font stays empty).
    bool initialize(const QString& charset);

    // Fits from a single 1024-pixel rendering of the capital I instead of the stepwise search (large sizes);
    // loads no glyphs.
    bool initializeScaled();

    // Loads the glyphs of text that are not loaded yet (and their halos), with the kerning of each new glyph
    // after and before every loaded one. Characters the face lacks are skipped. Returns the number of glyphs
    // that could not be stored (atlas full).
    int loadGlyphs(const QString& text);

    // Takes the fitted pixel size and the size metrics of another font of the same face and size.
    void copySizeMetrics(const STextureFont& from);

    bool isValid() const { return pixelSize > 0; }
    const STextureGlyph* glyph(QChar c) const;

    // Line width: the sum over characters with glyphs of kerning with the previous character plus advance.
    float lineWidth(const QString& text) const;

    // Largest pixel size a font is rasterised in; larger requests leave the font empty.
    static constexpr int maxPixelSize = 4096;
};
