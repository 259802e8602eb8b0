#include "view2d/CViewer2D.h"

#include "app/CGLFontManager.h"
#include "app/CHintWnd.h"
#include "app/CSetUpEventPump.h"
#include "app/SViewServerSettings.h"
#include "geo/GeoConstants.h"
#include "geo/SAngleDMS.h"
#include "net/CDataManagerExt.h"
#include "net/MapServerModes.h"
#include "net/WorkerShutdown.h"
#include "view2d/CGeoScene2D.h"
#include "view2d/CObjectLayer2D.h"
#include "view2d/CRuler.h"
#include "view2d/MapCommands2D.h"

#include <QCursor>
#include <QDebug>
#include <QLabel>
#include <QMouseEvent>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace
{
constexpr double kDegreesPerRadian = geo::kRadToDeg;
constexpr double kRadiansPerDegree = geo::kDegToRad;

// Topographic and relief workers carry tag 1, the raster worker tag 2.
constexpr int kObjectClientTag = 1;
constexpr int kReliefClientTag = 1;
constexpr int kRasterClientTag = 2;

constexpr uchar kStartMode = mapserver::kStart;
constexpr uchar kStopMode = mapserver::kStop;
constexpr uchar kKeepAliveMode = mapserver::kKeepAlive;
constexpr uchar kVectorMode = mapserver::kVector2D;
constexpr uchar kReliefMode = mapserver::kRelief;
constexpr uchar kRasterMode = mapserver::kRaster;

// Drops the waiting track points of one object.
void dropEarlyTracks(QList<STrackRecord2D>& tracks, const QString& id)
{
    tracks.erase(std::remove_if(tracks.begin(), tracks.end(), [&id](const STrackRecord2D& r) { return r.id == id; }),
                 tracks.end());
}
} // namespace

CViewer2D::CViewer2D(QSurfaceFormat format, QWidget* parent, const SMap2DViewParams& params, QLabel* coordsLabel,
                     QLabel* distLabel)
    : CSynchroViewer(format, parent, false, false, true), m_coordsLabel(coordsLabel), m_distLabel(distLabel)
{
    m_udpSocket = new QUdpSocket(this);
    connect(m_udpSocket, &QUdpSocket::readyRead, this, &CViewer2D::processIncomingData);
    if (params.port != 0 && !m_udpSocket->bind(params.port))
        qDebug() << "2D command port" << params.port << "not bound:" << m_udpSocket->errorString();
    if (m_udpSocket->state() == QAbstractSocket::BoundState) {
        m_socketWatch = new QTimer(this);
        connect(m_socketWatch, &QTimer::timeout, this, &CViewer2D::onSocketWatch);
        m_socketWatch->start(kSocketWatchMs);
    }

    m_interactive = params.interactive;

    m_hintWnd = new CHintWnd(this);
    m_hintWnd->setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint);
    m_hintWnd->hide();

    m_hideTimer = new QTimer(this);
    connect(m_hideTimer, &QTimer::timeout, this, &CViewer2D::onTimerTickHide);
    m_hideTimer->start(kHideTickMs);

    if (m_distLabel)
        m_distLabel->hide();
    setMouseTracking(true);
    setBackgroundColor(Qt::white);

    if (!m_fontBundle.readResource(QStringLiteral(":/font")))
        qDebug() << "2D view: no label font bundle";
    m_fontManager = new CGLFontManager(m_fontBundle);

    m_scene = new CGeoScene2D(this, m_fontManager, true, true, true, false);
    IUpdatableScene* receiver = m_scene;
    m_vectorClient = new CVectorClient(receiver, 25);
    m_reliefClient = new CReliefClient(receiver, 18);
    m_rasterClient = new CRasterClient<kRasterMode>(receiver, 21);

    const SViewServerSettings2D& servers = viewServerSettings2D();
    const qint64 identity = qint64(reinterpret_cast<qintptr>(this));
    const auto address = [](const QString& host, quint16 port) { return QStringLiteral("%1:%2").arg(host).arg(port); };
    m_objectStatus = {QStringLiteral("topographic"), address(servers.topographicHost, servers.topographicPort)};
    m_reliefStatus = {QStringLiteral("relief"), address(servers.reliefHost, servers.reliefPort)};
    m_rasterStatus = {QStringLiteral("raster"), address(servers.rasterHost, servers.rasterPort)};
    for (SServerStatus* status : {&m_objectStatus, &m_reliefStatus, &m_rasterStatus})
        initLostTilesTimer(status);
    m_objectWorker = new CDataManagerExt(servers.topographicHost, servers.topographicPort, identity, kObjectClientTag);
    m_objectThread = startWorker(m_objectWorker, m_vectorClient, &CViewer2D::execRequestObject,
                                 &CViewer2D::onUpdateObject, &CViewer2D::onFailObject, &m_objectStatus);
    m_reliefWorker = new CDataManagerExt(servers.reliefHost, servers.reliefPort, identity, kReliefClientTag);
    m_reliefThread = startWorker(m_reliefWorker, m_reliefClient, &CViewer2D::execRequestRelief,
                                 &CViewer2D::onUpdateRelief, &CViewer2D::onFailRelief, &m_reliefStatus);
    m_rasterWorker = new CDataManagerExt(servers.rasterHost, servers.rasterPort, identity, kRasterClientTag);
    m_rasterThread = startWorker(m_rasterWorker, m_rasterClient, &CViewer2D::execRequestRaster,
                                 &CViewer2D::onUpdateRaster, &CViewer2D::onFailRaster, &m_rasterStatus);

    m_pulseTimer = new QTimer(this);
    connect(m_pulseTimer, &QTimer::timeout, this, &CViewer2D::onTimerTickPulse);
    m_pulseTimer->start(kKeepAliveMs);

    m_projection.setProjection(CGeoProjection::WebMercatorUnit, QPointF(), QPointF(), 1.0);

    m_ruler = new CRuler(&m_projection);
    m_objectLayer = new CObjectLayer2D(&m_camera, &m_projection);
    refreshCoordinates();
}

QThread* CViewer2D::startWorker(CDataManagerExt* worker, ISceneClient* client,
                                void (CViewer2D::*request)(uchar, QByteArray),
                                void (CViewer2D::*onUpdate)(uchar, QByteArray),
                                void (CViewer2D::*onFail)(uchar, QByteArray), SServerStatus* status)
{
    connect(worker, &CDataManagerExt::updated, this, onUpdate);
    connect(worker, &CDataManagerExt::failed, this, onFail);
    connect(worker, &CDataManagerExt::requestDone, this,
            [this, client, status](uchar mode) { onRequestDone(client, status, mode); });
    connect(this, request, worker, &CDataManagerExt::execRequest);
    connect(client, &ISceneClient::execRequest, worker, &CDataManagerExt::execRequest);
    auto* thread = new QThread();
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    worker->moveToThread(thread);
    thread->start(QThread::InheritPriority);
    emit(this->*request)(kStartMode, QByteArray());
    return thread;
}

CViewer2D::~CViewer2D()
{
    stopWorkers();

    if (m_glReady) {
        makeCurrent();
        m_frameCache.release();
        m_scene->releaseResources();
        m_objectLayer->releaseResources();
        m_fontManager->release();
        m_ruler->resetContextProvider();
    }

    delete m_fontManager;
    delete m_vectorClient;
    delete m_reliefClient;
    delete m_rasterClient;
    delete m_scene;
    delete m_objectLayer;
    delete m_ruler;
}

void CViewer2D::stopWorkers()
{
    emit execRequestObject(kStopMode, QByteArray());
    emit execRequestRelief(kStopMode, QByteArray());
    emit execRequestRaster(kStopMode, QByteArray());
    stopWorkersTogether(
        {{m_objectWorker, m_objectThread}, {m_reliefWorker, m_reliefThread}, {m_rasterWorker, m_rasterThread}},
        "2D view");
    m_objectWorker = m_reliefWorker = m_rasterWorker = nullptr;
    m_objectThread = m_reliefThread = m_rasterThread = nullptr;
}

// ---- GL ----

void CViewer2D::initializeScene()
{
    QOpenGLFunctions_4_5_Compatibility* gl = glFunctions();
    gl->glDisable(GL_DEPTH_TEST);
    gl->glDepthFunc(GL_LEQUAL);
    gl->glDisable(GL_CULL_FACE);
    gl->glHint(GL_LINE_SMOOTH_HINT, GL_NICEST);
    gl->glHint(GL_POINT_SMOOTH_HINT, GL_NICEST);
    gl->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);

    // The first tiles are asked for before the label fonts are built: the answers are read once this returns.
    // Each step takes seconds on a software renderer without a shader cache: between them a window close is taken.
    const auto letWindowEventsThrough = [this] {
        CSetUpEventPump::pump();
        makeCurrent();
    };
    m_scene->initializeResources(this);
    letWindowEventsThrough();
    if (!m_objectLayer->initializeResources())
        qWarning() << "2D view: the track program did not build; tracks are not drawn";
    letWindowEventsThrough();
    m_scene->update();
    m_fontManager->initialize(this);
    letWindowEventsThrough();
    m_ruler->setContextProvider(this);
    m_glReady = true;

    for (const STrackRecord2D& record : qAsConst(m_earlyTracks))
        m_objectLayer->appendTrack(record.id, record);
    m_earlyTracks.clear();
}

void CViewer2D::resizeScene(int w, int h)
{
    m_camera.resize(w, h);
    if (m_glReady)
        m_scene->update();
    refreshCoordinates();
}

void CViewer2D::setFrameCacheEnabled(bool on)
{
    m_frameCacheEnabled = on;
    m_frameCache.invalidate();
}

// A frame is the map layers, the ruler and the object layer. The pixels up to the map layers and those of the whole
// frame are kept (CFrameCache2D) with the state they show: an unchanged frame is its copy, a frame where only some
// objects moved or changed is the copy with those objects drawn again where they were and where they are, and a
// frame where other objects or the ruler changed starts from the copy of the map layers.
//
// A camera that moved by less than the pan limit at the same scale (a host's set-view, an object followed) is drawn
// for the last frame's camera moved by the nearest whole pixels, so that the last frame can be moved with it (or
// shown again when the move rounds to none). The frame is then within half a pixel of the camera; since each frame
// is placed against the camera of the frame before it, not against the moves, no sequence of moves lets it drift
// further. A frame drawn in full is drawn for the camera itself.
void CViewer2D::drawScene()
{
    QOpenGLFunctions_4_5_Compatibility* gl = glFunctions();
    const GLuint target = defaultFramebufferObject();
    const qreal ratio = devicePixelRatioF();
    const QSize pixels(int(std::lround(width() * ratio)), int(std::lround(height() * ratio)));
    SFrameKey2D mapKey;
    mapKey.visible = m_camera.visibleRect();
    mapKey.size = pixels;
    mapKey.rotation = m_camera.rotation();
    mapKey.scene = m_scene->generation();
    SFrameKey2D frameKey = mapKey;
    frameKey.objects = m_objectLayer->generation();
    frameKey.ruler = m_ruler->isActive() ? m_ruler->generation() : 0;
    const bool caching = m_frameCacheEnabled && !m_frameCache.failed();
    const SFrameKey2D* last = caching ? m_frameCache.key(CFrameCache2D::FrameStage) : nullptr;

    // The camera's own origin, given back when the frame is done.
    const QPointF origin = m_camera.origin();
    struct SOriginBack
    {
        CGeoCamera2D& camera;
        QPointF origin;
        ~SOriginBack() { camera.setOrigin(origin); }
    } originBack{m_camera, origin};
    const auto drawFor = [&](const QPointF& o) {
        m_camera.setOrigin(o);
        mapKey.visible = frameKey.visible = m_camera.visibleRect();
        m_lastFrameOrigin = o;
    };
    drawFor(origin);
    // (Widget and framebuffer pixels must be the same for the copies' regions to match.)
    QPoint nearest;
    if (last && ratio == 1.0 && nearestPanOffset(*last, frameKey, m_camera.unitsPerPixel(), &nearest)) {
        const double upp = m_camera.unitsPerPixel();
        drawFor(QPointF(last->visible.left() - nearest.x() * upp, last->visible.top() + nearest.y() * upp));
    }

    if (caching && m_frameCache.holds(CFrameCache2D::FrameStage, frameKey)
        && m_frameCache.restore(gl, CFrameCache2D::FrameStage, target, pixels)) {
        m_lastFrameDrawn = EFrameDrawn::Copied;
        return;
    }
    // Only the camera moved, by whole pixels: the last frame moved with it and the newly exposed part drawn.
    QPoint offset;
    if (last && ratio == 1.0 && panOffset(*last, frameKey, m_camera.unitsPerPixel(), &offset)
        && m_objectLayer->canDrawPanned(last->visible) && drawPanned(*last, frameKey, offset)) {
        m_lastFrameDrawn = EFrameDrawn::Panned;
        return;
    }
    // Only objects changed since the whole frame was copied, under the same camera and map layers and without a
    // ruler: the map layers' copy is put back where the objects changed and the objects are drawn again there, the
    // rest of the frame is its copy.
    if (last && ratio == 1.0 && last->ruler == 0 && frameKey.ruler == 0
        && m_frameCache.holds(CFrameCache2D::MapStage, mapKey) && m_objectLayer->canDrawChanges()) {
        SFrameKey2D lastMap = *last;
        lastMap.objects = 0;
        if (lastMap == mapKey) {
            const QRegion whole(QRect(QPoint(0, 0), pixels));
            const QRegion changed = m_objectLayer->prepareChanges(this) & whole;
            m_frameCache.restore(gl, CFrameCache2D::MapStage, target, pixels, changed);
            drawOverlay(&changed);
            m_frameCache.restore(gl, CFrameCache2D::FrameStage, target, pixels, whole - changed);
            m_frameCache.update(gl, CFrameCache2D::FrameStage, target, pixels, changed, frameKey);
            m_lastFrameDrawn = EFrameDrawn::ObjectChanges;
            return;
        }
    }
    m_lastFrameDrawn = EFrameDrawn::OverlayOnMapCopy;
    if (!(caching && m_frameCache.holds(CFrameCache2D::MapStage, mapKey)
          && m_frameCache.restore(gl, CFrameCache2D::MapStage, target, pixels))) {
        m_lastFrameDrawn = EFrameDrawn::Full;
        drawFor(origin);
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        m_scene->draw(-1);
        if (caching)
            m_frameCache.store(gl, CFrameCache2D::MapStage, target, pixels, mapKey);
    }
    drawOverlay();
    if (caching)
        m_frameCache.store(gl, CFrameCache2D::FrameStage, target, pixels, frameKey);
}

bool CViewer2D::nearestPanOffset(const SFrameKey2D& from, const SFrameKey2D& to, double unitsPerPixel, QPoint* offset)
{
    if (from.size != to.size || from.rotation != 0.0f || to.rotation != 0.0f || from.visible.size() != to.visible.size()
        || !(unitsPerPixel > 0.0))
        return false;
    // The picture moves right when the camera's origin moves west, and down (rows counted from the top) when it
    // moves north.
    const double rx = std::round((from.visible.left() - to.visible.left()) / unitsPerPixel);
    const double ry = std::round((to.visible.top() - from.visible.top()) / unitsPerPixel);
    if (!(std::abs(rx) * kPanLimit < to.size.width() && std::abs(ry) * kPanLimit < to.size.height()))
        return false;
    *offset = QPoint(int(rx), int(ry));
    return true;
}

bool CViewer2D::panOffset(const SFrameKey2D& from, const SFrameKey2D& to, double unitsPerPixel, QPoint* offset)
{
    if (from.size != to.size || from.rotation != 0.0f || to.rotation != 0.0f || from.scene != to.scene
        || from.objects != to.objects || from.ruler != 0 || to.ruler != 0 || from.visible.size() != to.visible.size()
        || !(unitsPerPixel > 0.0))
        return false;
    // The picture moves right when the camera's origin moves west, and down (rows counted from the top) when it
    // moves north.
    const double dx = (from.visible.left() - to.visible.left()) / unitsPerPixel;
    const double dy = (to.visible.top() - from.visible.top()) / unitsPerPixel;
    const double rx = std::round(dx), ry = std::round(dy);
    if (!(std::abs(dx - rx) < kPanTolerance && std::abs(dy - ry) < kPanTolerance))
        return false;
    if ((rx == 0.0 && ry == 0.0) || std::abs(rx) * kPanLimit >= to.size.width()
        || std::abs(ry) * kPanLimit >= to.size.height())
        return false;
    *offset = QPoint(int(rx), int(ry));
    return true;
}

namespace
{
// The labels of a placement that reach into an area of the map (margin: map units around each label's box that
// its halo and frame may paint), in an order of their own.
QVector<CTextureDrawer::SDrawnLabel> labelsReaching(const QVector<CTextureDrawer::SDrawnLabel>& labels,
                                                    const QRectF& area, double margin)
{
    QVector<CTextureDrawer::SDrawnLabel> out;
    for (const CTextureDrawer::SDrawnLabel& l : labels)
        if (l.rect.adjusted(-margin, -margin, margin, margin).intersects(area))
            out.append(l);
    std::sort(out.begin(), out.end(), [](const CTextureDrawer::SDrawnLabel& a, const CTextureDrawer::SDrawnLabel& b) {
        return std::make_tuple(a.rect.x(), a.rect.y(), a.rect.width(), a.rect.height(), a.styleId, a.t)
               < std::make_tuple(b.rect.x(), b.rect.y(), b.rect.width(), b.rect.height(), b.styleId, b.t);
    });
    return out;
}
} // namespace

bool CViewer2D::drawPanned(const SFrameKey2D& last, const SFrameKey2D& key, const QPoint& offset)
{
    QOpenGLFunctions_4_5_Compatibility* gl = glFunctions();
    const GLuint target = defaultFramebufferObject();
    const QSize pixels = key.size;
    const QRect whole(QPoint(0, 0), pixels);
    const QRect kept = whole & whole.translated(offset);
    const QRegion exposed = QRegion(whole) - kept;
    // The map layers' labels are placed anew for every frame: the last frame's pixels are kept only where the same
    // labels are placed, which the last placement (of the last frame's camera) tells.
    CTextureDrawer& drawer = m_scene->drawer();
    const bool labels = m_scene->topographicVisible();
    if (labels && drawer.drawnLabelsView() != last.visible)
        return false;
    const QVector<CTextureDrawer::SDrawnLabel> before =
        labels ? drawer.drawnLabels() : QVector<CTextureDrawer::SDrawnLabel>();

    // The map layers within the exposed part.
    gl->glBindFramebuffer(GL_FRAMEBUFFER, target);
    for (const QRect& r : exposed) {
        gl->glEnable(GL_SCISSOR_TEST);
        gl->glScissor(r.x(), pixels.height() - r.y() - r.height(), r.width(), r.height());
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        m_scene->draw(-1);
    }
    gl->glDisable(GL_SCISSOR_TEST);
    if (labels) {
        const double margin = kLabelMarginPixels * m_camera.unitsPerPixel();
        const QRectF shared = last.visible & key.visible;
        if (labelsReaching(before, shared, margin) != labelsReaching(drawer.drawnLabels(), shared, margin))
            return false;
    }
    // The overlay there, then the last frame moved into the rest (which also takes back what the overlay's parts
    // painted around the exposed part).
    drawOverlay(nullptr, &exposed, offset);
    m_frameCache.restoreMoved(gl, CFrameCache2D::FrameStage, target, pixels, offset, kept);
    m_frameCache.updateColour(gl, CFrameCache2D::FrameStage, target, pixels, key);
    // The map layers' copy is not kept while the camera moves; the next frame drawn in full takes it again.
    m_frameCache.invalidate(CFrameCache2D::MapStage);
    return true;
}

void CViewer2D::drawOverlay(const QRegion* changes, const QRegion* panned, QPoint offset)
{
    QOpenGLFunctions_4_5_Compatibility* gl = glFunctions();
    if (!changes && !panned && m_ruler->isActive())
        m_ruler->draw();
    gl->glDisable(GL_CULL_FACE);
    gl->glDisable(GL_BLEND);
    const QRect viewport = m_camera.viewport();
    gl->glViewport(viewport.x(), viewport.y(), viewport.width(), viewport.height());
    gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    gl->glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    gl->glUseProgram(0);
    if (changes)
        m_objectLayer->drawChanges(this, *changes);
    else if (panned)
        m_objectLayer->drawPanned(this, *panned, offset);
    else
        m_objectLayer->draw(this);
}

// ---- Commands ----

void CViewer2D::onMapRequest(QByteArray block)
{
    processCommands(block);
    update();
}

void CViewer2D::processIncomingData()
{
    // A bounded share of each turn of the event loop, so that the view keeps repainting and answering the mouse
    // under any rate of datagrams. What is left stays in the socket: each read turns the socket's read notifier on
    // again, so it signals readyRead at the next turn. The socket is read here and nowhere else (but for the
    // watch below): Qt takes a readyRead that finds the socket empty as unanswered and turns the notifier off at
    // the next datagram, so a read from elsewhere that empties the socket between a notification and its readyRead
    // would leave the view deaf.
    QElapsedTimer turn;
    turn.start();
    int datagrams = 0;
    while (datagrams < kDatagramsPerTurn && turn.elapsed() < kDatagramTurnMs && m_udpSocket->hasPendingDatagrams()) {
        const qint64 size = m_udpSocket->pendingDatagramSize();
        QByteArray datagram(int(qMax<qint64>(size, 0)), Qt::Uninitialized);
        const qint64 read = m_udpSocket->readDatagram(datagram.data(), datagram.size());
        ++m_datagramReads;
        if (read < 0)
            break;
        datagram.truncate(int(read));
        processCommands(datagram);
        ++datagrams;
    }
    if (datagrams > 0)
        update();
}

void CViewer2D::onSocketWatch()
{
    // Datagrams that have waited a whole tick without a single read mean that the read notifier is off (something
    // has read the socket between a notification and its readyRead): a read turns it on again.
    const bool pending = m_udpSocket->hasPendingDatagrams();
    if (pending && m_watchPending && m_datagramReads == m_watchReads) {
        ++m_socketRevivals;
        qWarning() << "2D view: the command socket's read notifier was off with datagrams waiting; reading again";
        processIncomingData();
    }
    m_watchPending = m_udpSocket->hasPendingDatagrams();
    m_watchReads = m_datagramReads;
}

void CViewer2D::processCommands(const QByteArray& block)
{
    const map2d::SBlockResult result = map2d::readMapCommands2D(block, *this);
    if (result.end == map2d::EBlockEnd::Truncated)
        qDebug() << "2D command block ends inside command" << result.lastCode << "after" << result.commands
                 << "commands";
    else if (result.end == map2d::EBlockEnd::UnknownCode)
        qDebug() << "2D command block: unknown code" << result.lastCode << "ends the block after" << result.commands
                 << "commands";
    if (result.rejected > 0)
        qDebug() << "2D command block:" << result.rejected << "entries with values that are not numbers skipped";
}

void CViewer2D::setView(double latitude, double longitude, float halfExtentKm)
{
    const double lat = latitude * kRadiansPerDegree;
    const double units = m_projection.metresToUnits(double(halfExtentKm) * 1000.0, std::cos(lat));
    const int side = std::min(width(), height());
    if (side > 0)
        m_camera.setUnitsPerPixel(2.0 * units / side);
    const QPointF centre = m_projection.forward(QPointF(lat, longitude * kRadiansPerDegree));
    if (std::isfinite(centre.x()) && std::isfinite(centre.y()))
        m_camera.setCenter(centre);
    m_scene->update();
    refreshCoordinates();
}

void CViewer2D::updateObject(const SObjectRecord2D& record)
{
    m_objectLayer->updateObject(record.id, record);
    if (m_followId.isEmpty() || record.id != m_followId)
        return;
    if (const SObject2D* object = m_objectLayer->object(record.id)) {
        m_camera.setCenter(object->position);
        m_scene->update();
        refreshCoordinates();
        if (m_hintWnd->isVisible())
            m_hintWnd->showHint(m_hintWnd->pos(), object->hintText);
    }
}

void CViewer2D::removeObject(const QString& id)
{
    dropEarlyTracks(m_earlyTracks, id);
    makeCurrent();
    m_objectLayer->removeTrack(id);
    m_objectLayer->removeObject(id);
}

void CViewer2D::setRoute(const SRouteRecord2D& record)
{
    m_objectLayer->setRoute(record.id, record);
}

void CViewer2D::removeRoute(const QString& id, bool removePoints)
{
    m_objectLayer->removeRoute(id, removePoints);
}

void CViewer2D::appendTrack(const STrackRecord2D& record)
{
    // Tracks live in GPU buffers: before the view has its context (a host may send before it shows the view)
    // the points wait.
    if (!m_glReady) {
        m_earlyTracks.append(record);
        return;
    }
    makeCurrent();
    m_objectLayer->appendTrack(record.id, record);
}

void CViewer2D::removeTrack(const QString& id)
{
    dropEarlyTracks(m_earlyTracks, id);
    makeCurrent();
    m_objectLayer->removeTrack(id);
}

void CViewer2D::clearAll()
{
    m_earlyTracks.clear();
    makeCurrent();
    m_objectLayer->clear();
}

void CViewer2D::setInteractive(bool interactive)
{
    m_interactive = interactive;
}

void CViewer2D::setFollowedObject(const QString& id)
{
    m_followId = id;
}

void CViewer2D::setLayerOpacities(float topographic, float raster, float relief)
{
    m_scene->setRasterOpacity(raster);
    m_scene->setTopographicOpacity(topographic);
    m_scene->setReliefOpacity(relief);
    // A layer that has just become visible asks for its tiles.
    m_scene->update();
}

void CViewer2D::reportView()
{
    const QPointF geo = m_projection.inverse(m_camera.center());
    const int side = std::min(width(), height());
    const double metres = m_projection.unitsToMetres(side * m_camera.unitsPerPixel() * 0.5, std::cos(geo.x()));
    emit mapAnswer(map2d::viewAnswer(geo.x() * kDegreesPerRadian, geo.y() * kDegreesPerRadian, float(metres / 1000.0)));
}

void CViewer2D::queryHeight(const QString& requestId, double latitude, double longitude)
{
    SHeightQuery query;
    query.requestId = requestId;
    query.toHost = true;
    query.body = map2d::heightQueryBody(latitude * kRadiansPerDegree, longitude * kRadiansPerDegree);
    enqueueHeightQuery(std::move(query));
}

void CViewer2D::enqueueHeightQuery(SHeightQuery query)
{
    if (m_heightQueries.size() >= kHeightQueueLimit) {
        // The oldest query that is only waiting gives way (the one in flight keeps its place).
        m_heightQueries.removeAt(m_heightQueries.size() > 1 ? 1 : 0);
        ++m_droppedHeightQueries;
        if (!m_heightDropLog.isValid() || m_heightDropLog.elapsed() >= 1000) {
            qWarning() << "2D view: height query queue full (" << kHeightQueueLimit << "); dropped"
                       << m_droppedHeightQueries << "oldest waiting queries so far";
            m_heightDropLog.start();
        }
    }
    m_heightQueries.enqueue(std::move(query));
    if (m_heightQueries.size() == 1)
        sendHeightQuery();
}

void CViewer2D::sendHeightQuery()
{
    if (m_heightQueries.isEmpty())
        return;
    SHeightQuery& query = m_heightQueries.head();
    ++query.attempts;
    query.answer.clear();
    emit execRequestRelief(map2d::kHeightQueryMode, query.body);
}

void CViewer2D::finishHeightQuery()
{
    if (m_heightQueries.isEmpty())
        return; // an answer nobody asked for
    const SHeightQuery query = m_heightQueries.dequeue();
    sendHeightQuery();

    // The height record is the answer's first buffer; what a list answer brings beyond it answers nothing.
    QVector<float> heights;
    if (query.answer.isEmpty() || !map2d::readHeightAnswer(query.answer.first(), heights) || heights.size() != 1) {
        qDebug() << "2D view: height answer with" << heights.size() << "values ignored";
        return;
    }
    if (query.toHost)
        emit mapAnswer(map2d::heightAnswer(query.requestId, double(heights[0])));
    else
        m_hintWnd->showHint(
            QCursor::pos(),
            QStringLiteral("<html><body><p>Высота: %1 м</p></body></html>").arg(double(heights[0]), 0, 'f', 1));
}

void CViewer2D::heightQueryFailed()
{
    if (m_heightQueries.isEmpty())
        return;
    if (m_heightQueries.head().attempts < kPointQueryAttempts) {
        sendHeightQuery();
        return;
    }
    const SHeightQuery query = m_heightQueries.dequeue();
    qWarning().noquote() << QStringLiteral("2D view: height query%1 given up after %2 failed attempts")
                                .arg(query.toHost ? QStringLiteral(" \"%1\"").arg(query.requestId) : QString())
                                .arg(query.attempts);
    sendHeightQuery();
}

// ---- Tile requests and worker answers ----

void CViewer2D::requestVectorTiles(QList<QPair<uchar, QSet<quint64>>> tiles)
{
    m_vectorClient->requestTiles(tiles);
}

void CViewer2D::requestReliefTiles(QList<QPair<uchar, QList<quint64>>> tiles)
{
    m_reliefClient->requestTiles(tiles);
}

void CViewer2D::requestRasterTiles(QList<QPair<uchar, QList<quint64>>> tiles)
{
    m_rasterClient->requestTiles(tiles);
}

void CViewer2D::onUpdateObject(uchar mode, QByteArray buffer)
{
    serverAnswered(&m_objectStatus);
    if (mode == kVectorMode) {
        if (!m_vectorClient->processAnswer(buffer))
            m_objectStatus.malformedAnswer = true;
    } else if (mode == map2d::kInformationQueryMode) {
        m_informationQuery.clear();
        QString text;
        if (map2d::readInformationAnswer(buffer, text))
            m_hintWnd->showHint(QCursor::pos(), text);
    }
}

void CViewer2D::onUpdateRelief(uchar mode, QByteArray buffer)
{
    serverAnswered(&m_reliefStatus);
    if (mode == kReliefMode) {
        if (!m_reliefClient->processAnswer(buffer))
            m_reliefStatus.malformedAnswer = true;
    } else if (mode == map2d::kHeightQueryMode && !m_heightQueries.isEmpty())
        m_heightQueries.head().answer.append(buffer);
}

void CViewer2D::onUpdateRaster(uchar mode, QByteArray buffer)
{
    serverAnswered(&m_rasterStatus);
    if (mode == kRasterMode && !m_rasterClient->processAnswer(buffer))
        m_rasterStatus.malformedAnswer = true;
}

void CViewer2D::onRequestDone(ISceneClient* client, SServerStatus* status, uchar mode)
{
    serverAnswered(status);
    if (mode == kVectorMode || mode == kReliefMode || mode == kRasterMode) {
        const int forgotten = client->requestFinished();
        if (forgotten > 0)
            qDebug() << "2D view:" << status->name << "answer left out" << forgotten << "tiles";
        if (forgotten > 0 || status->malformedAnswer)
            tilesLost(status);
        else
            status->lossyAnswers = 0;
        status->malformedAnswer = false;
    } else if (mode == map2d::kHeightQueryMode && client == m_reliefClient) {
        finishHeightQuery();
    }
}

void CViewer2D::serverAnswered(SServerStatus* status)
{
    if (!status->failing)
        return;
    status->failing = false;
    qInfo().noquote()
        << QStringLiteral("2D view: the %1 map server at %2 answers again").arg(status->name, status->address);
}

static_assert(CViewer2D::kLostTilesDelayMs == CDataManagerExt::kFailurePacingMs,
              "lost tiles are asked for again at the pace of failed requests");

void CViewer2D::initLostTilesTimer(SServerStatus* status)
{
    status->lostTilesTimer = new QTimer(this);
    status->lostTilesTimer->setSingleShot(true);
    connect(status->lostTilesTimer, &QTimer::timeout, this, [this] {
        if (m_glReady)
            m_scene->update();
    });
}

void CViewer2D::tilesLost(SServerStatus* status)
{
    ++status->lossyAnswers;
    if (status->lostTilesTimer->isActive())
        return;
    const int doublings = std::min(status->lossyAnswers - 1, 5);
    const int delay = std::min(kLostTilesDelayMs << doublings, kLostTilesMaxDelayMs);
    qDebug() << "2D view: the tiles the" << status->name << "answer did not bring are asked for again in" << delay
             << "ms";
    status->lostTilesTimer->start(delay);
}

bool CViewer2D::handleFailure(ISceneClient* client, SServerStatus* status, uchar mode, const QByteArray& body)
{
    if (!status->failing) {
        status->failing = true;
        qWarning().noquote() << QStringLiteral("2D view: the %1 map server at %2 is unreachable or failing; its "
                                               "requests are sent again until it answers")
                                    .arg(status->name, status->address);
    }
    switch (mode) {
    case kVectorMode:
    case kReliefMode:
    case kRasterMode:
        // The keys go back to the scene, which asks again for what it still wants (the worker paces failures).
        client->requestFailed(body);
        status->malformedAnswer = false;
        if (m_glReady)
            m_scene->update();
        return true;
    case kStopMode:
    case kKeepAliveMode:
        return true; // the next keep-alive comes anyway; a stop is not repeated
    case map2d::kHeightQueryMode:
        if (client == m_reliefClient) {
            heightQueryFailed();
            return true;
        }
        return false;
    case map2d::kInformationQueryMode:
        if (body != m_informationQuery)
            return true; // a later double-click has asked anew
        if (m_informationAttempts >= kPointQueryAttempts) {
            qWarning() << "2D view: object information query given up after" << m_informationAttempts
                       << "failed attempts";
            m_informationQuery.clear();
            return true;
        }
        ++m_informationAttempts;
        return false;
    default:
        return false;
    }
}

// A failed request is answered by handleFailure; what it does not take care of goes out again unchanged.
void CViewer2D::onFailObject(uchar mode, QByteArray buffer)
{
    if (!handleFailure(m_vectorClient, &m_objectStatus, mode, buffer))
        emit execRequestObject(mode, buffer);
}

void CViewer2D::onFailRelief(uchar mode, QByteArray buffer)
{
    if (!handleFailure(m_reliefClient, &m_reliefStatus, mode, buffer))
        emit execRequestRelief(mode, buffer);
}

void CViewer2D::onFailRaster(uchar mode, QByteArray buffer)
{
    if (!handleFailure(m_rasterClient, &m_rasterStatus, mode, buffer))
        emit execRequestRaster(mode, buffer);
}

void CViewer2D::onTimerTickHide()
{
    makeCurrent();
    m_objectLayer->expireObjects();
    update();
}

void CViewer2D::onTimerTickPulse()
{
    emit execRequestRelief(kKeepAliveMode, QByteArray());
    emit execRequestObject(kKeepAliveMode, QByteArray());
    emit execRequestRaster(kKeepAliveMode, QByteArray());
}

// ---- Mouse ----

QPoint CViewer2D::eventPixel(const QMouseEvent* event) const
{
    return event->localPos().toPoint();
}

QPointF CViewer2D::geoPointAt(const QPoint& pixel) const
{
    return m_projection.inverse(m_camera.screenToWorld(pixel));
}

bool CViewer2D::objectExists(const QString& id) const
{
    return !id.isEmpty() && m_objectLayer->object(id) != nullptr;
}

void CViewer2D::answerPickedObjectPoint(qint32 code)
{
    const QPointF geo = m_objectLayer->objectGeoPosition(m_pickedId);
    emit mapAnswer(
        map2d::objectPointAnswer(code, m_pickedId, geo.x() * kDegreesPerRadian, geo.y() * kDegreesPerRadian));
}

void CViewer2D::answerMapPoint(qint32 code, const QPoint& pixel)
{
    const QPointF geo = geoPointAt(pixel);
    emit mapAnswer(map2d::pointAnswer(code, geo.x() * kDegreesPerRadian, geo.y() * kDegreesPerRadian));
}

void CViewer2D::showCoordinates(const QPointF& latLon)
{
    if (!m_coordsLabel)
        return;
    const QPair<SAngleDMS, SAngleDMS> dms = splitLatLonDMS(latLon.x(), latLon.y());
    m_coordsLabel->setText(QStringLiteral("Координаты: ") + dms.first.latitudeText() + QLatin1Char(' ')
                           + dms.second.longitudeText());
}

void CViewer2D::refreshCoordinates()
{
    // The map moved under the cursor (or nothing has been shown yet): the point under the cursor when it is over
    // the view, else the view's centre.
    const QPoint cursor = mapFromGlobal(QCursor::pos());
    if (underMouse() && rect().contains(cursor))
        showCoordinates(geoPointAt(cursor));
    else
        showCoordinates(m_projection.inverse(m_camera.center()));
}

void CViewer2D::mousePressEvent(QMouseEvent* event)
{
    const QPoint pos = eventPixel(event);
    m_lastMousePos = pos;
    if (event->button() == Qt::MiddleButton) {
        if (m_ruler->isActive()) {
            if (m_distLabel)
                m_distLabel->hide();
            m_ruler->setActive(false);
        } else {
            const QPointF world = m_camera.screenToWorld(pos);
            m_ruler->setStartPoint(world);
            m_ruler->setEndPoint(world);
            m_ruler->setActive(true);
            if (m_distLabel)
                m_distLabel->show();
        }
        update();
        return;
    }
    if (!m_interactive)
        return;
    if (event->button() == Qt::LeftButton) {
        m_pickedId = m_objectLayer->objectAt(pos);
        if (!m_pickedId.isEmpty())
            setCursor(Qt::ClosedHandCursor);
        m_objectFlag = false;
    } else if (event->button() == Qt::RightButton) {
        m_pickedId = m_objectLayer->objectAt(pos);
        m_objectFlag = !m_pickedId.isEmpty();
        if (m_objectFlag)
            setCursor(Qt::ClosedHandCursor);
        m_rightPanned = false;
    }
}

void CViewer2D::mouseReleaseEvent(QMouseEvent* event)
{
    const QPoint pos = eventPixel(event);
    m_lastMousePos = pos;
    if (!m_interactive)
        return;
    if (event->button() == Qt::LeftButton) {
        if (!objectExists(m_pickedId))
            return;
        if (m_objectFlag) {
            answerPickedObjectPoint(map2d::kObjectDragged);
            m_objectFlag = false;
            setCursor(Qt::OpenHandCursor);
        } else {
            emit mapAnswer(map2d::objectAnswer(map2d::kObjectClicked, m_pickedId));
        }
    } else if (event->button() == Qt::RightButton && !m_rightPanned) {
        if (objectExists(m_pickedId)) {
            if (!m_objectFlag)
                return;
            answerPickedObjectPoint(map2d::kObjectRightClicked);
            m_objectFlag = false;
            setCursor(Qt::OpenHandCursor);
        } else {
            answerMapPoint(map2d::kMapRightClicked, pos);
        }
    }
}

void CViewer2D::mouseDoubleClickEvent(QMouseEvent* event)
{
    const QPoint pos = eventPixel(event);
    m_lastMousePos = pos;
    m_pickedId = m_objectLayer->objectAt(pos);
    if (m_interactive) {
        if (!m_pickedId.isEmpty()) {
            emit mapAnswer(map2d::objectAnswer(map2d::kObjectDoubleClicked, m_pickedId));
            m_objectFlag = false;
            setCursor(Qt::OpenHandCursor);
        } else {
            answerMapPoint(map2d::kMapDoubleClicked, pos);
        }
        return;
    }

    if (!m_pickedId.isEmpty()) {
        m_followId = m_pickedId;
        if (const SObject2D* object = m_objectLayer->object(m_pickedId))
            m_hintWnd->showHint(event->globalPos(), object->hintText);
        return;
    }
    if (!m_followId.isEmpty()) {
        m_followId.clear();
        m_hintWnd->hide();
        return;
    }
    const QPointF geo = geoPointAt(pos);
    if (event->modifiers() & Qt::ControlModifier) {
        SHeightQuery query;
        query.body = map2d::heightQueryBody(geo.x(), geo.y());
        enqueueHeightQuery(std::move(query));
    } else {
        m_informationQuery = map2d::informationQueryBody(geo.x(), geo.y());
        m_informationAttempts = 1;
        emit execRequestObject(map2d::kInformationQueryMode, m_informationQuery);
    }
}

void CViewer2D::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint pos = eventPixel(event);
    if (m_ruler->isActive()) {
        m_ruler->setEndPoint(m_camera.screenToWorld(pos));
        const double metres = m_ruler->distance();
        if (m_distLabel)
            m_distLabel->setText(distanceLabelText(metres, m_ruler->azimuth()));
        update();
    }

    if (event->buttons() & Qt::RightButton) {
        m_camera.pan(pos - m_lastMousePos);
        m_scene->update();
        update();
        m_rightPanned = true;
    } else if (m_interactive && (event->buttons() & Qt::LeftButton)) {
        if (objectExists(m_pickedId)) {
            m_objectLayer->moveObject(m_pickedId, pos, m_lastMousePos);
            showCoordinates(m_objectLayer->objectGeoPosition(m_pickedId));
            m_objectFlag = true;
            update();
        } else {
            showCoordinates(geoPointAt(pos));
        }
    } else {
        showCoordinates(geoPointAt(pos));
        const QString id = m_objectLayer->objectAt(pos);
        if (id != m_pickedId) {
            setCursor(id.isEmpty() ? Qt::ArrowCursor : Qt::OpenHandCursor);
            m_pickedId = id;
        }
    }
    m_lastMousePos = pos;
}

void CViewer2D::wheelEvent(QWheelEvent* event)
{
    int steps = event->angleDelta().y() / 120;
    if (event->modifiers() & Qt::ControlModifier)
        steps *= 5;
    m_camera.zoomAt(steps, event->position().toPoint());
    m_scene->update();
    update();
}
