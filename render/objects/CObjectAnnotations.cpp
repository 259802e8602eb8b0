/*
 * Keeps the labels, video frames and ground symbols attached to objects, plus labels at fixed
 * points, and draws them over the scene. The setters fill bounded stores keyed by object id or by
 * point. In each frame beginFrame clears the screen records, placeObjectOnScreen then records
 * where each object lies, and the painting methods join stores and records by id. An object's
 * annotation has to be stored before the object is placed, because placement makes records only
 * for ids it finds in the stores. Event labels have no record and are projected while painting.
 */
#include "render/objects/CObjectAnnotations.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "geo/CGeoCamera3D.h"

#include <QDebug>
#include <QFontInfo>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{
// Drops the top byte of the word; QColor built from a QRgb is opaque, so 0x80FF0000 gives full
// red.
QColor rgb(quint32 word)
{
    return QColor(QRgb(word & 0xFFFFFFu));
}

quint64 bitsOf(double v)
{
    quint64 b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

struct SLabelItem
{
    QString text;
    QColor colour;
    int x = 0;
    int y = 0;
    double distance = 0.0;
};
} // namespace

// Each coordinate is hashed with a different seed. With a single seed, equal latitude and
// longitude, such as 10 and 10, would cancel out in the XOR and all such points at one altitude
// would collide.
uint qHash(const CObjectAnnotations::SPointKey& key, uint seed)
{
    quint32 a = 0;
    std::memcpy(&a, &key.altitude, sizeof a);
    return qHash(bitsOf(key.latitude), seed) ^ qHash(bitsOf(key.longitude), seed * 31u + 7u) ^ qHash(a, seed + 13u);
}

// ---------------------------------------------------------------- stores

QString CObjectAnnotations::labelText(const QStringList& lines)
{
    QString text = lines.join(QLatin1Char('\n'));
    if (text.size() > kMaxLabelChars) {
        if (!m_longLabelLogged)
            qWarning() << "labels: a text of" << text.size() << "characters is cut at" << kMaxLabelChars
                       << "(logged once)";
        m_longLabelLogged = true;
        text.truncate(kMaxLabelChars);
    }
    return text;
}

void CObjectAnnotations::setObjectLabel(quint64 id, const QStringList& lines, const SVisualObjectLabelSettings& settings)
{
    if (lines.isEmpty()) {
        // Store and age order have to hold the same ids, so an entry leaves both together.
        m_objectLabels.remove(id);
        m_objectLabelOrder.remove(id);
        return;
    }
    SObjectLabel label;
    label.shown = (settings.flags & 1u) == 0;
    label.colour = rgb(settings.colour);
    label.flag = false;
    label.text = labelText(lines);
    setBounded(m_objectLabels, m_objectLabelOrder, id, label);
}

void CObjectAnnotations::setEventLabel(const SVisualPoint& point, const QStringList& lines, const QColor& colour)
{
    // The exact coordinates are the identity of an event label: the same point replaces or removes
    // its text, while a point that moved even slightly makes a second label.
    const SPointKey key{point.latitude, point.longitude, point.altitude};
    if (lines.isEmpty()) {
        m_eventLabels.remove(key);
        m_eventLabelOrder.remove(key);
        return;
    }
    SEventLabel label;
    label.colour = colour;
    label.point = point;
    label.flag = false;
    label.text = labelText(lines);
    setBounded(m_eventLabels, m_eventLabelOrder, key, label);
}

// Unpacks the flags word: bits 0 to 2 hold the type and bits 3 to 7 the radius factor, so 0x29
// gives type 1 and factor 5. Angles arrive in degrees and are kept in radians, 90 becoming about
// 1.5708. Other types than 1 are stored too, but drawSymbols passes over them.
void CObjectAnnotations::setSymbolGraphics(quint64 id, const SVisualObjectSymbolGraphicsSettings& settings)
{
    SSymbolGraphics s;
    s.type = int(settings.flags & 0x7u);
    s.baseColour = rgb(settings.colour1);
    s.eventColour = rgb(settings.colour2);
    s.startAngle = float(settings.startAngle * 0.017453292);
    s.endAngle = float(settings.endAngle * 0.017453292);
    s.radiusFactor = int((settings.flags >> 3) & 0x1Fu);
    setBounded(m_symbols, m_symbolOrder, id, s);
}

namespace
{
// Counts four bytes per pixel, so 1920 by 1080 gives 8294400. The first factor is widened so that
// the product is computed in 64 bits; a null pixmap counts 0.
qint64 pixmapBytes(const QPixmap& p)
{
    return qint64(p.width()) * p.height() * 4;
}
qint64 pixmapBytesOf(const CObjectAnnotations::SVideoFrame& f)
{
    return pixmapBytes(f.frame);
}
// Fallback for stores without pixels. Overload resolution prefers the plain function above for
// video frames, which lets one generic lambda in beginFrame prune every kind of store.
template <typename T>
qint64 pixmapBytesOf(const T&)
{
    return 0;
}
} // namespace

void CObjectAnnotations::setVideoFrame(quint64 id, const SVideoFrame& frame)
{
    // The frame being replaced is taken off the total before the new one is added. An id without a
    // frame yields a default one with a null pixmap, which subtracts 0.
    m_videoFrameBytes -= pixmapBytes(m_videoFrames.value(id).frame);
    m_videoFrameBytes += pixmapBytes(frame.frame);
    quint64 oldest = 0;
    if (m_videoFrameOrder.touch(id, &oldest))
        m_videoFrameBytes -= pixmapBytes(m_videoFrames.take(oldest).frame);
    m_videoFrames.insert(id, frame);
    // The pixels of all frames stay within their bound too: the oldest frames go first (never the one just set).
    while (m_videoFrameBytes > kMaxVideoFrameBytes && m_videoFrameOrder.size() > 1) {
        // The loop stops at one remaining entry, so a single frame larger than the whole bound is
        // still kept.
        oldest = m_videoFrameOrder.oldest();
        m_videoFrameOrder.remove(oldest);
        m_videoFrameBytes -= pixmapBytes(m_videoFrames.take(oldest).frame);
        if (!m_videoBytesLogged)
            qWarning() << "video frames: their pixels would pass" << (kMaxVideoFrameBytes >> 20)
                       << "MiB; the oldest frames are dropped (logged once)";
        m_videoBytesLogged = true;
    }
}

// ---------------------------------------------------------------- placement

void CObjectAnnotations::beginFrame(const QSet<quint64>& queued, bool labelsMode)
{
    // Records last one frame only: an object that is not placed again must not be drawn at its old
    // position. They go in both modes, while the stores are pruned in labels mode only.
    m_labelRecords.clear();
    m_symbolRecords.clear();
    if (!labelsMode)
        return;
    const auto dropUnqueued = [&queued](auto& store, CAgeOrder<quint64>& order, qint64* bytes) {
        for (auto it = store.begin(); it != store.end();) {
            if (!queued.contains(it.key())) {
                // The key is read for the age order and the pixels are counted before the erase,
                // which makes the iterator invalid. Event labels are not pruned here, as they
                // belong to points and not to queued objects.
                order.remove(it.key());
                if (bytes)
                    *bytes -= pixmapBytesOf(it.value());
                it = store.erase(it);
            } else {
                ++it;
            }
        }
    };
    dropUnqueued(m_videoFrames, m_videoFrameOrder, &m_videoFrameBytes);
    dropUnqueued(m_objectLabels, m_objectLabelOrder, nullptr);
    dropUnqueued(m_symbols, m_symbolOrder, nullptr);
}

void CObjectAnnotations::placeObjectOnScreen(quint64 id, double latitude, double longitude, double altitude,
                                             float size, float sizeScale, float projectedSize)
{
    SScreenRecord record;
    record.latitude = latitude;
    record.longitude = longitude;
    record.altitude = altitude;
    record.visible = m_camera && m_camera->isGeoPointVisible(latitude, longitude, altitude, record.distance);
    record.halfSize = size * 0.5f;
    record.sizeScale = sizeScale;
    // The symbol's record is stored before the projection to the screen, so a point that
    // geoToScreen cannot place hides the label and video frame but not the ground symbol.
    if (m_symbols.contains(id))
        m_symbolRecords.insert(id, record);
    if (!m_objectLabels.contains(id) && !m_videoFrames.contains(id))
        return;
    if (record.visible) {
        const QPoint p = m_camera->geoToScreen(latitude, longitude, altitude);
        if (p == QPoint(-1, -1)) {
            record.visible = false;
        } else {
            // Converting a float outside the range of int is undefined, hence the clamp, and
            // infinity or NaN becomes 0. The corners of a QRect are inclusive, hence the -1: size
            // 30 at (100, 50) gives a box from (100, 50) to (129, 79). Size 0 gives an empty box
            // that still carries the position.
            const int s = std::isfinite(projectedSize) ? int(std::clamp(projectedSize, -1.0e6f, 1.0e6f)) : 0;
            record.box = QRect(p, QPoint(p.x() + s - 1, p.y() + s - 1));
        }
    }
    m_labelRecords.insert(id, record);
}

// ---------------------------------------------------------------- painting

void CObjectAnnotations::paintVideoFrames(QPainter* painter) const
{
    if (!painter)
        return;
    std::vector<std::pair<const SScreenRecord*, const SVideoFrame*>> pairs;
    for (auto it = m_videoFrames.constBegin(); it != m_videoFrames.constEnd(); ++it) {
        const auto record = m_labelRecords.constFind(it.key());
        if (it->shown && !it->frame.isNull() && record != m_labelRecords.constEnd() && record->visible)
            pairs.emplace_back(&*record, &*it);
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first->distance < b.first->distance; });
    painter->save();
    for (const auto& [record, frame] : pairs) {
        const QRect& box = record->box;
        const int x = box.left();
        // The middle of the box is the start of a 20 pixel line down to the picture: a box from 50
        // to 79 gives 65, and the picture begins at 85.
        const int cy = box.top() + (box.bottom() - box.top() + 1) / 2;
        painter->drawPixmap(x, cy + 20, frame->frame);
        painter->setPen(QPen(frame->colour, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawLine(x, cy, x, cy + 20);
        painter->drawRect(QRect(QPoint(x, cy + 20), QPoint(x + frame->frame.width() - 1,
                                                            cy + 20 + frame->frame.height() - 1)));
    }
    painter->restore();
}

void CObjectAnnotations::paintLabels(QPainter* painter, const QRect& viewport) const
{
    if (!painter)
        return;
    // Half the font's pixel size is the padding between a text and its frame, 6 for a 12 pixel
    // font.
    const int h = QFontInfo(painter->font()).pixelSize() / 2;
    std::vector<SLabelItem> items;
    for (auto it = m_objectLabels.constBegin(); it != m_objectLabels.constEnd(); ++it) {
        const auto record = m_labelRecords.constFind(it.key());
        if (!it->shown || record == m_labelRecords.constEnd() || !record->visible)
            continue;
        const QRect& b = record->box;
        // Raises the anchor above the box by half its width, rounded: 30 pixels give 15 and 31
        // give 16.
        const int lift = int(std::lround((b.right() - b.left() + 1) / 2.0));
        items.push_back(SLabelItem{it->text, it->colour, b.left(), b.top() - lift, record->distance});
    }
    if (m_camera) {
        for (const SEventLabel& label : m_eventLabels) {
            double distance = 0.0;
            const SVisualPoint& p = label.point;
            if (!m_camera->isGeoPointVisible(p.latitude, p.longitude, p.altitude, distance))
                continue;
            const QPoint s = m_camera->geoToScreen(p.latitude, p.longitude, p.altitude);
            if (s == QPoint(-1, -1))
                continue;
            items.push_back(SLabelItem{label.text, label.colour, s.x(), s.y(), distance});
        }
    }
    // Nearest first, because each drawn frame is cut out of the clip region below: a nearer label
    // stays whole and a farther one shows only where space is left.
    std::sort(items.begin(), items.end(), [](const SLabelItem& a, const SLabelItem& b) { return a.distance < b.distance; });

    painter->save();
    QRegion clip(viewport);
    painter->setClipRegion(clip);
    const int flags = Qt::AlignLeft | Qt::AlignBottom | Qt::TextDontClip;
    for (const SLabelItem& item : items) {
        const int x = item.x, y = item.y;
        // Measures the text as if it stood on the anchor; the text itself is drawn higher by its
        // height less h. With y = 100, H = 14 and h = 6 the measured rows are 86 to 99, the text
        // takes 78 to 91 and the frame 72 to 97, which leaves h pixels above and below.
        const QRect b = painter->boundingRect(QRect(x, y - 20, 20, 20), flags, item.text);
        const int H = b.height();
        painter->setPen(QPen(QColor(255, 255, 0), 2));
        painter->drawText(QRect(x + h, y - H + h - 20, 20, 20), flags, item.text);
        painter->setPen(QPen(item.colour, 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawLine(x, y, b.left(), b.top());
        const QRect frame(QPoint(b.left(), b.top() - H), QPoint(b.right() + 2 * h, b.top() - 1 + 2 * h));
        painter->drawRect(frame);
        // The 2-pixel pen strokes half outside the rectangle: keep the whole drawn frame out of later labels.
        clip -= QRegion(frame.adjusted(-1, -1, 1, 1));
        painter->setClipRegion(clip);
    }
    painter->restore();
}

// ---------------------------------------------------------------- ground symbols

double CObjectAnnotations::symbolRadius(const SSymbolGraphics& symbol, const SScreenRecord& record)
{
    const double r = double(symbol.radiusFactor) * double(record.halfSize);
    return record.sizeScale != 0.0f ? r * double(record.sizeScale) : r;
}

// Builds the program on first use, so a current context is needed. A failed build is remembered
// and not tried again in each frame until releaseGL clears the flag.
GLuint CObjectAnnotations::symbolProgram()
{
    if (!m_symbolProgram.isValid() && !m_symbolProgramFailed) {
        using B = CShaderProgramBuilder;
        const QStringList header = {QStringLiteral(":/deferred_header.glsl")};
        m_symbolProgram = B(QStringLiteral("ground symbol"))
                              .addStage(B::Vertex, QStringLiteral(":/symbol.vsh"))
                              .addStage(B::Geometry, QStringLiteral(":/symbol.gsh"), header)
                              .addStage(B::Fragment, QStringLiteral(":/symbol.fsh"))
                              .build();
        m_symbolProgramFailed = !m_symbolProgram.isValid();
    }
    return m_symbolProgram;
}

void CObjectAnnotations::releaseGL()
{
    m_symbolProgram.reset();
    m_symbolVertexArray.reset();
    m_symbolProgramFailed = false;
}

void CObjectAnnotations::drawSymbols(const Matrix4x4D& worldToCamera, const Matrix4x4D& localToWorld,
                                     GLuint sceneDepth)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    if (!f)
        return;
    // The record is held by value because the loop may insert into m_symbolRecords, and a rehash
    // would invalidate pointers into it. m_symbols does not change here, so a pointer is enough
    // for the symbol.
    std::vector<std::pair<const SSymbolGraphics*, SScreenRecord>> symbols;
    for (auto it = m_symbols.constBegin(); it != m_symbols.constEnd(); ++it) {
        if (it->type != 1)
            continue;
        auto record = m_symbolRecords.find(it.key());
        if (record == m_symbolRecords.end())
            record = m_symbolRecords.insert(it.key(), SScreenRecord()); // invisible
        if (record->visible)
            symbols.emplace_back(&*it, *record);
    }
    // The program is asked for only once there is something to draw, so frames without visible
    // symbols never trigger the build.
    if (symbols.empty() || !symbolProgram())
        return;
    if (!m_symbolVertexArray.isValid())
        m_symbolVertexArray = GLVertexArray::create();

    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    f->glDisable(GL_CULL_FACE);
    // With the depth test off, the scene's depth reaches the shaders as a texture; unit 9 has to
    // match the binding they use.
    f->glBindTextureUnit(9, sceneDepth);
    f->glUseProgram(m_symbolProgram);
    const GLuint program = m_symbolProgram;
    const auto colour = [&](const char* name, const QColor& c) {
        f->glUniform4f(f->glGetUniformLocation(program, name), float(c.redF()), float(c.greenF()), float(c.blueF()),
                       float(c.alphaF()));
    };
    f->glUniformMatrix4dv(10, 1, GL_FALSE, worldToCamera.constData());
    f->glUniformMatrix4dv(11, 1, GL_FALSE, localToWorld.constData());
    f->glUniformMatrix4dv(12, 1, GL_FALSE, localToWorld.inverted().constData());
    f->glBindVertexArray(m_symbolVertexArray);
    for (const auto& [symbol, record] : symbols) {
        const double lat = record.latitude * M_PI / 180.0, lon = record.longitude * M_PI / 180.0;
        // Positions are in earth radii, with y towards the north pole and z towards latitude 0,
        // longitude 0. Latitude 0, longitude 90 and altitude 6371 m give about (1.001, 0, 0). They
        // are passed as doubles because a float step just above 1 is about 1.2e-7, some 0.76 m on
        // the ground.
        const double r = 1.0 + record.altitude / 6371000.0;
        f->glUniform3d(9, r * std::cos(lat) * std::sin(lon), r * std::sin(lat), r * std::cos(lat) * std::cos(lon));
        colour("baseColor", symbol->baseColour);
        colour("eventColor", symbol->eventColour);
        f->glUniform1f(f->glGetUniformLocation(program, "startAngle"), symbol->startAngle);
        f->glUniform1f(f->glGetUniformLocation(program, "endAngle"), symbol->endAngle);
        f->glUniform1f(f->glGetUniformLocation(program, "radius"), float(symbolRadius(*symbol, record)));
        // One point per symbol, without vertex attributes: its position and shape come from the
        // uniforms set above.
        f->glDrawArrays(GL_POINTS, 0, 1);
    }
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    // Depth test, multisampling, alpha to coverage and face culling stay disabled on return, so
    // whatever draws next has to enable what it needs.
    f->glDisable(GL_BLEND);
}
