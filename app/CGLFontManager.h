#pragma once

#include "app/GLObject.h"
#include "app/IGLFontManager.h"
#include "app/SFontBundle.h"
#include "app/STextureAtlas.h"
#include "app/STextureFont.h"

#include <QSet>
#include <QVector>
#include <QtGui/qopengl.h>

#include <array>
#include <map>
#include <memory>

// The glyphs of one size above 10 drawn so far, kept across lines and frames: an atlas of their own with a vertex
// per glyph and halo. A size whose atlas fills up starts again with the glyphs of the line at hand.
struct SDrawnGlyphs
{
    std::unique_ptr<STextureAtlas> atlas; // 640 x 500 alpha
    std::unique_ptr<STextureFont> font;   // the glyphs, their halos in its outline font
    QVector<float> vertices;
    QSet<quint16> numbered; // characters with vertices
    GLBuffer vertexBuffer;
    bool uploaded = false; // the atlas texture and the vertex buffer hold every glyph loaded
};

// One font of the bundle: its eleven pre-rendered sizes in one atlas with one vertex per glyph and halo, and its
// sizes above 10 (metrics, plus the glyphs drawn so far).
struct SGLFont
{
    static constexpr int sizeCount = 11;

    GLBuffer vertexBuffer;
    std::unique_ptr<STextureAtlas> atlas;                       // 1280 x 1000 alpha; null without a view (metrics only)
    std::array<std::unique_ptr<STextureFont>, sizeCount> sizes; // index = size parameter
    QString glyphSet;                                           // the characters, in vertex order
    std::map<int, std::unique_ptr<STextureFont>> dynamicFonts;  // size parameter above 10 -> metrics
    std::map<int, SDrawnGlyphs> drawnSizes;                     // size parameter above 10 -> glyphs drawn
    QByteArray fontData;
};

// Where the view's camera stands, as the text drawing needs it.
struct STextViewport
{
    int width = 0;
    int height = 0;
    float rotation = 0.0f;      // degrees
    double unitsPerPixel = 1.0; // world units per pixel
    QPointF origin;             // world point at the lower-left corner
};

// Draws and measures the 2D map labels with glyph atlases built by FreeType from the font bundle.
// Used on the GUI thread with the view's context current.
class CGLFontManager : public IGLFontManager
{
public:
    explicit CGLFontManager(const SFontBundle& bundle);
    ~CGLFontManager() override;
    CGLFontManager(const CGLFontManager&) = delete;
    CGLFontManager& operator=(const CGLFontManager&) = delete;

    void beginDraw() override;
    void endDraw() override;
    void initialize(IViewer* view) override;
    int release() override;
    void initializeMetrics() override;
    bool selectFont(uchar styleId) override;
    void drawText(const QString& line, const STextDrawParams& params) override;
    void drawTextAlongPath(const QString& text, const STextDrawParams& params, const QVector<QPointF>& path,
                           float t) override;
    QSize textSizeForStyle(uchar styleId, const QString& text, int param) override;
    QSize textSize(const QString& text, int param) override;
    QSize textSizeForFont(const QString& fontName, const QString& text, int param) override;

    // Pixel size of a size parameter above 10: half of it plus 2, read as millimetres at 96 dots per inch.
    static int dynamicPixelSize(int param);

    // Font of a file name, or null.
    const SGLFont* font(const QString& fontName) const;
    const SGLFont* currentFont() const { return m_current; }

protected:
    // The camera of the view; overridable for views without a 2D camera. False: nothing can be drawn.
    virtual bool viewport(STextViewport& viewport) const;

private:
    struct LineGlyph
    {
        const STextureGlyph* glyph;
        float x;
    };

    void prepareFont(const QString& name, SGLFont& font, bool withAtlas);
    void releaseFont(SGLFont& font);
    STextureFont* dynamicFont(SGLFont& font, int param);
    // The drawn glyphs of param with those of line added (and uploaded); null when the size has no metrics.
    SDrawnGlyphs* drawnGlyphs(SGLFont& font, int param, const QString& line);
    // Glyphs of a line at param with their x positions, and the line width; binds the matching pair.
    bool prepareLine(const QString& line, int param, QVector<LineGlyph>& glyphs, float& width, float& height,
                     bool draw);
    void bindPair(bool dynamic);
    void uploadAtlas(STextureAtlas& atlas);
    void releaseAtlas(STextureAtlas& atlas);
    void drawPoint(GLint index);

    IViewer* m_view = nullptr;
    std::map<QString, std::unique_ptr<SGLFont>> m_fonts;
    SFontBundle m_bundle;
    SGLFont* m_current = nullptr;
    GLProgram m_program;
    int m_viewportRotationLocation = -1;
    int m_scaleLocation = -1;
    int m_rotateLocation = -1;
    int m_shiftLocation = -1;
    int m_translateLocation = -1;
    int m_colorLocation = -1;
    int m_useBackgroundLocation = -1;
    int m_reserved[2] = {-1, -1};
    int m_backgroundColorLocation = -1;
    SDrawnGlyphs* m_dynamic = nullptr; // the glyphs of the size above 10 last prepared for drawing
    bool m_dynamicBound = false;
    bool m_pairBound = false;
    STextViewport m_viewport; // of the current beginDraw
};
