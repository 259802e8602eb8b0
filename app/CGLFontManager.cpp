/*
 * Draws and measures map labels from glyph atlases, sending each glyph as one point that carries
 * its box and texture coordinates. initialize builds the text program and the fixed sizes of each
 * font; larger sizes load glyphs as lines need them. Drawing needs initialize, a selected font and
 * beginDraw first, and endDraw last, with the same GL context current throughout. Measuring and
 * drawing share prepareLine, which places the glyphs and, for drawing, binds the vertex buffer and
 * atlas tracked by m_pairBound, m_dynamicBound and m_dynamic.
 */
#include "app/CGLFontManager.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/IViewer.h"
#include "geo/GeoConstants.h"
#include "geo/ICamera2D.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QVector2D>
#include <QtGlobal>

#include <algorithm>
#include <cmath>

namespace
{

constexpr int atlasWidth = 1280;
constexpr int atlasHeight = 1000;
constexpr int dynamicAtlasWidth = 640;
constexpr int dynamicAtlasHeight = 500;
constexpr float dynamicOutlineThickness = 3.0f;
// Four floats of offset and size, then four texture coordinates. The stride of 32 and offset of 16
// bytes in bindPair follow from this layout.
constexpr int floatsPerVertex = 8;

QOpenGLFunctions_4_5_Compatibility* gl()
{
    if (QOpenGLFunctions_4_5_Compatibility* functions = currentGLFunctions())
        return functions;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? context->versionFunctions<QOpenGLFunctions_4_5_Compatibility>() : nullptr;
}

void appendVertex(QVector<float>& vertices, const STextureGlyph* glyph)
{
    // A glyph without a halo still takes the halo's slot, filled with zeros, because drawing looks
    // for the halo at the glyph's index plus one.
    if (!glyph) {
        for (int i = 0; i < floatsPerVertex; ++i)
            vertices.append(0.0f);
        return;
    }
    vertices << float(glyph->offsetX) << float(glyph->offsetY) << float(glyph->width) << float(glyph->height)
             << glyph->s0 << glyph->t0 << glyph->s1 << glyph->t1;
}

void setUniform(int location, const QVector2D& v)
{
    gl()->glUniform2f(location, v.x(), v.y());
}

void setUniform(int location, const QPointF& v)
{
    gl()->glUniform2f(location, float(v.x()), float(v.y()));
}

void setUniform(int location, const QColor& c)
{
    gl()->glUniform4f(location, float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF()));
}

void setUniform(int location, int value)
{
    gl()->glUniform1i(location, value);
}

bool nearZero(double v)
{
    return std::fabs(v) <= 1e-12;
}

} // namespace

QPointF normalizedVector(const QPointF& v)
{
    const double lengthSquared = v.x() * v.x() + v.y() * v.y();
    // Zero vectors come back unchanged, which avoids a division by zero for path segments of no
    // length. (3, 4) has squared length 25 and becomes (0.6, 0.8).
    if ((nearZero(v.x()) && nearZero(v.y())) || nearZero(lengthSquared - 1.0))
        return v;
    return v / std::sqrt(lengthSquared);
}

CGLFontManager::CGLFontManager(const SFontBundle& bundle) : m_bundle(bundle)
{}

CGLFontManager::~CGLFontManager() = default;

// Size 11, the first above the fixed ones, gives (5.5 + 2) / 25.4 * 96 = 28.35, rounded to 28.
int CGLFontManager::dynamicPixelSize(int param)
{
    return int(std::lround((0.5 * param + 2.0) / 25.4 * 96.0));
}

const SGLFont* CGLFontManager::font(const QString& fontName) const
{
    const auto it = m_fonts.find(fontName);
    return it == m_fonts.end() ? nullptr : it->second.get();
}

void CGLFontManager::initializeMetrics()
{
    initialize(nullptr);
}

void CGLFontManager::initialize(IViewer* view)
{
    m_view = view;
    // The fonts are replaced further down, so this pointer and m_dynamic would be left on deleted
    // objects. A font has to be selected again after each initialize.
    m_current = nullptr;
    m_pairBound = false;
    QOpenGLFunctions_4_5_Compatibility* f = view ? gl() : nullptr;
    if (view && !f) {
        qWarning("CGLFontManager: no OpenGL 4.5 compatibility functions; text is measured only");
        m_view = nullptr;
    }

    m_dynamic = nullptr;
    if (m_view) {
        CShaderProgramBuilder builder(QStringLiteral("text"), 330);
        builder.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/text.vsh"))
            .addStage(CShaderProgramBuilder::Geometry, QStringLiteral(":/text.gsh"))
            .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/text.fsh"))
            .bindAttribute("position", 0)
            .bindAttribute("texC", 1);
        m_program = builder.build();
        if (!m_program.isValid()) {
            // A text program that fails is never used: text is measured only.
            qWarning("CGLFontManager: text program does not link: %s", qPrintable(builder.log()));
        } else {
            const GLuint program = m_program;
            f->glUseProgram(program);
            m_colorLocation = f->glGetUniformLocation(program, "color");
            m_rotateLocation = f->glGetUniformLocation(program, "rotate");
            m_translateLocation = f->glGetUniformLocation(program, "translate");
            m_shiftLocation = f->glGetUniformLocation(program, "shift");
            m_scaleLocation = f->glGetUniformLocation(program, "scale");
            m_viewportRotationLocation = f->glGetUniformLocation(program, "viewportRotation");
            m_useBackgroundLocation = f->glGetUniformLocation(program, "useBackground");
            m_backgroundColorLocation = f->glGetUniformLocation(program, "backgroundColor");
            // The sampler reads texture unit 0, the unit bindPair activates. The value stays with
            // the program, so setting it once is enough.
            f->glUniform1i(f->glGetUniformLocation(program, "tex"), 0);
            f->glUseProgram(0);
        }
    }

    for (auto it = m_bundle.fonts.constBegin(); it != m_bundle.fonts.constEnd(); ++it) {
        std::unique_ptr<SGLFont>& slot = m_fonts[it.key()];
        if (slot && m_view)
            releaseFont(*slot);
        slot.reset(new SGLFont);
        slot->fontData = it.value().data;
        prepareFont(it.key(), *slot, m_view != nullptr);
    }
}

void CGLFontManager::prepareFont(const QString& name, SGLFont& font, bool withAtlas)
{
    if (withAtlas)
        font.atlas.reset(new STextureAtlas(atlasWidth, atlasHeight, 1));
    font.glyphSet = m_bundle.charset;

    // A font without an entry here gets all eleven sizes. With one, the sizes it leaves out stay
    // null and prepareLine fails for them.
    const auto subset = m_bundle.fontSizes.constFind(name);
    for (int i = 0; i < SGLFont::sizeCount; ++i) {
        if (subset != m_bundle.fontSizes.constEnd() && !subset->contains(i))
            continue;
        // Size parameter 0 gives 7, 5 gives 17 and 10 gives 27. The sizes of a font share its
        // atlas, so one texture binding serves them all.
        std::unique_ptr<STextureFont> size(
            new STextureFont(font.fontData, font.atlas.get(), 2 * i + 7,
                             withAtlas ? STextureFont::OuterBorder : STextureFont::NoOutline));
        size->initialize(font.glyphSet);
        font.sizes[size_t(i)] = std::move(size);
    }
    if (!withAtlas)
        return;

    QVector<float> vertices;
    int count = 0;
    for (const std::unique_ptr<STextureFont>& size : font.sizes) {
        if (!size)
            continue;
        for (const QChar c : font.glyphSet) {
            auto it = size->glyphs.find(c.unicode());
            if (it == size->glyphs.end())
                continue;
            // Glyph and halo take consecutive vertices, so glyphs get 0, 2, 4 and so on, and the
            // halo of the glyph at 4 is vertex 5. The 16-bit index limits the buffer to 65536
            // vertices over all sizes together.
            it->index = quint16(count++);
            appendVertex(vertices, &it.value());
            const STextureGlyph* halo = size->outlineFont ? size->outlineFont->glyph(c) : nullptr;
            appendVertex(vertices, halo);
            ++count;
        }
    }

    QOpenGLFunctions_4_5_Compatibility* f = gl();
    font.vertexBuffer = GLBuffer::create();
    f->glBindBuffer(GL_ARRAY_BUFFER, font.vertexBuffer);
    f->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.constData(), GL_STATIC_DRAW);
    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    uploadAtlas(*font.atlas);
}

void CGLFontManager::releaseFont(SGLFont& font)
{
    font.drawnSizes.clear();
    font.vertexBuffer.reset();
    if (font.atlas)
        releaseAtlas(*font.atlas);
}

void CGLFontManager::uploadAtlas(STextureAtlas& atlas)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!atlas.id.isValid())
        atlas.id = GLTexture::create(GL_TEXTURE_2D);
    f->glBindTexture(GL_TEXTURE_2D, atlas.id);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    GLint alignment = 4;
    // Atlas rows carry no padding, so an alignment of 4 would misread rows whose byte length is
    // not a multiple of four. The old value is restored afterwards because it is state of the
    // whole context.
    f->glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (atlas.depth == 4)
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, atlas.width, atlas.height, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                        atlas.data.constData());
    else if (atlas.depth == 3)
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, atlas.width, atlas.height, 0, GL_RGB, GL_UNSIGNED_BYTE,
                        atlas.data.constData());
    else
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_ALPHA, atlas.width, atlas.height, 0, GL_ALPHA, GL_UNSIGNED_BYTE,
                        atlas.data.constData());
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
}

void CGLFontManager::releaseAtlas(STextureAtlas& atlas)
{
    atlas.id.reset();
}

int CGLFontManager::release()
{
    // The fonts drop their vertex buffers and atlas textures with them.
    m_dynamic = nullptr;
    m_program.reset();
    m_fonts.clear();
    m_current = nullptr;
    m_pairBound = false;
    m_view = nullptr;
    return -1;
}

// An unknown style or a font that is not loaded returns false and keeps the previous selection. On
// success the new font's fixed sizes are bound at once, because the bound flags do not record
// which font they belong to.
bool CGLFontManager::selectFont(uchar styleId)
{
    const auto style = m_bundle.styles.constFind(styleId);
    if (style == m_bundle.styles.constEnd())
        return false;
    const auto it = m_fonts.find(style->fontName);
    if (it == m_fonts.end())
        return false;
    m_current = it->second.get();
    if (m_view)
        bindPair(false);
    return true;
}

// Binds a vertex buffer together with the atlas its texture coordinates refer to: those of
// m_dynamic, or the fixed sizes of the current font.
void CGLFontManager::bindPair(bool dynamic)
{
    if (!m_current)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f)
        return;
    m_dynamicBound = dynamic;
    m_pairBound = true;
    if (dynamic && !m_dynamic)
        return;
    const STextureAtlas* atlas = dynamic ? m_dynamic->atlas.get() : m_current->atlas.get();
    // glVertexAttribPointer records the buffer bound at the time of the call, so this binding has
    // to come before the pointers are set.
    f->glBindBuffer(GL_ARRAY_BUFFER, dynamic ? m_dynamic->vertexBuffer : m_current->vertexBuffer);
    f->glEnableVertexAttribArray(0);
    f->glEnableVertexAttribArray(1);
    f->glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 32, nullptr);
    f->glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, 32, reinterpret_cast<const void*>(16));
    f->glActiveTexture(GL_TEXTURE0);
    f->glBindTexture(GL_TEXTURE_2D, atlas ? atlas->id : 0);
}

bool CGLFontManager::viewport(STextViewport& result) const
{
    const ICamera2D* camera = m_view ? dynamic_cast<const ICamera2D*>(m_view->camera()) : nullptr;
    if (!camera)
        return false;
    const QRect rect = camera->viewport();
    result.width = rect.width();
    result.height = rect.height();
    result.rotation = camera->rotation();
    result.unitsPerPixel = camera->unitsPerPixel();
    result.origin = camera->origin();
    return true;
}

void CGLFontManager::beginDraw()
{
    if (!m_view || !m_program.isValid() || !viewport(m_viewport))
        return;
    gl()->glUseProgram(m_program);
    // Scale from pixels to clip space: a view 800 pixels wide gives 0.0025, so 400 pixels from the
    // centre become 1. qMax prevents a division by zero for an empty view.
    setUniform(m_scaleLocation,
               QVector2D(2.0f / float(qMax(m_viewport.width, 1)), 2.0f / float(qMax(m_viewport.height, 1))));
    const double r = double(m_viewport.rotation) * geo::kDegToRad;
    setUniform(m_viewportRotationLocation, QVector2D(float(std::cos(r)), float(std::sin(r))));
    // The attribute pointers follow the buffer bound at selectFont; bind again on the first draw.
    if (m_current)
        bindPair(false);
}

void CGLFontManager::endDraw()
{
    if (!m_view || !m_program.isValid())
        return;
    gl()->glUseProgram(0);
    if (QOpenGLFunctions_4_5_Compatibility* f = gl()) {
        f->glDisableVertexAttribArray(0);
        f->glDisableVertexAttribArray(1);
        f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    // The arrays are disabled and the buffer is unbound, so the next drawn line has to bind its
    // pair again; this flag makes prepareLine do it.
    m_pairBound = false;
}

// Metrics of a size above 10, made at the first request and kept. An invalid font keeps its slot
// too, so later requests return null without loading it again.
STextureFont* CGLFontManager::dynamicFont(SGLFont& font, int param)
{
    std::unique_ptr<STextureFont>& slot = font.dynamicFonts[param];
    if (!slot) {
        slot.reset(new STextureFont(font.fontData, nullptr, dynamicPixelSize(param), STextureFont::OuterBorder,
                                    dynamicOutlineThickness));
        slot->initializeScaled();
    }
    return slot->isValid() ? slot.get() : nullptr;
}

// Finds or creates the entry of this size, loads the glyphs the line lacks, appends vertices for
// characters not yet numbered and uploads what changed. A line whose glyphs are all present needs
// no upload. Setting m_dynamic to null tells prepareLine that the pair has to be bound again.
SDrawnGlyphs* CGLFontManager::drawnGlyphs(SGLFont& font, int param, const QString& line)
{
    const STextureFont* metrics = dynamicFont(font, param);
    if (!metrics)
        return nullptr;
    constexpr size_t kMaxDrawnSizes = 16; // a few sizes are in use at a time; more start afresh
    // A seventeenth size drops all sixteen at once. m_dynamic points into this map, so it is
    // cleared first; adding entries is harmless to it, as std::map never moves its elements.
    if (font.drawnSizes.size() >= kMaxDrawnSizes && font.drawnSizes.count(param) == 0) {
        m_dynamic = nullptr;
        font.drawnSizes.clear();
    }
    SDrawnGlyphs& drawn = font.drawnSizes[param];
    // Atlas, glyphs, vertices and numbering are emptied together, since old texture coordinates
    // mean nothing in a cleared atlas. The vertex buffer object is kept, and resetting uploaded
    // forces buffer and texture to be filled again.
    const auto start = [&] {
        if (m_dynamic == &drawn)
            m_dynamic = nullptr; // its buffer is about to change: bound again below
        if (!drawn.atlas)
            drawn.atlas.reset(new STextureAtlas(dynamicAtlasWidth, dynamicAtlasHeight, 1));
        drawn.atlas->clear();
        drawn.font.reset(new STextureFont(font.fontData, drawn.atlas.get(), metrics->size, STextureFont::OuterBorder,
                                          dynamicOutlineThickness));
        drawn.font->copySizeMetrics(*metrics);
        drawn.font->outlineFont.reset(new STextureFont(font.fontData, drawn.atlas.get(), metrics->size,
                                                       STextureFont::OuterBorder, dynamicOutlineThickness));
        drawn.font->outlineFont->pixelSize = metrics->pixelSize;
        drawn.vertices.clear();
        drawn.numbered.clear();
        drawn.uploaded = false;
    };
    if (!drawn.font)
        start();
    const int glyphsBefore = drawn.font->glyphs.size();
    if (drawn.font->loadGlyphs(line) > 0) {
        // The atlas is full: only the glyphs of this line from now on.
        start();
        drawn.font->loadGlyphs(line);
    }
    // The count alone would miss a restart that ends with as many glyphs as before, say 40
    // replaced by 40 others; the reset uploaded flag catches that.
    const bool newGlyphs = drawn.font->glyphs.size() != glyphsBefore || !drawn.uploaded;
    const int verticesBefore = drawn.vertices.size();
    for (const QChar c : line) {
        auto it = drawn.font->glyphs.find(c.unicode());
        if (it == drawn.font->glyphs.end() || drawn.numbered.contains(c.unicode()))
            continue;
        drawn.numbered.insert(c.unicode());
        // With three glyphs stored, the array holds 3 * 2 * 8 = 48 floats, so the next glyph
        // becomes vertex 6 and its halo vertex 7.
        it->index = quint16(drawn.vertices.size() / floatsPerVertex);
        appendVertex(drawn.vertices, &it.value());
        appendVertex(drawn.vertices, drawn.font->outlineFont->glyph(c));
    }
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (drawn.vertices.size() != verticesBefore || !drawn.uploaded) {
        if (!drawn.vertexBuffer.isValid())
            drawn.vertexBuffer = GLBuffer::create();
        f->glBindBuffer(GL_ARRAY_BUFFER, drawn.vertexBuffer);
        f->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(drawn.vertices.size() * sizeof(float)), drawn.vertices.constData(),
                        GL_DYNAMIC_DRAW);
        if (m_dynamic == &drawn)
            m_dynamic = nullptr; // the pointers are set again by the caller
    }
    if (newGlyphs) {
        if (!drawn.atlas->id.isValid()) {
            uploadAtlas(*drawn.atlas);
        } else {
            f->glBindTexture(GL_TEXTURE_2D, drawn.atlas->id);
            GLint alignment = 4;
            f->glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
            f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, drawn.atlas->width, drawn.atlas->height, GL_ALPHA,
                               GL_UNSIGNED_BYTE, drawn.atlas->data.constData());
            f->glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        }
        if (m_dynamic == &drawn)
            m_dynamic = nullptr; // the texture binding changed
    }
    drawn.uploaded = true;
    return &drawn;
}

// Fails without a selected font, for a negative param or for a size that is not available; an
// empty line succeeds with width 0 and the font's height. The glyph pointers lead into the source
// font, which drawnGlyphs may rebuild for a later line, so they serve the current line only.
bool CGLFontManager::prepareLine(const QString& line, int param, QVector<LineGlyph>& glyphs, float& width,
                                 float& height, bool draw)
{
    glyphs.clear();
    width = 0.0f;
    height = 0.0f;
    if (!m_current || param < 0)
        return false;

    const STextureFont* source = nullptr;
    if (param < SGLFont::sizeCount) {
        source = m_current->sizes[size_t(param)].get();
        if (!source || !source->isValid())
            return false;
        if (draw && (!m_pairBound || m_dynamicBound))
            bindPair(false);
    } else {
        STextureFont* metrics = dynamicFont(*m_current, param);
        if (!metrics)
            return false;
        if (!draw) {
            metrics->loadGlyphs(line);
            source = metrics;
        } else {
            SDrawnGlyphs* drawn = drawnGlyphs(*m_current, param, line);
            if (!drawn)
                return false;
            source = drawn->font.get();
            // A different size or font, or an entry drawnGlyphs has just changed, no longer
            // matches m_dynamic. It is assigned before the call because bindPair reads it.
            if (!m_pairBound || !m_dynamicBound || m_dynamic != drawn) {
                m_dynamic = drawn;
                bindPair(true);
            }
        }
    }

    float x = 0.0f;
    for (int i = 0; i < line.size(); ++i) {
        const STextureGlyph* glyph = source->glyph(line[i]);
        if (!glyph)
            continue;
        // Kerning depends on the character before, so the first has none. With advances 8 and 7
        // and a kerning of -1, the glyphs stand at 0 and 7 and the width is 14.
        if (i > 0)
            x += glyph->kerningAfter(line[i - 1]);
        glyphs.append(LineGlyph{glyph, x});
        x += glyph->advanceX;
    }
    width = x;
    height = source->height;
    return true;
}

void CGLFontManager::drawPoint(GLint index)
{
    gl()->glDrawArrays(GL_POINTS, index, 1);
}

void CGLFontManager::drawText(const QString& line, const STextDrawParams& params)
{
    if (!m_current || !m_view || !m_program.isValid() || !gl())
        return;
    QVector<LineGlyph> glyphs;
    float width = 0.0f;
    float height = 0.0f;
    if (!prepareLine(line, params.param, glyphs, width, height, true))
        return;

    const double u = m_viewport.unitsPerPixel > 0.0 ? m_viewport.unitsPerPixel : 1.0;
    double tx = (params.position.x() - m_viewport.origin.x()) / u;
    double ty = (params.position.y() - m_viewport.origin.y()) / u;
    // Only horizontal text snaps to whole pixels, which keeps its texels on the pixel grid.
    // Rounding comes before the centring below, because half of an odd width is itself not a whole
    // number.
    if (params.direction[0] == 1.0 && params.direction[1] == 0.0) {
        tx = std::round(tx);
        ty = std::round(ty);
    }
    // Pixels now count from the view's centre. Position 1500, origin 1000 and 2.5 units per pixel
    // give 200; in a view 800 wide that becomes -200.
    tx -= m_viewport.width / 2.0;
    ty -= m_viewport.height / 2.0;
    setUniform(m_translateLocation, QVector2D(float(tx), float(ty)));
    setUniform(m_rotateLocation, QVector2D(float(params.direction[0]), float(params.direction[1])));

    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (params.background) {
        setUniform(m_useBackgroundLocation, 0);
        setUniform(m_colorLocation, params.secondColor);
        for (const LineGlyph& g : glyphs) {
            setUniform(m_shiftLocation, QVector2D(g.x, params.offset));
            drawPoint(g.glyph->index + 1);
        }
    } else {
        // A box behind the line: a frame in the text colour, 1.5 pixels wider on each side than the fill.
        const float H = height;
        const float W = width;
        setUniform(m_shiftLocation, QVector2D(0.0f, 0.0f));
        setUniform(m_useBackgroundLocation, 1);
        setUniform(m_colorLocation, params.textColor);
        f->glBegin(GL_POINTS);
        // In the compatibility profile, setting attribute 0 between glBegin and glEnd emits a
        // vertex, here laid out like a glyph's offset and size. For a width of 100 the frame spans
        // -4.5 to 104.5 and the fill -3 to 103.
        f->glVertexAttrib4f(0, -4.5f, -0.3f * H - 1.5f, W + 9.0f, -H - 3.0f);
        f->glEnd();
        setUniform(m_colorLocation, params.secondColor);
        f->glBegin(GL_POINTS);
        f->glVertexAttrib4f(0, -3.0f, -0.3f * H, W + 6.0f, -H);
        f->glEnd();
    }

    setUniform(m_useBackgroundLocation, 0);
    setUniform(m_colorLocation, params.textColor);
    for (const LineGlyph& g : glyphs) {
        setUniform(m_shiftLocation, QVector2D(g.x, params.offset));
        drawPoint(g.glyph->index);
    }
}

// Places each glyph separately and turns it to follow the path, with the middle of the text at t.
// That parameter runs from 0 to 1 along the chord, the straight line between the end points, not
// along the path's length.
void CGLFontManager::drawTextAlongPath(const QString& text, const STextDrawParams& params, const QVector<QPointF>& path,
                                       float t)
{
    if (!m_current || !m_view || !m_program.isValid() || !gl() || path.size() < 2)
        return;
    const QPointF chord = path.last() - path.first();
    const double L = std::sqrt(QPointF::dotProduct(chord, chord));
    // The negated comparison also rejects NaN. A path that ends where it starts has no chord, so
    // nothing is drawn.
    if (!(L > 0.0) || !std::isfinite(L))
        return;

    QVector<LineGlyph> glyphs;
    float width = 0.0f;
    float height = 0.0f;
    if (!prepareLine(text, params.param, glyphs, width, height, true))
        return;

    // Parameter of each path point along the chord, non-decreasing, 0 at the first and 1 at the last point.
    const int n = path.size();
    QVector<double> s(n);
    s[0] = 0.0;
    for (int i = 1; i < n; ++i) {
        // For the points (0, 0), (3, 4), (10, 0) the middle one gives 30 / 100 = 0.3. Where the
        // path runs backwards the previous value is held, because the binary search below needs
        // sorted parameters.
        const double projected = QPointF::dotProduct(path[i] - path.first(), chord) / (L * L);
        s[i] = qMin(1.0, qMax(s[i - 1], projected));
    }
    s[n - 1] = 1.0;

    QVector<QPointF> normals(n - 1);
    for (int i = 0; i + 1 < n; ++i)
        normals[i] = normalizedVector(perpendicularVector(path[i + 1] - path[i]));

    const double u = m_viewport.unitsPerPixel > 0.0 ? m_viewport.unitsPerPixel : 1.0;
    // Turns pixels into chord parameter. A chord of 500 units at 2.5 units per pixel gives 0.005,
    // so a text 100 pixels wide with t = 0.5 starts at 0.25 and ends at 0.75.
    const double k = u / L;
    const double start = double(t) - 0.5 * double(width) * k;

    struct Placed
    {
        const STextureGlyph* glyph;
        QPointF translate;
        QVector2D rotate;
    };
    QVector<Placed> placed;
    placed.reserve(glyphs.size());
    for (const LineGlyph& g : glyphs) {
        const double p = start + (double(g.x) + 0.5 * double(g.glyph->advanceX)) * k;
        // Segment whose parameter range holds p, past zero-length segments, clamped to the path.
        int i = int(std::upper_bound(s.constBegin(), s.constEnd(), p) - s.constBegin()) - 1;
        // Text longer than the chord gives p below 0 or above 1. With s = {0, 0.3, 1}, p = -0.1
        // takes segment 0 and m = -0.33, which puts the glyph on the straight extension of that
        // segment.
        i = qBound(0, i, n - 2);
        while (i < n - 2 && s[i + 1] <= s[i])
            ++i;
        const double span = s[i + 1] - s[i];
        const double m = span > 0.0 ? (p - s[i]) / span : 0.0;
        const QPointF position = path[i] + m * (path[i + 1] - path[i]);

        // Two segments compute the same averaged normal at their shared point, so the angle
        // changes gradually through a bend instead of jumping there.
        QPointF startNormal = normals[i];
        if (i > 0)
            startNormal = normalizedVector(normals[i] + normals[i - 1]);
        QPointF endNormal = normals[i];
        if (i + 1 < n - 1)
            endNormal = normalizedVector(normals[i] + normals[i + 1]);
        const QPointF normal = normalizedVector((1.0 - m) * startNormal + m * endNormal);
        // A normal of (0, 1) gives angle 0 and rotation (1, 0), as for horizontal text; (-1, 0)
        // gives -90 degrees and rotation (0, 1).
        const double angle = std::atan2(normal.x(), normal.y());
        placed.append(Placed{g.glyph,
                             QPointF((position.x() - m_viewport.origin.x()) / u - m_viewport.width / 2.0,
                                     (position.y() - m_viewport.origin.y()) / u - m_viewport.height / 2.0),
                             QVector2D(float(std::cos(-angle)), float(std::sin(-angle)))});
    }

    setUniform(m_useBackgroundLocation, 0);
    // All halos are drawn before the first letter, so no halo covers a neighbouring letter.
    for (int pass = 0; pass < 2; ++pass) {
        const bool halo = pass == 0;
        setUniform(m_colorLocation, halo ? params.secondColor : params.textColor);
        for (const Placed& g : placed) {
            setUniform(m_translateLocation, g.translate);
            setUniform(m_rotateLocation, g.rotate);
            // The translation marks the glyph's middle, so half the advance is taken back to reach
            // its start.
            setUniform(m_shiftLocation, QVector2D(-0.5f * g.glyph->advanceX, params.offset));
            drawPoint(g.glyph->index + (halo ? 1 : 0));
        }
    }
}

QSize CGLFontManager::textSizeForStyle(uchar styleId, const QString& text, int param)
{
    const auto style = m_bundle.styles.constFind(styleId);
    if (style == m_bundle.styles.constEnd())
        return QSize(-1, -1);
    return textSizeForFont(style->fontName, text, param);
}

// Borrows m_current for the measurement and then restores it. textSize prepares the line without
// drawing, so the pair bound for the selected font stays as it is.
QSize CGLFontManager::textSizeForFont(const QString& fontName, const QString& text, int param)
{
    const auto it = m_fonts.find(fontName);
    if (it == m_fonts.end())
        return QSize(-1, -1);
    SGLFont* saved = m_current;
    m_current = it->second.get();
    const QSize size = textSize(text, param);
    m_current = saved;
    return size;
}

QSize CGLFontManager::textSize(const QString& text, int param)
{
    QVector<LineGlyph> glyphs;
    float width = 0.0f;
    float height = 0.0f;
    if (!prepareLine(text, param, glyphs, width, height, false))
        return QSize(-1, -1);
    // Fractions are cut off, not rounded: a width of 41.9 is reported as 41.
    return QSize(int(width), int(height));
}
