#include "view2d/CObjectLayer2D.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IViewer.h"
#include "geo/CEarthMeteo.h"
#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"
#include "geo/ICamera2D.h"
#include "geo/findFloatInterval.h"
#include "view2d/CRectTree.h"
#include "view2d/IRectList.h"

#include <QApplication>
#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace
{
using geo::kDegToRad;
// Range figures larger than this many pixels are drawn at this size (a radius far beyond any screen).
constexpr double kMaxFigurePixels = 1 << 20;
// Objects farther than this from the view (in pixels) cannot reach it with their figure, icon or label.
constexpr int kFarPixels = 1 << 24;

QPointF mapPoint(const CGeoProjection* projection, double latitudeDeg, double longitudeDeg)
{
    return projection->forward(QPointF(latitudeDeg * kDegToRad, longitudeDeg * kDegToRad));
}

bool isFiniteValue(double v)
{
    return std::isfinite(v);
}

// The longest run of combining marks in a text: marks stacked on one character rise above or sink below its line.
int longestMarkRun(const QString& text)
{
    int longest = 0;
    int run = 0;
    for (int i = 0; i < text.size(); ++i) {
        uint c = text[i].unicode();
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        }
        run = QChar::isMark(c) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The region as a clip path whose extent is the whole box around it. The GL paint engine bounds a clip by the extent
// of its path, and on a multisampled view drawing bleeds into part of the pixels just left of and below that bound:
// bounded by the label's box, whose edges the label stays clear of, the clip cuts exactly the region's pixels. Two
// strips of no area along the box's top and bottom edges give the path that extent without adding a pixel.
QPainterPath clipPathSpanning(const QRegion& region, const QRect& box)
{
    QPainterPath path;
    for (const QRect& r : region)
        path.addRect(QRectF(r));
    const double left = box.x();
    const double right = double(box.x()) + box.width();
    for (const double y : {double(box.y()), double(box.y()) + box.height()}) {
        path.moveTo(left, y);
        path.lineTo(right, y);
        path.closeSubpath();
    }
    return path;
}

// The overlay's painter on the widget: antialiased, smooth pixmaps, widget pixels.
void setUpPainter(QPainter& painter)
{
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.resetTransform();
}

// The frames of the labels as a rectangle list, for finding the frames that reach into a label.
class FrameList : public IRectList
{
public:
    explicit FrameList(const QVector<QRect>& frames) : m_frames(frames) {}
    QRectF rect(int index) const override { return QRectF(m_frames[index]); }
    int count() const override { return m_frames.size(); }

private:
    const QVector<QRect>& m_frames;
};
} // namespace

const QStringList& CObjectLayer2D::symbolKeys()
{
    static const QStringList keys = {
        QStringLiteral("geopoint"),   QStringLiteral("airfield"),   QStringLiteral("groundtarget"),
        QStringLiteral("routepoint"), QStringLiteral("rsbn"),       QStringLiteral("vor"),
        QStringLiteral("simulator"),  QStringLiteral("civilplane"), QStringLiteral("civilplane2"),
        QStringLiteral("cargoplane"), QStringLiteral("bomber"),     QStringLiteral("fighter"),
        QStringLiteral("helicopter"), QStringLiteral("ship"),       QStringLiteral("vehicle"),
        QStringLiteral("missile"),    QStringLiteral("rocket"),     QStringLiteral("bomb"),
        QStringLiteral("tracer"),     QStringLiteral("cloud"),      QStringLiteral("fog"),
        QStringLiteral("wind"),
    };
    return keys;
}

CObjectLayer2D::CObjectLayer2D(const ICamera2D* camera, const CGeoProjection* projection)
    : m_camera(camera), m_projection(projection), m_font(QApplication::font()), m_fontMetrics(m_font),
      m_meteo(std::make_unique<CEarthMeteo>())
{
    for (const QString& key : symbolKeys())
        m_icons.insert(key, QPixmap(QStringLiteral(":/") + key + QStringLiteral(".png")));
}

CObjectLayer2D::~CObjectLayer2D()
{
    // GL objects belong to the view's context: releaseResources frees them. What is left here is host memory.
    qDeleteAll(m_tracks);
    m_tracks.clear();
}

bool CObjectLayer2D::initializeResources()
{
    changedAll();
    m_gl = currentGLFunctions();
    if (!m_gl)
        return false;
    loadARBSparseBuffer();
    CShaderProgramBuilder builder(QStringLiteral("track"));
    builder.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/path.vsh"))
        .addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/path.fsh"))
        .setStageVersion(CShaderProgramBuilder::Fragment, 430);
    m_program = builder.build();
    const bool ok = m_program.isValid();
    if (!ok)
        qWarning() << "track program:" << builder.log();
    return ok;
}

void CObjectLayer2D::releaseResources()
{
    changedAll();
    for (STrack2D* t : qAsConst(m_tracks))
        t->storage.release();
    qDeleteAll(m_tracks);
    m_tracks.clear();
    m_trackOrder.clear();
    m_trackStorageBytes = 0;
    m_program.reset();
    m_gl = nullptr;
}

// ---- objects ----

void CObjectLayer2D::updateObject(const QString& id, const SObjectRecord2D& r)
{
    ++m_generation;
    // A position that is not a number would reach the camera (a followed object) and the painter.
    if (!isFiniteValue(r.latitude) || !isFiniteValue(r.longitude)) {
        qDebug() << "object" << id << "ignored: position is not a number";
        return;
    }
    // An object that was drawn changes only where it was and where it goes; a new one may change the order in
    // which all are drawn, and a track window follows its object's time.
    const STrack2D* track = m_tracks.value(id, nullptr);
    if (!m_objects.contains(id) || (track && track->windowed()))
        m_changedAll = true;
    else
        m_changed.insert(id);
    QString oldest;
    if (m_objectOrder.touch(id, &oldest)) {
        m_objects.remove(oldest); // its track stays, as for an object a route takes with it
        m_changed.remove(oldest);
        m_changedAll = true;
    }
    SObject2D& o = m_objects[id];
    o.position = mapPoint(m_projection, r.latitude, r.longitude);
    o.heading = std::isfinite(r.heading) ? r.heading : 0.0f;
    const auto icon = m_icons.constFind(r.symbol);
    if (icon != m_icons.constEnd())
        o.icon = icon.value();
    o.hintText = r.hintText;
    o.figureKind = r.figureKind;
    o.pen = QPen(QColor::fromRgb(r.penColour));
    o.brush = QBrush(QColor::fromRgb(r.brushColour), Qt::SolidPattern);
    o.label = r.label;
    o.colour = QColor::fromRgb(r.colour);
    o.lifetime = r.lifetime;
    o.objectTime = r.objectTime;
    o.pickable = r.pickable;
    o.showLabel = r.showLabel;
    o.age = 0;
    const double radiusKm = double(r.figureRadius);
    if (radiusKm == 0.0 || !isFiniteValue(radiusKm))
        o.figureRadius = 0.0;
    else
        o.figureRadius = m_projection->metresToUnits(radiusKm * 1000.0, std::cos(r.latitude * kDegToRad));
    if (r.magnetic) {
        const double declination = m_meteo->magneticDeclination(r.latitude, r.longitude, 0.0, 2018, 1, 1);
        if (isFiniteValue(declination))
            o.heading += float(declination);
    }
}

void CObjectLayer2D::removeObject(const QString& id)
{
    changedAll();
    m_objects.remove(id);
    m_objectOrder.remove(id);
}

const SObject2D* CObjectLayer2D::object(const QString& id) const
{
    const auto it = m_objects.constFind(id);
    return it == m_objects.constEnd() ? nullptr : &it.value();
}

const SRoute2D* CObjectLayer2D::route(const QString& id) const
{
    const auto it = m_routes.constFind(id);
    return it == m_routes.constEnd() ? nullptr : &it.value();
}

const STrack2D* CObjectLayer2D::track(const QString& id) const
{
    return m_tracks.value(id, nullptr);
}

void CObjectLayer2D::expireObjects()
{
    QStringList expired;
    for (auto it = m_objects.begin(); it != m_objects.end(); ++it) {
        SObject2D& o = it.value();
        if (o.lifetime == 0)
            continue;
        o.age += 1;
        if (o.age == o.lifetime)
            expired.append(it.key());
    }
    for (const QString& id : qAsConst(expired)) {
        removeTrack(id);
        removeObject(id);
    }
}

QPointF CObjectLayer2D::objectGeoPosition(const QString& id) const
{
    const SObject2D* o = object(id);
    const QPointF geo = m_projection->inverse(o ? o->position : QPointF(0.0, 0.0));
    const double lat = std::clamp(geo.x(), -geo::kHalfPi, geo::kHalfPi);
    double lon = geo.y();
    if (!isFiniteValue(lon))
        lon = 0.0;
    else if (lon > geo::kPi)
        lon -= geo::kTwoPi * std::ceil((lon - geo::kPi) / geo::kTwoPi); // repeated 2 pi steps, taken at once
    else if (lon < -geo::kPi)
        lon += geo::kTwoPi * std::ceil((-geo::kPi - lon) / geo::kTwoPi);
    return QPointF(lat, lon);
}

void CObjectLayer2D::moveObject(const QString& id, const QPoint& newPixel, const QPoint& previousPixel)
{
    ++m_generation;
    auto it = m_objects.find(id);
    if (it == m_objects.end())
        return;
    m_changed.insert(id);
    it.value().position += m_camera->screenToWorld(newPixel) - m_camera->screenToWorld(previousPixel);
}

int CObjectLayer2D::pixelRadius(double mapRadius) const
{
    const double upp = m_camera->unitsPerPixel();
    const double r = upp > 0.0 ? mapRadius / upp : 0.0;
    if (!isFiniteValue(r))
        return 0;
    return int(std::lround(std::clamp(r, -kMaxFigurePixels, kMaxFigurePixels)));
}

QString CObjectLayer2D::objectAt(const QPoint& p) const
{
    for (auto it = m_objects.constBegin(); it != m_objects.constEnd(); ++it) {
        const SObject2D& o = it.value();
        if (!o.pickable)
            continue;
        const QPoint s = m_camera->worldToScreen(o.position);
        const qint64 dx = qint64(s.x()) - p.x();
        const qint64 dy = qint64(s.y()) - p.y();
        if (!o.icon.isNull()) {
            const qint64 w = o.icon.width();
            const qint64 h = o.icon.height();
            const qint64 left = s.x() - (w - 1) / 2;
            const qint64 top = s.y() - (h - 1) / 2;
            if (p.x() >= left && p.x() <= left + w - 1 && p.y() >= top && p.y() <= top + h - 1)
                return it.key();
            continue;
        }
        const qint64 r = pixelRadius(o.figureRadius);
        if (o.figureKind == 1 && std::sqrt(double(dx * dx + dy * dy)) <= double(r))
            return it.key();
        if (o.figureKind == 2 && std::llabs(dx) <= r && std::llabs(dy) <= r)
            return it.key();
    }
    return QString();
}

// ---- routes ----

void CObjectLayer2D::setRoute(const QString& id, const SRouteRecord2D& r)
{
    changedAll();
    SRoute2D route;
    route.points = r.points;
    route.colour = r.colour;
    route.fillColour = r.fillColour;
    route.closed = r.closed;
    if (!r.label.isEmpty()) {
        const QRect rect = m_fontMetrics.boundingRect(r.label);
        QPixmap pixmap(std::max(rect.width(), 1), std::max(rect.height(), 1));
        pixmap.fill(QColor(0, 0, 0, 0));
        QPainter painter(&pixmap);
        painter.setFont(m_font);
        painter.setPen(QColor::fromRgb(r.colour));
        painter.drawText(0, rect.height() - 1, r.label);
        painter.end();
        route.labelPixmap = pixmap;
        // Labels of successive routes go on different segments: (routes present) mod (points) - 1. Where that
        // gives no segment (a count that is a multiple of the points, so also the very first route) the label
        // goes on the last segment rather than being lost; a route of one point has no segment for it.
        const int n = r.points.size();
        route.labelSegment = n > 0 ? m_routes.size() % n - 1 : -1;
        if (route.labelSegment < 0 && n >= 2)
            route.labelSegment = n - 2;
    }
    QString oldest;
    if (m_routeOrder.touch(id, &oldest))
        m_routes.remove(oldest);
    m_routes.insert(id, route);
}

void CObjectLayer2D::removeRoute(const QString& id, bool removePoints)
{
    changedAll();
    const auto it = m_routes.find(id);
    if (it == m_routes.end())
        return;
    if (removePoints)
        for (const QString& point : qAsConst(it.value().points))
            removeObject(point);
    m_routes.erase(it);
    m_routeOrder.remove(id);
}

// ---- tracks ----

void CObjectLayer2D::noteTrackStorageFull()
{
    if (!m_trackStorageLogged)
        qWarning() << "2D tracks: their points hold" << m_trackStorageCap / 1024
                   << "KiB together; further points are dropped (logged once)";
    m_trackStorageLogged = true;
}

void CObjectLayer2D::appendTrack(const QString& id, const STrackRecord2D& r)
{
    changedAll();
    STrack2D* t = m_tracks.value(id, nullptr);
    if (!t) {
        if (!currentGLFunctions()) {
            qDebug() << "track" << id << "ignored: no GL context";
            return;
        }
        QString oldest;
        if (m_trackOrder.touch(id, &oldest))
            removeTrack(oldest);
        t = new STrack2D;
        const bool made = t->storage.create(int(STrack2D::kBufferSize / CSparseBuffer::kPageSize));
        if (!made || m_trackStorageBytes + t->storage.committedSize > m_trackStorageCap) {
            if (made)
                noteTrackStorageFull();
            t->storage.release();
            delete t;
            m_trackOrder.remove(id);
            return;
        }
        m_trackStorageBytes += t->storage.committedSize;
        m_tracks.insert(id, t);
    } else {
        QString unused;
        m_trackOrder.touch(id, &unused);
    }
    t->colour = QColor::fromRgb(r.colour);
    t->style = r.style & STrack2D::kStyleMask;

    // The points that fit, in order; points that are not numbers are skipped.
    QVector<double> coords;
    coords.reserve(2 * std::min<int>(r.points.size(), int(STrack2D::kMaxPoints - quint32(t->count))));
    QVector<float> times;
    quint32 stored = quint32(t->count);
    for (const STrackPoint2D& p : r.points) {
        if (stored >= STrack2D::kMaxPoints)
            break; // the track is full: further points are dropped
        if (!isFiniteValue(p.latitude) || !isFiniteValue(p.longitude))
            continue;
        const QPointF m = mapPoint(m_projection, p.latitude, p.longitude);
        coords << m.x() << m.y();
        times << float(p.time);
        ++stored;
    }
    if (times.isEmpty())
        return;

    // Commit whole 64 KiB steps up to the new end (the last step may end at the buffer's end), within what all tracks
    // may commit together.
    const quint64 end = quint64(stored) * STrack2D::kElementSize;
    if (end > t->committed) {
        quint64 wanted = std::min<quint64>(
            (end + STrack2D::kCommitStep - 1) / STrack2D::kCommitStep * STrack2D::kCommitStep, t->bufferSize);
        // The storage that takes (the substitute grows by doubling) beside the other tracks' within the cap.
        const qint64 others = m_trackStorageBytes - t->storage.committedSize;
        bool capped = false;
        while (wanted > t->committed && others + t->storage.committedSizeFor(qint64(wanted)) > m_trackStorageCap) {
            wanted -= STrack2D::kCommitStep;
            capped = true;
        }
        if (capped)
            noteTrackStorageFull();
        const qint64 held = t->storage.committedSize;
        if (wanted > t->committed && t->storage.commit(t->committed, qint64(wanted - t->committed))) {
            m_trackStorageBytes += t->storage.committedSize - held;
            t->committed = quint32(wanted);
        }
        if (end > t->committed) {
            // No more memory (or room): keep what fits in the pages already committed.
            const int fit = int((t->committed - quint64(t->count) * STrack2D::kElementSize) / STrack2D::kElementSize);
            times.resize(fit);
            coords.resize(2 * fit);
            if (!capped)
                qDebug() << "track" << id << "is full at" << t->count + fit << "points";
        }
    }
    if (times.isEmpty())
        return;
    m_gl = currentGLFunctions();
    m_gl->glNamedBufferSubData(t->storage.buffer, GLintptr(t->count) * STrack2D::kElementSize,
                               GLsizeiptr(coords.size()) * GLsizeiptr(sizeof(double)), coords.constData());
    if (t->count == 0)
        t->lowest = t->highest = QPointF(coords[0], coords[1]);
    for (int i = 0; i < coords.size(); i += 2) {
        t->lowest = QPointF(std::min(t->lowest.x(), coords[i]), std::min(t->lowest.y(), coords[i + 1]));
        t->highest = QPointF(std::max(t->highest.x(), coords[i]), std::max(t->highest.y(), coords[i + 1]));
    }
    t->count += times.size();
    t->times += times;
}

void CObjectLayer2D::removeTrack(const QString& id)
{
    changedAll();
    STrack2D* t = m_tracks.take(id);
    if (!t)
        return;
    m_trackOrder.remove(id);
    m_trackStorageBytes -= t->storage.committedSize;
    t->storage.release();
    delete t;
}

void CObjectLayer2D::clear()
{
    changedAll();
    m_objects.clear();
    m_objectOrder.clear();
    m_routes.clear();
    m_routeOrder.clear();
    const QStringList ids = m_tracks.keys();
    for (const QString& id : ids)
        removeTrack(id);
}

QPair<int, int> CObjectLayer2D::trackRange(const QString& id) const
{
    const STrack2D* t = track(id);
    if (!t)
        return qMakePair(0, 0);
    int first = 0;
    int n = t->times.size();
    const SObject2D* o = object(id);
    if (o && t->windowed()) {
        const float time = float(o->objectTime);
        first = int(findFloatInterval(t->times, time - t->windowBefore()));
        n = int(findFloatInterval(t->times, time + t->windowAfter()) - float(first) + 1.0f);
    }
    first = std::clamp(first, 0, t->count);
    n = std::clamp(n, 0, t->count - first);
    return qMakePair(first, n);
}

// ---- drawing ----

void CObjectLayer2D::setUpTrackState()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl->glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    gl->glLineWidth(1.0f);
    // Tracks are antialiased by the samples of a multisampled view, else by line smoothing (far slower on
    // llvmpipe).
    GLint sampleBuffers = 0;
    gl->glGetIntegerv(GL_SAMPLE_BUFFERS, &sampleBuffers);
    if (sampleBuffers > 0) {
        gl->glEnable(GL_MULTISAMPLE);
        gl->glDisable(GL_LINE_SMOOTH);
    } else {
        gl->glDisable(GL_MULTISAMPLE);
        gl->glEnable(GL_LINE_SMOOTH);
    }
}

void CObjectLayer2D::draw(IViewer* viewer)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl || !viewer)
        return;
    setUpTrackState();
    drawTracks(viewer, nullptr);
    // The overlay's painter starts from the state it always had.
    gl->glDisable(GL_MULTISAMPLE);
    gl->glEnable(GL_LINE_SMOOTH);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    QWidget* widget = viewer->widget();
    if (!widget)
        return;
    QPainter painter(widget);
    setUpPainter(painter);
    layOut(painter, m_layout);
    paintOverlay(painter, m_layout, nullptr);
    painter.end();
    m_laidOut = true;
    m_changedAll = false;
    m_changed.clear();
}

bool CObjectLayer2D::canDrawChanges() const
{
    return m_laidOut && !m_changedAll && m_layout.camera == layoutCamera();
}

QRegion CObjectLayer2D::prepareChanges(IViewer* viewer)
{
    QWidget* widget = viewer ? viewer->widget() : nullptr;
    const QRect viewport = m_camera->viewport();
    if (!widget)
        return QRegion(viewport);
    SOverlayLayout& next = m_nextLayout;
    // Where the last layout cannot be followed, everything is laid out again and changed.
    const auto everything = [this, widget, &next, &viewport] {
        QPainter painter(widget);
        setUpPainter(painter);
        layOut(painter, next);
        return QRegion(viewport);
    };
    if (!canDrawChanges())
        return everything();
    next.camera = m_layout.camera;
    next.objects.resize(m_objects.size());
    next.labels.clear();
    QRegion changed;
    const auto add = [&changed, &viewport](const QRect& box) {
        if (!box.isEmpty())
            changed += box & viewport;
    };
    // Unchanged objects keep their places; changed ones are placed again, with their labels measured by a painter
    // of the widget like the one that draws them.
    std::unique_ptr<QPainter> painter;
    int i = 0;
    for (auto it = m_objects.constBegin(); it != m_objects.constEnd(); ++it, ++i) {
        SObjectPlacement& p = next.objects[i];
        if (i >= m_layout.objects.size() || m_layout.objects[i].id != it.key()) {
            painter.reset();
            return everything(); // the objects are drawn in another order
        }
        const SObjectPlacement& was = m_layout.objects[i];
        if (!m_changed.contains(it.key())) {
            p = was;
            if (p.label >= 0) {
                next.labels.append(m_layout.labels[p.label]);
                p.label = next.labels.size() - 1;
            }
            continue;
        }
        add(was.figureBox);
        add(was.iconBox);
        if (was.label >= 0)
            add(m_layout.labels[was.label].reach);
        placeObject(it.key(), it.value(), p);
        if (p.label >= 0) {
            if (!painter) {
                painter = std::make_unique<QPainter>(widget);
                setUpPainter(*painter);
            }
            const SLabelPlacement l = placeLabel(*painter, it.value(), p.screen);
            next.labels.append(l);
            p.label = next.labels.size() - 1;
            add(l.reach);
        }
        add(p.figureBox);
        add(p.iconBox);
    }
    if (painter)
        painter->end();
    // Routes through changed objects.
    placeRoutes(next.routes);
    if (i != m_layout.objects.size() || next.routes.size() != m_layout.routes.size())
        return everything();
    int k = 0;
    for (auto it = m_routes.constBegin(); it != m_routes.constEnd(); ++it, ++k) {
        const QStringList& points = it.value().points;
        if (std::any_of(points.begin(), points.end(), [this](const QString& id) { return m_changed.contains(id); })) {
            add(m_layout.routes[k].box);
            add(next.routes[k].box);
        }
    }
    return changed;
}

void CObjectLayer2D::drawChanges(IViewer* viewer, const QRegion& region)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl || !viewer || !viewer->widget())
        return;
    drawNextLayout(viewer, region);
}

void CObjectLayer2D::drawNextLayout(IViewer* viewer, const QRegion& region)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    QWidget* widget = viewer->widget();
    if (!region.isEmpty()) {
        setUpTrackState();
        drawTracks(viewer, &region);
        gl->glDisable(GL_MULTISAMPLE);
        gl->glEnable(GL_LINE_SMOOTH);
        gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        QPainter painter(widget);
        setUpPainter(painter);
        paintOverlay(painter, m_nextLayout, &region);
        painter.end();
    }
    std::swap(m_layout, m_nextLayout);
    m_laidOut = true;
    m_changedAll = false;
    m_changed.clear();
}

bool CObjectLayer2D::canDrawPanned(const QRectF& lastVisible) const
{
    if (!m_laidOut || m_changedAll || !m_changed.isEmpty())
        return false;
    const SLayoutCamera now = layoutCamera();
    const SLayoutCamera& was = m_layout.camera;
    return was.visible == lastVisible && now.viewport == was.viewport && now.unitsPerPixel == was.unitsPerPixel
           && now.rotation == 0.0f && was.rotation == 0.0f;
}

void CObjectLayer2D::drawPanned(IViewer* viewer, const QRegion& region, const QPoint& offset)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    QWidget* widget = viewer ? viewer->widget() : nullptr;
    if (!gl || !widget)
        return;
    layOut(nullptr, widget, m_nextLayout, &offset);
    drawNextLayout(viewer, region);
}

void CObjectLayer2D::drawTracks(IViewer* viewer, const QRegion* region)
{
    if (!m_program.isValid() || m_tracks.isEmpty())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const QRectF v = m_camera->visibleRect();
    const QPointF c = m_camera->center();
    const GLuint program = m_program;
    const GLint bottomLeft = gl->glGetUniformLocation(program, "bottomLeft");
    const GLint topRight = gl->glGetUniformLocation(program, "topRight");
    const GLint scale = gl->glGetUniformLocation(program, "scale");
    const GLint center = gl->glGetUniformLocation(program, "cameraCenter");
    const GLint color = gl->glGetUniformLocation(program, "color");
    viewer->bindVertexArray();
    gl->glUseProgram(program);
    gl->glProgramUniform2d(program, bottomLeft, v.left(), v.top() + v.height());
    gl->glProgramUniform2d(program, topRight, v.left() + v.width(), v.top());
    gl->glProgramUniform2d(program, scale, v.width() / 2.0, v.height() / 2.0);
    gl->glProgramUniform2d(program, center, c.x(), c.y());
    // Cut to a region: only within the box around it, and only the tracks that reach into it (the caller gives
    // the pixels around the region back).
    const QRect viewport = m_camera->viewport();
    if (region) {
        const QRect cut = region->boundingRect();
        gl->glEnable(GL_SCISSOR_TEST);
        gl->glScissor(cut.x(), viewport.height() - cut.y() - cut.height(), cut.width(), cut.height());
    }
    for (auto it = m_tracks.constBegin(); it != m_tracks.constEnd(); ++it) {
        const STrack2D* t = it.value();
        if (t->hidden() || (region && !reaches(*t, *region)))
            continue;
        gl->glProgramUniform4f(program, color, float(t->colour.redF()), float(t->colour.greenF()),
                               float(t->colour.blueF()), float(t->colour.alphaF()));
        const QPair<int, int> range = trackRange(it.key());
        if (range.second <= 0 || t->storage.buffer == 0)
            continue;
        gl->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 10, t->storage.buffer, 0,
                              GLsizeiptr(t->count) * STrack2D::kElementSize);
        gl->glDrawArrays(GL_LINE_STRIP, range.first, range.second);
    }
    if (region)
        gl->glDisable(GL_SCISSOR_TEST);
    gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, 0);
    gl->glUseProgram(0);
}

bool CObjectLayer2D::reaches(const STrack2D& track, const QRegion& region) const
{
    if (track.count <= 0)
        return false;
    if (m_camera->rotation() != 0.0f)
        return true; // the track program does not turn with the camera
    // The box on the screen around the corners of the track's box, widened by the line and its antialiasing.
    QRect box;
    for (const QPointF& corner : {track.lowest, track.highest, QPointF(track.lowest.x(), track.highest.y()),
                                  QPointF(track.highest.x(), track.lowest.y())})
        box |= QRect(m_camera->worldToScreen(corner), QSize(1, 1));
    return region.intersects(box.adjusted(-3, -3, 3, 3));
}

CObjectLayer2D::SLayoutCamera CObjectLayer2D::layoutCamera() const
{
    SLayoutCamera c;
    c.visible = m_camera->visibleRect();
    c.viewport = m_camera->viewport();
    c.center = m_camera->center();
    c.unitsPerPixel = m_camera->unitsPerPixel();
    c.rotation = m_camera->rotation();
    return c;
}

void CObjectLayer2D::placeObject(const QString& id, const SObject2D& o, SObjectPlacement& p) const
{
    p = SObjectPlacement();
    p.id = id;
    if (const STrack2D* t = m_tracks.value(id, nullptr))
        if (t->hidesObject())
            return;
    const QPoint s = m_camera->worldToScreen(o.position);
    if (std::abs(s.x()) > kFarPixels || std::abs(s.y()) > kFarPixels)
        return;
    p.shown = true;
    p.screen = s;
    // The boxes hold the pen's width and the antialiasing around each part.
    if (o.figureKind != 0) {
        p.figureRadius = o.figureRadius == 0.0 ? 2 : pixelRadius(o.figureRadius);
        const qint64 reach = std::llabs(qint64(p.figureRadius)) + qint64(std::ceil(o.pen.widthF())) + 2;
        p.figureBox =
            QRect(QPoint(int(s.x() - reach), int(s.y() - reach)), QPoint(int(s.x() + reach), int(s.y() + reach)));
    }
    if (!o.icon.isNull()) {
        const int reach = int(std::ceil(std::hypot(double(o.icon.width()), double(o.icon.height())) / 2.0)) + 2;
        p.iconBox = QRect(QPoint(s.x() - reach, s.y() - reach), QPoint(s.x() + reach, s.y() + reach));
        if (o.showLabel)
            p.label = 0; // placed by the caller
    }
}

CObjectLayer2D::SLabelPlacement CObjectLayer2D::placeLabel(QPainter& painter, const SObject2D& o, QPoint anchor)
{
    SLabelPlacement l;
    l.anchor = anchor;
    l.text = o.label;
    l.size = std::max(o.icon.width(), o.icon.height());
    l.colour = o.colour;
    const int fontPixels = painter.fontInfo().pixelSize();
    const int m = fontPixels / 2;
    const int flags = Qt::AlignLeft | Qt::AlignBottom | Qt::TextDontClip;
    l.top = l.anchor.y() - int(std::lround(l.size * 0.5));
    l.bounds = painter.boundingRect(QRect(l.anchor.x(), l.top - 20, 20, 20), flags, l.text);
    const QRect& b = l.bounds;
    const int h = b.height();
    l.frame = QRect(QPoint(b.left(), b.top() - h), QPoint(b.right() + 2 * m, b.bottom() - h + 2 * m));
    // Around the frame, the text and the leader: the pen's half width, antialiasing and glyphs overhanging their
    // advance stay within a font size; each combining mark stacked on a character may add one more.
    const int margin =
        int(std::min<qint64>(kFarPixels, 2 * m + 4 + qint64(longestMarkRun(l.text)) * std::max(1, fontPixels)));
    const QRect leader = QRect(QPoint(l.anchor.x(), l.top), b.topLeft()).normalized();
    l.reach = (l.frame | b.translated(m, m - h) | leader).adjusted(-margin, -margin, margin, margin);
    return l;
}

void CObjectLayer2D::placeRoutes(QVector<SRoutePlacement>& routes) const
{
    routes.resize(m_routes.size());
    int k = 0;
    for (const SRoute2D& r : qAsConst(m_routes)) {
        SRoutePlacement& p = routes[k++];
        const int n = r.points.size();
        p.screen.fill(QPoint(), n);
        p.present.fill(false, n);
        QRect box;
        for (int i = 0; i < n; ++i) {
            if (const SObject2D* o = object(r.points[i])) {
                p.screen[i] = m_camera->worldToScreen(o->position);
                p.present[i] = true;
                box |= QRect(p.screen[i], QSize(1, 1));
            }
        }
        // The 3-pixel pen with its square caps and antialiasing, and the label beside the middle of its segment.
        p.box = box.isEmpty() ? QRect() : box.adjusted(-4, -4, 4, 4);
        const int s = r.labelSegment;
        if (!r.labelPixmap.isNull() && s >= 0 && s + 1 < n && p.present[s] && p.present[s + 1]) {
            const QPoint mid = ((QPointF(p.screen[s]) + QPointF(p.screen[s + 1])) / 2.0).toPoint();
            p.box |= QRect(mid, r.labelPixmap.size()).adjusted(-2, -2, 2, 2);
        }
    }
}

void CObjectLayer2D::layOut(QPainter& painter, SOverlayLayout& layout) const
{
    layOut(&painter, nullptr, layout, nullptr);
}

void CObjectLayer2D::layOut(QPainter* painter, QWidget* widget, SOverlayLayout& layout, const QPoint* panned) const
{
    layout.camera = layoutCamera();
    placeRoutes(layout.routes);
    layout.objects.resize(m_objects.size());
    layout.labels.clear();
    std::unique_ptr<QPainter> own;
    int i = 0;
    for (auto it = m_objects.constBegin(); it != m_objects.constEnd(); ++it, ++i) {
        SObjectPlacement& p = layout.objects[i];
        placeObject(it.key(), it.value(), p);
        if (p.label < 0)
            continue;
        const SObjectPlacement* was = panned && i < m_layout.objects.size() && m_layout.objects[i].id == it.key()
                                          ? &m_layout.objects[i]
                                          : nullptr;
        if (was && was->label >= 0 && was->screen + *panned == p.screen) {
            // Text extents do not depend on where a label is: the last placement moves with its object.
            SLabelPlacement l = m_layout.labels[was->label];
            l.anchor += *panned;
            l.bounds.translate(*panned);
            l.frame.translate(*panned);
            l.reach.translate(*panned);
            l.top += panned->y();
            layout.labels.append(l);
        } else {
            if (!painter) {
                own = std::make_unique<QPainter>(widget);
                setUpPainter(*own);
                painter = own.get();
            }
            layout.labels.append(placeLabel(*painter, it.value(), p.screen));
        }
        p.label = layout.labels.size() - 1;
    }
}

void CObjectLayer2D::paintOverlay(QPainter& painter, const SOverlayLayout& layout, const QRegion* region) const
{
    const auto reaches = [region](const QRect& box) { return !region || region->intersects(box); };

    // Routes.
    int k = 0;
    for (const SRoute2D& r : qAsConst(m_routes)) {
        const SRoutePlacement& p = layout.routes[k++];
        if (!reaches(p.box))
            continue;
        painter.setPen(QPen(QColor::fromRgb(r.colour), 3));
        painter.setBrush(QBrush(QColor::fromRgb(r.fillColour), Qt::SolidPattern));
        const int n = r.points.size();
        const QVector<QPoint>& screen = p.screen;
        const QVector<bool>& present = p.present;
        if (r.closed && r.fillColour != 0) {
            QPolygon polygon;
            for (int i = 0; i < n; ++i)
                if (present[i])
                    polygon << screen[i];
            painter.drawPolygon(polygon, Qt::OddEvenFill);
            continue;
        }
        for (int i = 0; i + 1 < n; ++i) {
            if (!present[i] || !present[i + 1])
                continue;
            painter.drawLine(screen[i], screen[i + 1]);
            if (i == r.labelSegment && !r.labelPixmap.isNull()) {
                const QPointF mid = (QPointF(screen[i]) + QPointF(screen[i + 1])) / 2.0;
                painter.drawPixmap(mid.toPoint(), r.labelPixmap);
            }
        }
        if (r.closed && n > 2 && present[n - 1] && present[0])
            painter.drawLine(screen[n - 1], screen[0]);
    }

    // Figures and icons.
    const QRect viewport = m_camera->viewport();
    int i = 0;
    for (auto it = m_objects.constBegin(); it != m_objects.constEnd(); ++it, ++i) {
        const SObjectPlacement& p = layout.objects[i];
        if (!p.shown)
            continue;
        const SObject2D& o = it.value();
        const QPoint s = p.screen;
        if (o.figureKind != 0 && reaches(p.figureBox)) {
            painter.setPen(o.pen);
            painter.setBrush(o.brush);
            const int r = p.figureRadius;
            const QRectF square(double(s.x()) - r, double(s.y()) - r, 2.0 * r, 2.0 * r);
            if (square.intersects(QRectF(viewport))) {
                if (o.figureKind == 1)
                    painter.drawEllipse(square);
                else if (o.figureKind == 2)
                    painter.drawRect(square);
            }
        }
        if (o.icon.isNull() || !reaches(p.iconBox))
            continue;
        const QPainter::PixmapFragment fragment =
            QPainter::PixmapFragment::create(QPointF(s), QRectF(o.icon.rect()), 1.0, 1.0, double(o.heading), 1.0);
        painter.drawPixmapFragments(&fragment, 1, o.icon);
    }

    // Labels: a later label is hidden where it overlaps the frame of an earlier one. Each label is clipped to the
    // box it can paint in, less the earlier frames found there with a rectangle tree over all frames: within that
    // box this cuts the same pixels as the viewport less every earlier frame, and the clip stays small.
    QPen pen2;
    pen2.setWidth(2);
    const int fontPixels = painter.fontInfo().pixelSize();
    const int m = fontPixels / 2;
    const int flags = Qt::AlignLeft | Qt::AlignBottom | Qt::TextDontClip;
    const int count = layout.labels.size();
    QVector<QRect> frames(count);
    for (int j = 0; j < count; ++j)
        frames[j] = layout.labels[j].frame;
    const FrameList frameList(frames);
    const CRectTree frameTree(&frameList);
    QVector<int> touching;
    for (int j = 0; j < count; ++j) {
        const SLabelPlacement& l = layout.labels[j];
        if (!reaches(l.reach))
            continue;
        if (j > 0) { // the first label is drawn unclipped
            const QRect box = viewport & l.reach;
            QRegion visible(box);
            touching.clear();
            frameTree.intersecting(QRectF(l.reach), touching);
            for (const int e : qAsConst(touching))
                if (e < j)
                    visible -= frames[e];
            if (visible.isEmpty()) // nothing of this label can show
                continue;
            painter.setClipPath(clipPathSpanning(visible, box));
        }
        const QRect& b = l.bounds;
        const int h = b.height();
        pen2.setColor(Qt::yellow);
        painter.setPen(pen2);
        painter.drawText(QRect(l.anchor.x() + m, l.top - h + m - 20, 20, 20), flags, l.text);
        pen2.setColor(l.colour);
        painter.setPen(pen2);
        painter.drawLine(QPoint(l.anchor.x(), l.top), b.topLeft());
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(frames[j]);
    }
}
