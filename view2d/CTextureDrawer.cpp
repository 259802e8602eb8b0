/*
 * Turns a vector answer into a drawable tile, then draws its geometry and labels. buildTile
 * uploads the vertices, parses the description into groups, gives each group a shared technique
 * and a pattern texture, and measures label candidates. drawTile pushes camera-derived state into
 * those techniques before every draw, because they are cached by number and keep what the previous
 * group set. Pattern textures are cached by id across tiles, so a group whose pattern is absent
 * stays undrawn until another tile brings it. releaseResources empties both caches, and the
 * destructor relies on that to avoid freeing techniques twice.
 */
#include "view2d/CTextureDrawer.h"

#include "app/GLCurrent.h"
#include "app/IGLFontManager.h"
#include "app/IViewer.h"
#include "geo/GeoConstants.h"
#include "geo/ICamera2D.h"
#include "net/SVectorAnswer.h"
#include "view2d/IDrawTechnics.h"
#include "view2d/LabelPlacement.h"

#include <QDataStream>
#include <QDebug>
#include <QMap>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <cmath>

namespace
{
// Length of the equator in metres: a metric value over it in normalised Mercator units is 2 * value / this.
constexpr double kEquatorMetres = 40030173.59204114;

// Techniques 4 to 9 sample a pattern; drawTile holds their groups back while the texture is 0.
bool isTextured(int technique)
{
    return technique >= 4 && technique <= 9;
}

// p is a fraction of the rectangle r: (0.5, 1) in a tile at (0.5, 0.25) with side 0.25 gives
// (0.625, 0.5). Values outside 0..1 are not clamped and land outside the tile.
QPointF mapToMercator(const QPointF& p, const QRectF& r)
{
    return QPointF(r.x() + p.x() * r.width(), r.y() + p.y() * r.height());
}

// Two spaces in a row mark a line break, while a single space stays in the text. Empty parts are
// kept, so four spaces leave a blank line between two texts.
QStringList splitLines(const QString& text)
{
    return text.split(QStringLiteral("  "), Qt::KeepEmptyParts);
}

// The low byte of subCode selects the style and the next byte is passed as the last argument:
// 0x0302 measures with style 2 and the value 3.
QSize measure(IGLFontManager* fonts, quint32 subCode, const QString& text)
{
    if (!fonts)
        return QSize(-1, -1);
    return fonts->textSizeForStyle(uchar(subCode & 0xFF), text, int((subCode >> 8) & 0xFF));
}

STileLabel candidate(quint32 priority, quint32 labelFlags, const QColor& color)
{
    STileLabel label;
    label.priority = priority;
    label.labelFlags = labelFlags;
    label.color = color;
    return label;
}

// The whole text as one line, measured.
void setSingleLine(STileLabel& label, IGLFontManager* fonts, quint32 subCode, const QString& text)
{
    label.lines = QStringList{text};
    const QSize size = measure(fonts, subCode, text);
    label.textWidth = size.width();
    label.textHeight = size.height();
}
} // namespace

// ---- description and label candidates ----

QVector<SDrawGroup> readDrawGroups(const QByteArray& description, quint32 groupCount)
{
    QVector<SDrawGroup> groups;
    QDataStream stream(description);
    // Version, byte order and precision define the wire format, so they must be set before the
    // first read. Single precision makes floating-point values take 4 bytes.
    stream.setVersion(QDataStream::Qt_5_12);
    stream.setByteOrder(QDataStream::BigEndian);
    stream.setFloatingPointPrecision(QDataStream::SinglePrecision);
    // A group takes at least 4 (style) + 4 (colour) + 4 (first) + 2 (part count) bytes: never reserve more than
    // the description can hold.
    groups.reserve(int(qMin<qint64>(groupCount, description.size() / 14 + 1)));
    // Three conditions end the loop: the announced count, a failed read and the end of the data. A
    // corrupt groupCount therefore cannot run past the description.
    for (quint32 g = 0; g < groupCount && stream.status() == QDataStream::Ok && !stream.atEnd(); ++g) {
        SDrawGroup group;
        readDrawStyle(stream, group.style);
        stream >> group.first >> group.partCount;
        // The top bit of first tells the size of the part counts that follow: two bytes each when
        // it is set, one byte otherwise. A wrong choice would misalign every later group.
        const bool wide = (quint32(group.first) >> 31) != 0;
        group.counts.resize(group.partCount);
        group.firsts.resize(group.partCount);
        quint32 running = 0;
        for (int i = 0; i < group.partCount; ++i) {
            qint32 count = 0;
            if (wide) {
                quint16 c = 0;
                stream >> c;
                count = c;
            } else {
                quint8 c = 0;
                stream >> c;
                count = c;
            }
            group.counts[i] = count;
            // Parts lie one after another, so each starts at the sum of the counts before it:
            // counts 4, 6, 3 give firsts 0, 4, 10. The mask keeps the value non-negative in a
            // signed 32-bit integer.
            group.firsts[i] = qint32(running & 0x7FFFFFFF);
            running += quint32(count);
        }
        groups.append(group);
    }
    return groups;
}

// The last vertex needs only the bytes the technique reads, not a full stride. With offset 100, 10
// vertices, stride 8 and reach 6 the end is 100 + 72 + 6 = 178. The sum is done in 64 bits so that
// large counts from the description cannot wrap, and a group without vertices fits.
bool drawGroupFits(const SDrawGroup& group, qint64 vertexBytes, int vertexReach)
{
    const qint64 vertices = group.vertexCount();
    if (vertices == 0)
        return true;
    const qint64 stride = group.style.stride();
    const qint64 end = qint64(group.byteOffset()) + (vertices - 1) * stride + vertexReach;
    return end <= vertexBytes;
}

QList<STileLabel> makeLabelCandidates(const SVectorFeatureGroup& group, const QRectF& rect, IGLFontManager* fonts)
{
    QList<STileLabel> labels;
    const quint32 subCode = quint32(group.subCode);
    const quint32 priority = quint32(group.code);

    for (const SFeaturePointText& element : group.pointTexts) {
        // The low 24 bits of subCode are kept and its top byte is replaced by the label kind.
        STileLabel label =
            candidate(priority, (subCode & 0x00FFFFFFu) | (quint32(STileLabel::KindPoint) << 24), group.color);
        label.anchor = mapToMercator(element.point, rect);
        label.lines = splitLines(element.text);
        for (const QString& line : qAsConst(label.lines))
            label.lineSizes.append(measure(fonts, subCode, line));
        // The block size is left at -1 here; point labels carry their sizes per line in lineSizes.
        label.textWidth = label.textHeight = -1;
        labels.append(label);
    }
    for (const SFeatureFramedText& element : group.framedTexts) {
        // Only the low 16 bits of subCode survive here, together with its bits 27 to 29, which are
        // merged into the same top byte as the kind.
        STileLabel label = candidate(
            priority, (subCode & 0x0000FFFFu) | (quint32(STileLabel::KindArea) << 24) | (subCode & 0x38000000u),
            group.color);
        label.anchor = mapToMercator(element.anchor, rect);
        const QPointF corner0 = mapToMercator(QPointF(element.rect[0], element.rect[1]), rect);
        // element.rect holds x, y, width and height, so the opposite corner is mapped as a point
        // and the size is taken as a difference. Mapping width and height directly would wrongly
        // add the tile's origin.
        const QPointF corner1 = mapToMercator(
            QPointF(double(element.rect[0]) + element.rect[2], double(element.rect[1]) + element.rect[3]), rect);
        label.rectPos = corner0;
        label.rectSize = corner1 - corner0;
        label.lines = splitLines(element.text);
        // The block is as wide as its widest line and as high as all lines together: 40x12 and
        // 60x12 give 60x24.
        int width = 0;
        int height = 0;
        for (const QString& line : qAsConst(label.lines)) {
            const QSize size = measure(fonts, subCode, line);
            label.lineSizes.append(size);
            width = qMax(width, size.width());
            height += size.height();
        }
        label.textWidth = width;
        label.textHeight = height;
        labels.append(label);
    }
    for (const SFeatureLineText& element : group.lineTexts) {
        // Path labels keep bits 27 to 30 of subCode, one bit more than area labels.
        STileLabel label = candidate(
            priority, (subCode & 0x00FFFFFFu) | (quint32(STileLabel::KindPath) << 24) | (subCode & 0x78000000u),
            group.color);
        // A value of 1000 m becomes about 0.00005.
        label.size = float(2.0 * double(element.value) / kEquatorMetres);
        for (const SFeaturePolyline& polyline : element.polylines) {
            QPolygonF mapped;
            mapped.reserve(polyline.points.size());
            for (const QPointF& p : polyline.points)
                mapped << mapToMercator(p, rect);
            label.paths.append(qMakePair(mapped, polyline.positions));
        }
        setSingleLine(label, fonts, subCode, element.text);
        labels.append(label);
    }
    for (const SFeatureMarkerText& element : group.markerTexts) {
        // A style byte of 0 is replaced by 1 and the second byte is fixed to 1, so subCode 0x0500
        // gives 0x0101 in the low 16 bits. The higher bits of subCode are not carried over.
        const quint32 style = (subCode & 0xFF) != 0 ? (subCode & 0xFF) : 1u;
        STileLabel label =
            candidate(priority, style | (1u << 8) | (quint32(STileLabel::KindPoint) << 24) | STileLabel::kMarkerBit,
                      group.secondColor);
        // A first-list point without a partner in the second list has no direction: it gets no marker.
        const int n = qMin(element.first.size(), element.second.size());
        for (int j = 0; j < n; ++j)
            label.markers.append(qMakePair(mapToMercator(element.first[j], rect), element.second[j]));
        setSingleLine(label, fonts, subCode, element.text);
        labels.append(label);
    }
    return labels;
}

// ---- the drawer ----

CTextureDrawer::CTextureDrawer(IGLFontManager* fonts) : m_fonts(fonts)
{}

CTextureDrawer::~CTextureDrawer()
{
    // releaseResources leaves m_techniques empty, so the loop below finds something to delete only
    // when no view was set.
    if (m_view)
        releaseResources();
    // Without a view the GL objects are gone with their context; only the objects themselves are freed.
    for (IDrawTechnics* technique : qAsConst(m_techniques))
        delete technique;
    m_techniques.clear();
    m_patternTextures.clear();
}

// Whatever createDrawTechnics returns is stored, null included, so creation is tried once per
// number. drawTile skips groups whose technique is null. The cache keeps the pointer, so callers
// must not delete it.
IDrawTechnics* CTextureDrawer::technique(quint16 number)
{
    auto it = m_techniques.find(number);
    if (it != m_techniques.end())
        return it.value();
    IDrawTechnics* created = createDrawTechnics(number);
    m_techniques.insert(number, created);
    return created;
}

void CTextureDrawer::lookUpPatternTexture(SDrawStyle& style)
{
    // Both fields are reset first, so each early return below leaves texture 0, which drawTile
    // takes as not available yet. A pattern one pixel wide is a 1D profile.
    style.texture = 0;
    style.textureTarget = style.patternWidth() == 1 ? GL_TEXTURE_1D : GL_TEXTURE_2D;
    const quint16 id = style.patternId();
    if (id == 0)
        return;
    const auto it = m_patternTextures.constFind(id);
    if (it != m_patternTextures.constEnd()) {
        style.texture = it.value();
        return;
    }
    // An id without data may refer to a pattern that another tile delivers; drawTile looks it up
    // in the cache again.
    if (style.patternData.isEmpty())
        return;
    // glTexImage reads the full image from the pointer without knowing the array's length, so
    // short data must be refused here. A 16 x 8 RGBA image reads 512 bytes.
    const qint64 needed = style.patternBytesNeeded();
    if (needed == 0 || style.patternData.size() < needed) {
        qWarning() << "vector tile: pattern" << id << "has" << style.patternData.size() << "bytes, its size"
                   << style.patternWidth() << "x" << style.patternHeight() << "needs" << needed << "; not used";
        return;
    }
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    const GLenum target = style.textureTarget;
    GLTexture owned = GLTexture::create(target);
    // The name is copied out because owned is moved into m_patternTextureOwners further down.
    const GLuint texture = owned;
    f->glBindTexture(target, texture);
    f->glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // The 1D texture runs along the pattern's height, since its width is the single pixel. It is
    // clamped at the ends, whereas a 2D pattern repeats in both directions.
    if (target == GL_TEXTURE_1D) {
        f->glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTexImage1D(GL_TEXTURE_1D, 0, GL_RGBA, style.patternHeight(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                        style.patternData.constData());
    } else {
        f->glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_REPEAT);
        f->glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_REPEAT);
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, style.patternWidth(), style.patternHeight(), 0, GL_RGBA,
                        GL_UNSIGNED_BYTE, style.patternData.constData());
    }
    f->glBindTexture(target, 0);
    // The hash serves the lookup by id and the vector keeps the texture alive; the two must be
    // filled and cleared together.
    m_patternTextures.insert(id, texture);
    m_patternTextureOwners.push_back(std::move(owned));
    style.texture = texture;
}

SCachedTexTile* CTextureDrawer::buildTile(const SVectorAnswer& answer)
{
    auto* tile = new SCachedTexTile;
    // The level field is packed: the low 5 bits are the zoom level and the bits from 10 up the
    // group count. 3084 means level 12 with 3 groups.
    const int level = answer.level & 31;
    const quint64 n = quint64(1) << level;
    const quint64 key = quint64(answer.key);
    const double size = 1.0 / double(n);
    // The key numbers the tiles row by row: at level 2 (4 x 4 tiles) key 6 is column 2, row 1,
    // giving the rectangle at (0.5, 0.25) with side 0.25.
    tile->mercatorRect = QRectF(double(key % n) * size, double(key / n) * size, size, size);
    tile->level = level;
    tile->view = m_view;

    const quint32 groupCount = quint32(answer.level) >> 10;
    // An answer with neither draw groups nor label groups still yields a tile, with its place and
    // level but nothing to draw.
    if (groupCount == 0 && answer.groups.isEmpty())
        return tile;

    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!answer.vertices.isEmpty() && f) {
        tile->vertexBuffer = GLBuffer::create();
        f->glBindBuffer(GL_ARRAY_BUFFER, tile->vertexBuffer);
        f->glBufferData(GL_ARRAY_BUFFER, answer.vertices.size(), answer.vertices.constData(), GL_STATIC_DRAW);
        tile->vertexBytes = answer.vertices.size();
    }

    QVector<SDrawGroup> groups = readDrawGroups(answer.description, groupCount);
    tile->groups.reserve(groups.size());
    for (int g = 0; g < groups.size(); ++g) {
        SDrawGroup& group = groups[g];
        lookUpPatternTexture(group.style);
        // The pixels are no longer needed once the lookup has run, so the tile does not hold on to
        // them. From here on the texture can only come from the cache.
        group.style.patternData = QByteArray();
        const int number = group.style.techniqueNumber();
        group.technique = technique(quint16(number));
        // Numbers outside 1 to 9 are checked with the vertex reach of technique 3.
        const int reach = drawTechnicsVertexBytes(number >= 1 && number <= 9 ? number : 3);
        // This check keeps draw calls from reading past the end of the vertex buffer, so it has to
        // come before the group is added.
        if (!drawGroupFits(group, tile->vertexBytes, reach)) {
            qWarning() << "vector tile" << level << answer.key << ": group" << g << "reaches past the"
                       << tile->vertexBytes << "vertex bytes (offset" << group.byteOffset() << ","
                       << group.vertexCount() << "vertices); not drawn";
            continue;
        }
        tile->groups.append(std::move(group));
    }
    // groups still counts the entries moved out or left out above, so this reports only a
    // description that ended early.
    if (quint32(groups.size()) < groupCount)
        qWarning() << "vector tile" << level << answer.key << ": description ends after" << groups.size() << "of"
                   << groupCount << "groups";

    for (const SVectorFeatureGroup& labelGroup : answer.groups)
        tile->labels.append(makeLabelCandidates(labelGroup, tile->mercatorRect, m_fonts));
    return tile;
}

void CTextureDrawer::drawTile(SCachedTexTile& tile)
{
    if (!m_view)
        return;
    // A view whose camera is not an ICamera2D draws nothing.
    const ICamera2D* camera = dynamic_cast<const ICamera2D*>(m_view->camera());
    if (camera)
        drawTile(tile, *camera);
}

void CTextureDrawer::drawTile(SCachedTexTile& tile, const ICamera2D& camera)
{
    if (tile.vertexBuffer == 0)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    const QRectF visible = camera.visibleRect();
    const QRect viewport = camera.viewport();
    const double u = camera.unitsPerPixel();
    const double p = 1.0 / u;
    const QPointF c = visible.center();
    const float rotation = camera.rotation();

    // Pattern offset: patterns stay fixed to the map while it pans.
    const double r = double(rotation) * geo::kDegToRad;
    // The view centre is turned into screen axes, so the offset follows the pan on a rotated map
    // too.
    const double cx = c.x() * std::cos(r) + c.y() * std::sin(r);
    const double cy = -c.x() * std::sin(r) + c.y() * std::cos(r);
    const double width = viewport.width();
    const double height = viewport.height();
    QPointF patternOffset;
    if (width > 0 && height > 0) {
        // The centre in pixels is reduced to its remainder within the viewport and rounded to
        // whole pixels. With width 1000, centres at 1300 and 2300 pixels give 0.8 and 1.8, and
        // both end as offset 800. Subtracting the floor keeps the fraction non-negative for
        // negative positions as well.
        const double ex = (cx * p - width / 2.0) / width;
        const double ey = (cy * p - height / 2.0) / height;
        patternOffset =
            QPointF(std::floor((ex - std::floor(ex)) * width + 0.5), std::floor((ey - std::floor(ey)) * height + 0.5));
    }

    const QRectF& m = tile.mercatorRect;
    // Vector from the view centre to the tile centre in half tiles, the unit of tile coordinates
    // -1..1. A tile at x 0.5 with width 0.25 gives 0 for a view centred at 0.625 and 1 for one
    // centred at 0.5.
    const QPointF translation((2.0 * (m.x() - c.x()) + m.width()) / m.width(),
                              (2.0 * (m.y() - c.y()) + m.height()) / m.height());
    const QPointF scale(m.width() / visible.width(), m.height() / visible.height());
    const float tileSize = float(m.width() * p);

    // Bit i of the quarter mask belongs to entry i: mask 5 draws entries 0 and 2, the half with
    // negative x.
    static const QRectF quarters[4] = {QRectF(-1, -1, 1, 1), QRectF(0, -1, 1, 1), QRectF(-1, 0, 1, 1),
                                       QRectF(0, 0, 1, 1)};

    f->glBindBuffer(GL_ARRAY_BUFFER, tile.vertexBuffer);
    for (SDrawGroup& group : tile.groups) {
        if (group.partCount == 0 || !group.technique)
            continue;
        SDrawStyle& style = group.style;
        // A tile built before its pattern arrived picks the texture up here and keeps it in its
        // style.
        if (style.patternId() != 0 && style.texture == 0)
            style.texture = m_patternTextures.value(style.patternId(), 0);
        // A pattern technique without its pattern would draw opaque black: wait for the pattern.
        if (isTextured(style.techniqueNumber()) && style.texture == 0)
            continue;
        IDrawTechnics* t = group.technique;
        // The textured techniques compute their uniforms from the tile size and the style, so all
        // state is set before draw.
        t->setTileSize(tileSize);
        t->setPatternOffset(patternOffset);
        t->setStyle(style);
        t->setViewport(translation, scale);
        t->setRotation(rotation);
        t->setOpacity(m_opacity);
        // A full mask takes one draw over the whole tile instead of four; a mask of 0 draws
        // nothing.
        if (tile.quarterMask == 15) {
            t->setScissor(QRectF(-1, -1, 2, 2));
            t->draw(group, tile.level);
        } else {
            for (int i = 0; i < 4; ++i) {
                if (!(tile.quarterMask & (1 << i)))
                    continue;
                t->setScissor(quarters[i]);
                t->draw(group, tile.level);
            }
        }
    }
}

void CTextureDrawer::drawLabels(const QList<SCachedTexTile*>& tiles, const ICamera2D& camera)
{
    // The record of the last call is cleared before the fonts are checked, so without fonts
    // drawnLabels is empty and does not show old labels.
    m_drawnLabels.clear();
    m_drawnLabelsView = camera.visibleRect();
    if (!m_fonts)
        return;
    if (QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions())
        f->glEnable(GL_MULTISAMPLE);
    SLabelView view;
    view.visiblePolygon = camera.visiblePolygon();
    view.unitsPerPixel = camera.unitsPerPixel();
    view.rotation = camera.rotation();
    const QVector<SPlacedLabel> labels = placeLabels(tiles, view);
    // accepted holds indices into labels, so labels must stay unchanged until the drawing below is
    // done.
    const QVector<int> accepted = acceptLabels(labels);
    m_drawnLabelsView = camera.visibleRect();
    m_drawnLabels.clear();
    m_drawnLabels.reserve(accepted.size());
    for (int i : accepted)
        m_drawnLabels.append({labels[i].rect, labels[i].styleId, labels[i].lines, labels[i].t});
    if (accepted.isEmpty())
        return;

    // Grouping by style selects each font once per call. Styles are drawn in ascending id, and
    // labels of one style keep their accepted order.
    QMap<int, QVector<int>> byStyle;
    for (int i : accepted)
        byStyle[labels[i].styleId].append(i);

    m_fonts->beginDraw();
    for (auto it = byStyle.cbegin(); it != byStyle.cend(); ++it) {
        // When a font cannot be selected, only the labels of that style are skipped.
        if (!m_fonts->selectFont(uchar(it.key())))
            continue;
        for (int i : it.value()) {
            const SPlacedLabel& label = labels[i];
            STextDrawParams params;
            params.param = label.param;
            params.reserved = 0;
            params.secondColor = label.secondColor;
            params.textColor = label.textColor;
            // A label with a path takes place and direction from the path and label.t, so position
            // and direction get neutral values. Only its first line is drawn.
            if (!label.path.isEmpty()) {
                params.offset = label.offset;
                params.position = QPointF(0.0, 0.0);
                params.direction[0] = 1.0;
                params.direction[1] = 0.0;
                params.background = true;
                m_fonts->drawTextAlongPath(label.lines.value(0), params, label.path, label.t);
            } else {
                params.offset = 0.0f;
                params.direction[0] = label.direction[0];
                params.direction[1] = label.direction[1];
                params.background = label.background != 0;
                // Both lists bound the loop, so a line without a position is not drawn.
                for (int line = 0; line < label.lines.size() && line < label.positions.size(); ++line) {
                    params.position = label.positions[line];
                    m_fonts->drawText(label.lines[line], params);
                }
            }
        }
    }
    m_fonts->endDraw();
}

void CTextureDrawer::releaseResources()
{
    // GL objects can be deleted only while their context is current, so this comes before any
    // release.
    if (m_view)
        m_view->makeCurrent();
    for (IDrawTechnics* technique : qAsConst(m_techniques))
        technique->release();
    m_techniques.clear();
    m_patternTextures.clear();
    m_patternTextureOwners.clear();
    // Without the view the destructor does not release again, and drawTile without a camera does
    // nothing until setView is called. Tiles built earlier still hold technique pointers and
    // texture names from these caches and must not be drawn any more.
    m_view = nullptr;
}
