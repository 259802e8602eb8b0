// The 3D scene's host commands: each stores into CSceneHostState and does the GL side that belongs to the scene
// (the wind texture, the star buffer, the warp output) or hands the command to the renderer it concerns.
#include "scene3d/CGeoScene3D_2.h"
#include "net/WorkerShutdown.h"
#include "scene3d/core/WaitingAnswers.h"

#include "app/BindlessSubstitute.h"
#include "app/CProgramPreparation.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/SStartupSettings.h"
#include "app/ShaderSource.h"
#include "geo/GeoConstants.h"
#include "net/ObjectAnimationFields.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "render/clouds/CAerialScattering.h"
#include "render/clouds/CCloudLayerRenderer.h"
#include "render/clouds/CVolumetricClouds.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/CDeferredLighting.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/objects/CObjectRenderer.h"
#include "terrain/water/CWaterRenderer.h"
#include "render/warp/CWarpRenderer.h"
#include "render/warp/WarpMeshes.h"
#include "render/tracks/CTrackManager.h"
#include "scene3d/core/CMaskSubsetGrid.h"
#include "scene3d/core/COverlay2D.h"
#include "scene3d/CQueryResourceManager.h"
#include "scene3d/CResourceManager.h"
#include "scene3d/core/CTileManager.h"
#include "scene3d/core/FrameRecords.h"
#include "scene3d/core/IHeightQueryBackend.h"
#include "scene3d/core/unprojectScreenPoint.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMetaMethod>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

// ---- scene state from the controller: stored by the host state; the GL side of a command stays here ----

bool CGeoScene3D_2::plainColorSwitch()
{
    return CSceneHostState::plainColorSwitch();
}

// The channel is kept as pending first and applied at once only when the deferred renderer exists
// and the context can be made current. Otherwise it stays pending and present() applies it; a
// further command before then replaces it.
void CGeoScene3D_2::setWarpChannel(const SWarpChannel& c)
{
    // A channel that cannot be meshed is refused here, so that the current warp output stays.
    const QString problem = warp::channelProblem(c);
    if (!problem.isEmpty()) {
        qWarning().noquote() << QStringLiteral("warp channel refused: %1").arg(problem);
        return;
    }
    m_pendingWarpChannel = std::make_unique<SWarpChannel>(c);
    if (m_provider && m_renderers.deferred && makeCurrent())
        applyWarpChannel();
}

// Needs a pending channel and a current context, which both callers see to. The new renderer is
// built completely beside the current one and swapped in only after both steps succeeded.
void CGeoScene3D_2::applyWarpChannel()
{
    // Taken out of the member before anything can fail: present() calls this for as long as a
    // channel is pending, so a failing one left there would be tried again with each frame.
    const std::unique_ptr<SWarpChannel> channel = std::move(m_pendingWarpChannel);
    auto next = std::make_unique<CWarpRenderer>();
    if (!next->initialize() || !next->setChannel(*channel)) {
        next->releaseGL(); // logged; the current output stays
        return;
    }
    if (m_renderers.warp)
        m_renderers.warp->releaseGL();
    m_renderers.warp = std::move(next);
}

void CGeoScene3D_2::setTime(const SVisualTime& t)
{
    // The month is passed on only when the host state reports true for the new time.
    if (m_host.setTime(t, visualClockMs()))
        setSceneMonth(m_host.dateTime().date().month());
}

void CGeoScene3D_2::addTime(qlonglong s)
{
    m_host.addTime(s, visualClockMs());
    if (m_host.dateTime().isValid())
        setSceneMonth(m_host.dateTime().date().month());
}

void CGeoScene3D_2::setSceneMonth(int month)
{
    m_exchange->sceneMonth.store(month);
    // The tiles' surfaces carry the season they were made in (snow masks, snow and autumn colours): a new season has
    // every tile fetched and made again, once tiles of another season have been made.
    const int season = tile3d::seasonOfMonth(month);
    // Both time commands end here, so the signal is tied to the season and not to the month: a
    // step within one season emits nothing.
    if (m_tileHandOver->takeSeasonChange(season))
        emit resetCache();
}

void CGeoScene3D_2::setScreenSettings(const SVisualScreen& a)
{
    m_host.setScreenSettings(a);
}

void CGeoScene3D_2::setAtmosphere(const SVisualAtmosphere& a)
{
    if (m_provider)
        makeCurrent();
    // The settings go to the atmosphere model directly and not through m_host, so the call changes
    // nothing while there is no model.
    if (m_atmosphere)
        m_atmosphere->setAtmosphere(a);
}

QVector<QPointF> CGeoScene3D_2::windTexels(const QList<SVisualWind>& layers)
{
    return CSceneHostState::windTexels(layers);
}

// The host state takes the layers whether or not GL is available. The texture is written only when
// it exists and the context is current; gl stays null otherwise and marks that case for the steps
// below.
void CGeoScene3D_2::setWinds(const QList<SVisualWind>& w)
{
    QOpenGLFunctions_4_5_Compatibility* gl = nullptr;
    if (m_windTexture.isValid() && makeCurrent())
        gl = currentGLFunctions();
    // Null data fills the texture with zeros. Done before the new layers are looked at, so that an
    // empty result leaves no wind of the earlier layers behind.
    if (gl)
        gl->glClearTexImage(m_windTexture, 0, GL_RG, GL_FLOAT, nullptr);
    const QVector<QPointF> texels = m_host.setWinds(w);
    if (texels.isEmpty() || !gl)
        return;
    // Two floats per texel, interleaved for GL_RG: texel 3 goes to values[6] and values[7]. The
    // loop reads kWindTexels entries, so a list that is not empty must hold at least that many.
    std::array<float, 2 * kWindTexels> values{};
    for (int i = 0; i < kWindTexels; ++i) {
        values[size_t(2 * i)] = float(texels[i].x());
        values[size_t(2 * i + 1)] = float(texels[i].y());
    }
    gl->glTextureSubImage1D(m_windTexture, 0, 0, kWindTexels, GL_RG, GL_FLOAT, values.data());
}

void CGeoScene3D_2::setClouds(const QList<SVisualCloud>& c)
{
    m_host.setClouds(c);
}

void CGeoScene3D_2::setFogs(const QList<SVisualFog>& f)
{
    m_host.setFogs(f);
}

void CGeoScene3D_2::setObjectTrack(qulonglong n, const QVector<SVisualObjectTrackPoint>& p,
                                   const SVisualObjectTrackSettings& s)
{
    quint64 dropped = 0;
    if (m_renderers.trackManager->setObjectTrack(n, p, s, &dropped)) {
        // The track set longest ago made room for this one: its settings go with it.
        m_host.removeTrackSettings(qint64(dropped));
        if (m_renderers.objectRenderer)
            m_renderers.objectRenderer->removeTrackSettings(dropped);
    }
    // Stored in the host state as well as handed to the renderer: initObjects() replays the stored
    // settings into a newly made object renderer, so a track set before that is not lost.
    const STrackSettings settings = m_host.setTrackSettings(n, s);
    float angularSize = 0.0f;
    // The word carries the bits of a float, not a number to convert: 0x3F800000 stands for 1.0.
    // initObjects() reads it the same way.
    std::memcpy(&angularSize, &settings.word, sizeof angularSize);
    setObjectTrackSettings(qint64(n), settings.flag, angularSize);
}

void CGeoScene3D_2::setObjectSymbolGraphics(qulonglong n, const SVisualObjectSymbolGraphicsSettings& c)
{
    m_host.annotations().setSymbolGraphics(n, c);
    // Comes before the insert below: it may remove the sensor set longest ago from m_lidarSensors
    // to make room, and this object is then entered as the newest.
    setLidarSymbolGraphics(n, c);
    const int type = c.graphicsType();
    if (type == 2 || type == 3)
        m_lidarSensors.insert(qint64(n), type);
}

void CGeoScene3D_2::setObjectVideoFrame(qulonglong n, const SVisualObjectVideoFrameSettings& s, const QByteArray& f)
{
    m_host.setVideoFrame(n, s, f);
}

void CGeoScene3D_2::setVisualMode(const SVisualMode& m)
{
    m_host.setVisualMode(m);
}

void CGeoScene3D_2::setSymbolLines(const QList<SSymbolFigure>& f)
{
    m_renderers.trackManager->setSymbolLines(f);
}
void CGeoScene3D_2::setSymbolAreas(const QList<SSymbolFigure>& f)
{
    m_renderers.trackManager->setSymbolAreas(f);
}
void CGeoScene3D_2::setSymbolVolumes(const QList<SSymbolFigure>& f)
{
    m_renderers.trackManager->setSymbolVolumes(f);
}
void CGeoScene3D_2::clean(const SVisualClean& c)
{
    // Tracks and symbol figures, labels, symbol graphics and the lidar sensors they make.
    m_renderers.trackManager->clean(c);
    if (c.flags & SVisualClean::Tracks)
        cleanObjectTracks(c.objectId);
    if (c.flags & SVisualClean::ObjectLabels)
        m_host.annotations().clearObjectLabels();
    else if (c.flags & SVisualClean::EventLabels)
        m_host.annotations().clearEventLabels();
    if (c.flags & SVisualClean::SymbolGraphics) {
        m_host.annotations().clearSymbolGraphics();
        m_lidarGraphics.clear(); // the sensors go with the next depth pass
        // The order is emptied together with the graphics it ranks; ids left in it could still be
        // picked as the oldest when a later sensor needs room.
        m_lidarOrder.clear();
    }
}

void CGeoScene3D_2::setObjectData(const Object3DAnswerData& data)
{
    // The bytes are counted before the signal goes out, so whoever receives the answer finds them
    // already in the total.
    if (admitAnswer(waitinganswers::bytesOf(data)))
        emit setObjectResources(data);
}

// Right ascension and declination are in degrees and give a unit vector with y towards the pole:
// (0, 0) becomes (0, 0, 1), right ascension 90 becomes (1, 0, 0), and declination 90 becomes (0,
// 1, 0).
std::array<float, 4> CGeoScene3D_2::starRecord(const SStarData& star)
{
    const double a = double(star.rightAscension) * M_PI / 180.0;
    const double d = double(star.declination) * M_PI / 180.0;
    // The fourth value is a linear brightness, falling by a factor of 100 for five magnitudes:
    // magnitude 0 gives 108400, magnitude 5 gives 1084.
    return {float(std::sin(a) * std::cos(d)), float(std::sin(d)), float(std::cos(a) * std::cos(d)),
            float(108400.0 * std::pow(10.0, -0.4 * double(star.magnitude)))};
}

void CGeoScene3D_2::setStars(const QList<SStarData>& s)
{
    m_host.setStars(s);
    m_starCount = int(s.size());
    if (s.isEmpty())
        return; // the buffer is kept
    uploadStars();
}

void CGeoScene3D_2::uploadStars()
{
    const QList<SStarData>& stars = m_host.stars();
    if (stars.isEmpty() || !m_provider || !makeCurrent()) {
        // setStars() has already set the count to the list's size, but no buffer holds these stars
        // yet, so it goes back to 0.
        if (!stars.isEmpty() && !m_provider)
            m_starCount = 0; // uploaded when the GL objects are made
        return;
    }
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const qsizetype bytes = qsizetype(stars.size()) * 16;
    // The storage made below is immutable and cannot be sized again, so each upload starts with a
    // new buffer object.
    m_starBuffer = GLBuffer::create();
    gl->glNamedBufferStorage(m_starBuffer, bytes, nullptr, GL_MAP_WRITE_BIT);
    auto* mapped = static_cast<float*>(gl->glMapNamedBufferRange(m_starBuffer, 0, bytes, GL_MAP_WRITE_BIT));
    if (!mapped) {
        qWarning() << "star buffer of" << stars.size() << "stars could not be mapped";
        m_starBuffer.reset();
        m_starCount = 0;
        return;
    }
    for (int i = 0; i < stars.size(); ++i) {
        const std::array<float, 4> record = starRecord(stars[i]);
        // The offset counts floats, the length bytes: star 2 starts at float 8, which is byte 32.
        std::memcpy(mapped + 4 * i, record.data(), 16);
    }
    // The mapping is not persistent, so it has to end before GL may read the buffer.
    gl->glUnmapNamedBuffer(m_starBuffer);
    m_starCount = int(stars.size());
}

bool CGeoScene3D_2::admitAnswer(qint64 bytes)
{
    const qint64 waiting = m_exchange->waitingAnswerBytes.load();
    // An answer larger than the whole limit still passes when nothing is waiting; otherwise it
    // could not get through at all. With a limit of 100, 60 waiting admits 40 but refuses 50,
    // while 0 waiting admits 150.
    if (waiting + bytes > waitinganswers::kMaxWaitingAnswerBytes && waiting > 0) {
        if (m_droppedAnswers++ == 0)
            qWarning() << "scene: the answers waiting for the resource thread hold" << waiting << "bytes; an answer of"
                       << bytes << "bytes is dropped (further ones are not logged)";
        return false;
    }
    m_exchange->waitingAnswerBytes.fetch_add(bytes);
    return true;
}

void CGeoScene3D_2::setTileAnswer(const TileAnswer& a)
{
    // Tile answers are bounded by the tile manager's request budget (a dropped one would stay pending there).
    emit setTileResources(a);
}

void CGeoScene3D_2::setHdr(float)
{}

void CGeoScene3D_2::cancelRequests()
{
    emit resetFilter();
}

// ---- object descriptions and animation packets ----

void CGeoScene3D_2::setObjectXml(ushort type, const QString& xml)
{
    // The text is parsed in processObjects(), for objects of this type whose fields are still
    // empty, so a description may arrive after its objects.
    m_host.setObjectXml(type, xml);
}

void CGeoScene3D_2::setObjectAnimation(const SVisualObjectHead& h, const QByteArray& p)
{
    m_host.setObjectAnimation(h, p);
}

// Works in two phases: under the write lock the object table and its height queries are tidied and
// the camera entry refreshed, then, with the lock released, the height queries for the located
// objects and requests are dispatched.
void CGeoScene3D_2::processObjects(DrawQueue q)
{
    const double now = visualClockSeconds();
    {
        QWriteLocker lock(&m_state->lock);
        auto& objects = m_state->objects;
        for (auto it = objects.begin(); it != objects.end();) {
            // Entry 0 is the camera's own and is exempt from expiry, here and in the query
            // clean-up below.
            if (it.key() != 0 && now >= it->expiryTime) {
                it = objects.erase(it);
                continue;
            }
            if (it->valueFields.isEmpty()) {
                const QString xml = m_host.objectXml().value(it->modelType);
                if (!xml.isEmpty())
                    objectfields::parse(xml, it->valueFields, it->values);
            }
            ++it;
        }
        // Queries of objects that went away and have nothing in flight go with them.
        QHash<qint64, SHeightQuery>& objectQueries = m_heightRequests->objectQueries();
        for (auto it = objectQueries.begin(); it != objectQueries.end();) {
            // A query with a fence is still in flight and is kept even though its object is gone;
            // a later call removes it once the fence is cleared.
            if (!it->fence && it.key() != 0 && !objects.contains(it.key())) {
                // Has to come before the erase, which invalidates the iterator that the key is
                // read from.
                m_heightRequests->forgetGroundContact(it.key());
                it = objectQueries.erase(it);
            } else {
                ++it;
            }
        }
        // Creates the entry on the first call. The camera holds its angles in radians, the object
        // state in degrees: pi/4 becomes 45.
        SVisualObjectEntry& camera = objects[0];
        camera.state.latitude = m_state->camera.latitude() * geo::kRadToDeg;
        camera.state.longitude = m_state->camera.longitude() * geo::kRadToDeg;
        camera.state.altitude = float(m_state->camera.altitude());
        camera.state.flags |= SVisualObjectState::GroundContact;
    }

    IHeightQueryBackend* heights = m_heightRequests->heightBackend();
    const auto dispatch = [heights](SHeightQuery& query, const STileLocation& at, const QList<STile3D_2>& tiles) {
        // While an earlier query is in flight its position stays untouched, so the pending result
        // still belongs to the coordinates stored with it. An index outside the tile list means
        // there is no tile to ask.
        if (query.fence || at.tileIndex < 0 || at.tileIndex >= tiles.size())
            return;
        query.latitude = at.latitude;
        query.longitude = at.longitude;
        query.x = at.x;
        query.y = at.y;
        if (heights)
            heights->dispatchHeightQuery(query, tiles[at.tileIndex]);
    };
    // The subscript makes the query when an object is located for the first time. Each location's
    // index refers to its own tile list, objectTiles here and requestTiles below.
    for (auto it = q.objectLocations.cbegin(); it != q.objectLocations.cend(); ++it)
        dispatch(m_heightRequests->objectQueries()[it.key()], it.value(), q.objectTiles);
    for (auto it = q.requestLocations.cbegin(); it != q.requestLocations.cend(); ++it) {
        // Looked up with find() and not the subscript, so that a request which is no longer
        // pending is skipped and not created anew.
        const auto request = m_heightRequests->pendingRequests().find(it.key());
        if (request != m_heightRequests->pendingRequests().end())
            dispatch(request.value(), it.value(), q.requestTiles);
    }
}
