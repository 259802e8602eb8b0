/*
 * Decodes blocks of host commands and turns them into changes of the shared camera and object
 * table or into signals for the scene. Blocks from the UDP receiver and from map requests meet in
 * processCommands, which measures each payload and hands it to applyCommand. Tile and model
 * requests take one of two ways, chosen by m_controllerMode: a TCP link to a controller, or three
 * map-server workers on their own threads, both started by onStartWork. Camera and object state
 * shared with other threads is changed under the write lock of m_state, while m_mode decides which
 * camera drives the view.
 */
#include "net/CVisualController.h"

#include "net/CCommandBlockReader.h"
#include "net/CCommandRecorder.h"
#include "net/CControlUDP.h"
#include "net/CControllerLink.h"
#include "net/CControllerTileService.h"
#include "net/CDataManagerExt.h"
#include "net/CVisualCameraSteering.h"
#include "net/ControllerLinkMessages.h"
#include "net/MapServerModes.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"
#include "net/VisualCommands.h"
#include "net/WorkerShutdown.h"
#include "net/triangulateFigure.h"

#include "geo/CEarthMeteo.h"
#include "geo/GeoConstants.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QHostAddress>
#include <QReadLocker>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QWriteLocker>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <limits>

namespace
{

using geo::kRadToDeg;
constexpr double kEarthRadiusM = geo::kEarthRadius;
constexpr int kDefaultRecordInterval = 10000;

using namespace visualcmd;

// Counted list of raw records as a QList (the signals' container); the payload was measured already.
template <typename T>
QList<T> readRawList(CCommandBlockReader& in)
{
    qint32 n = 0;
    in.readInt32(n);
    QVector<T> v;
    in.readRawVector(n, v);
    return v.toList();
}

// A raw record, or a counted list of them, handed on unchanged through one of the controller's signals.
template <typename T>
void emitRaw(CCommandBlockReader& in, CVisualController* controller, void (CVisualController::*signal)(T))
{
    // T is deduced from the signal's parameter, so the signal passed in also decides how many
    // bytes are read.
    T record;
    in.readRaw(record);
    (controller->*signal)(record); // emits the signal
}

template <typename T>
void emitRawList(CCommandBlockReader& in, CVisualController* controller, void (CVisualController::*signal)(QList<T>))
{
    (controller->*signal)(readRawList<T>(in)); // emits the signal
}

QColor colourFromArgb(quint32 argb)
{
    return QColor::fromRgba(QRgb(argb));
}

// Whether a command becomes a signal to the scene's thread (the scene, or the viewer for 2001); the others change the
// controller's own state and the shared camera state.
bool signalsScene(qint32 code)
{
    // Commands that do both, such as Screen and VisualMode, are left to the default, because their
    // signal still waits in the scene's queue.
    switch (code) {
    case Quit:
    case CameraPose:
    case LookAtPose:
    case ObjectUpdates:
    case ChannelOffsets:
    case PlacedObject:
    case PlacedObjectOnTerrain:
    case ReadyQuery:
        return false;
    default:
        return true;
    }
}

} // namespace

CVisualController::CVisualController(const QSize& windowSize, SSharedCameraState* state, const QString& appDir,
                                     bool record, QObject* parent)
    : QObject(parent), m_appDir(appDir), m_state(state)
{
    m_answerSocket = new QUdpSocket(this);

    // At least one pixel each way, so that an empty window size does not lead to a division by
    // zero in the aspect.
    const int w = qMax(1, windowSize.width());
    const int h = qMax(1, windowSize.height());
    const float aspect = float(w) / float(h);
    {
        QWriteLocker lock(&m_state->lock);
        m_state->camera.setFieldOfView(75.0, 50.0);
        m_state->camera.resize(w, h);
        m_state->camera.update();
    }

    m_lookAtCamera.resize(w, h);
    m_lookAtCamera.setFieldOfView(75.0, 50.0);
    m_lookAtCamera.update();

    m_managedCamera.setChannelOffsets(0.0f, 0.0f, 0.0f);
    m_managedCamera.resize(w, h);
    // The vertical half angle follows from 37.5 degrees across and the aspect: at 2:1, tan 37.5 =
    // 0.767 is halved to 0.384, which is about 21 degrees.
    const float vertical = float(std::atan(std::tan(37.5 * geo::kDegToRad) / aspect) * geo::kRadToDeg);
    m_managedCamera.setFrustumAngles(-37.5f, 37.5f, vertical, -vertical);
    m_managedCamera.shiftUpdateTimes(visualClockSeconds());
    m_managedCamera.update();

    m_udpThread = new QThread(this);
    // Created without a parent, since Qt does not move an object that has one to another thread.
    // The cameras are set up above because this receiver gets a pointer to the managed camera and
    // starts running below.
    m_udp = new CControlUDP(m_state, &m_managedCamera, &m_deliveredModels);
    // An automatic connection picks direct or queued delivery at each emit, so connecting before
    // moveToThread still gives queued calls afterwards.
    connect(this, &CVisualController::bindPort, m_udp, &CControlUDP::onBindPort);
    connect(m_udp, &CControlUDP::extraProcess, this, &CVisualController::onUdpIncomingData);
    m_udp->setSceneBacklog(m_sceneBacklog);
    // Deletes the receiver as its thread ends; the destructor therefore only clears m_udp and
    // never deletes it.
    connect(m_udpThread, &QThread::finished, m_udp, &QObject::deleteLater);
    m_udp->moveToThread(m_udpThread);
    m_udpThread->start();

    m_meteo = std::make_unique<CEarthMeteo>();

    m_steering = new CVisualCameraSteering(m_state, &m_managedCamera, &m_lookAtCamera, &m_mode, this);
    connect(m_steering, &CVisualCameraSteering::addTime, this, &CVisualController::addTime);
    connect(m_steering, &CVisualCameraSteering::select, this, &CVisualController::select);
    connect(m_steering, &CVisualCameraSteering::atmosphereChanged, this, &CVisualController::atmosphereChanged);

    m_tiles = new CControllerTileService(&m_deliveredModels, &m_requestedModels, &m_outstandingModels, this);
    // The tile service's signals are passed straight on as the controller's own, so the workers
    // and the scene need to know only the controller.
    connect(m_tiles, &CControllerTileService::execRequestRelief, this, &CVisualController::execRequestRelief);
    connect(m_tiles, &CControllerTileService::execRequestRaster, this, &CVisualController::execRequestRaster);
    connect(m_tiles, &CControllerTileService::execRequestVector, this, &CVisualController::execRequestVector);
    connect(m_tiles, &CControllerTileService::tilesUpdated, this, &CVisualController::tilesUpdated);
    connect(m_tiles, &CControllerTileService::objectXmlChanged, this, &CVisualController::objectXmlChanged);
    connect(m_tiles, &CControllerTileService::astroChanged, this, &CVisualController::astroChanged);
    connect(m_tiles, &CControllerTileService::sendObjectData, this, &CVisualController::sendObjectData);
    // The scene asks again for what a given-up request held.
    connect(m_tiles, &CControllerTileService::requestGivenUp, this, &CVisualController::requestCanceled);

    CCommandRecorder::instance().setEnabled(record);
    if (record) {
        m_recordTimer = new QTimer(this);
        connect(m_recordTimer, &QTimer::timeout, this, &CVisualController::onTimerTickRecord);
        m_recordTimer->start(kDefaultRecordInterval);
    }
}

CVisualController::~CVisualController()
{
    // The UDP thread goes first: its receiver holds pointers to the managed camera and the model
    // sets, which are members and die with this object. wait() returns only once the thread has
    // ended.
    m_udpThread->quit();
    m_udpThread->wait();
    delete m_udpThread;
    m_udpThread = nullptr;
    m_udp = nullptr;

    if (m_controllerMode) {
        if (m_linkSocket) {
            // Without this, close() could raise disconnected and run onTcpDisconnect, which may
            // quit the application or touch parts being torn down.
            m_linkSocket->blockSignals(true);
            m_linkSocket->close();
        }
    } else if (m_reliefThread || m_rasterThread || m_vectorThread) {
        // The stop requests are queued to the workers' threads before the threads themselves are
        // stopped, so they stand in the queue ahead of the shutdown.
        emit execRequestRelief(mapserver::kStop, QByteArray());
        emit execRequestRaster(mapserver::kStop, QByteArray());
        emit execRequestVector(mapserver::kStop, QByteArray());
        stopWorkersTogether(
            {{m_reliefWorker, m_reliefThread}, {m_rasterWorker, m_rasterThread}, {m_vectorWorker, m_vectorThread}},
            "visual controller");
        m_reliefThread = m_rasterThread = m_vectorThread = nullptr;
        m_reliefWorker = m_rasterWorker = m_vectorWorker = nullptr;
    }

    // Blocks still waiting for the next periodic write are not lost.
    if (CCommandRecorder::instance().isEnabled())
        CCommandRecorder::instance().writePending(m_appDir);
}

void CVisualController::setInteractive(bool on)
{
    m_interactive = on;
    m_steering->setInteractive(on);
}

void CVisualController::setUdpCommandPort(quint16 port)
{
    // Only stores the number, here and in the steering. Binding waits for openCommandPort.
    m_udpPort = port;
    m_steering->setUdpCommandPort(port);
}

void CVisualController::openCommandPort()
{
    // Port 0 means no command port. The flag lets bindPort go out once, however often this is
    // called.
    if (m_udpPort == 0 || m_udpPortOpened)
        return;
    m_udpPortOpened = true;
    emit bindPort(m_udpPort);
}

void CVisualController::setRecordInterval(int ms)
{
    if (m_recordTimer)
        m_recordTimer->setInterval(ms);
}

void CVisualController::setKeepAliveInterval(int ms)
{
    // Kept even without a timer, as onStartWork creates the timer later and starts it with this
    // value.
    m_pulseInterval = ms;
    if (m_pulseTimer)
        m_pulseTimer->setInterval(ms);
}

// ---------------------------------------------------------------------------------------------------------------
// Command decoder.
//
// A block holds commands back to back: a big-endian int32 code and its payload (shapes in VisualCommands.h). An
// unknown code ends the block. A command cut off by the end of the block (or whose counts promise more than the
// block holds) is not applied and ends the block: every payload is measured by its shape before it is read.

void CVisualController::processCommands(const QByteArray& block)
{
    if (block.isEmpty())
        return;
    CCommandBlockReader in(block);
    qint64 sceneWeight = 0;
    while (!in.atEnd()) {
        qint32 code = 0;
        // A block ending in fewer than four bytes yields no code and thus no shape, which ends the
        // loop just like an unknown code.
        const SCommandShape* shape = in.readInt32(code) ? findCommand(code) : nullptr;
        if (!shape || code == CameraQuery)
            break; // unknown code (the camera query is the UDP receiver's): the rest of the block is dropped
        const uchar* start = in.current();
        // Moves the outer reader past the whole payload, so the loop goes on at the next command
        // whatever applyCommand reads or leaves unread.
        if (!skipPayload(in, *shape)) {
            // One short command in a thousand is logged, so a host that keeps sending them does
            // not fill the log.
            if (m_shortCommands++ % 1000 == 0)
                qDebug() << "command" << code << "cut short by the end of its block; not applied (" << m_shortCommands
                         << "so far)";
            break;
        }
        const int size = int(in.current() - start);
        // A second reader limited to the measured bytes keeps decoding from running into the next
        // command.
        CCommandBlockReader payload(start, size);
        applyCommand(code, payload);
        // The whole block is recorded, not just the pose; blocks in which no camera pose was
        // applied are not recorded.
        if (code == CameraPose)
            CCommandRecorder::instance().append(block);
        // The code's four bytes, the payload and a fixed share per command: a 20-byte payload
        // counts 24 plus kCommandWeight.
        if (signalsScene(code))
            sceneWeight += 4 + size + CControlUDP::kCommandWeight;
    }
    // Called after the loop, so the call it posts stands behind the signals of this block in the
    // scene's queue.
    countForScene(sceneWeight);
}

// The signals of one block wait for the scene's thread: their weight counts until that thread has run a call posted
// after them (queued calls to one thread run in the order they were posted).
void CVisualController::countForScene(qint64 weight)
{
    QObject* scene = m_sceneReceiver.data();
    if (weight <= 0 || !scene)
        return;
    // Added before the call is posted; otherwise the scene's thread could subtract the weight
    // first and the backlog would read too low.
    m_sceneBacklog->fetch_add(weight);
    QMetaObject::invokeMethod(
        scene, [backlog = m_sceneBacklog, weight] { backlog->fetch_sub(weight); }, Qt::QueuedConnection);
}

// One command whose payload is complete (measured by its shape).
void CVisualController::applyCommand(qint32 code, CCommandBlockReader& in)
{
    switch (code) {
    case Quit:
        // The application quits with exit code 0 once its event loop gets there; decoding goes on. A program with a
        // quit deadline ends within it from now, however busy its GUI thread is.
        armQuitDeadline();
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
        break;
    case CameraPose: {
        SVisualCameraPose pose;
        in.readRaw(pose);
        // Held to the end of the case, so a reader that takes the lock sees the new pose together
        // with the objects sent with it.
        QWriteLocker lock(&m_state->lock);
        applyCameraPose(pose);
        applyObjectUpdates(in, false);
        break;
    }
    case Screen: {
        SVisualScreen screen;
        in.readRaw(screen);
        {
            QWriteLocker lock(&m_state->lock); // the UDP thread drives the same camera
            m_managedCamera.setFrustumAngles(screen.left, screen.right, screen.top, screen.bottom);
        }
        // Emitted after the lock's scope has closed, so a directly connected slot may take the
        // lock itself.
        emit screenSettingsChanged(screen);
        break;
    }
    case Time:
        emitRaw(in, this, &CVisualController::timeChanged);
        break;
    case Atmosphere:
        emitRaw(in, this, &CVisualController::atmosphereChanged);
        break;
    case Wind:
        emitRawList(in, this, &CVisualController::windChanged);
        break;
    case Cloud:
        emitRawList(in, this, &CVisualController::cloudChanged);
        break;
    case Fog:
        emitRawList(in, this, &CVisualController::fogChanged);
        break;
    case PlacedObject:
    case PlacedObjectOnTerrain: {
        SVisualPlacedObject record;
        in.readRaw(record);
        placeObject(record, code == PlacedObjectOnTerrain);
        break;
    }
    case ObjectAnimation: {
        SVisualObjectHead head;
        qint32 n = 0;
        QByteArray packet;
        in.readRaw(head);
        in.readInt32(n);
        // A negative count is read as an empty packet.
        in.readBytes(qMax(0, n), packet);
        emit objectAnimationChanged(head, packet);
        break;
    }
    case ObjectLabel: {
        quint64 id = 0;
        QStringList texts;
        SVisualObjectLabelSettings settings;
        in.readUInt64(id);
        in.readStringList(texts);
        in.readRaw(settings);
        emit objectLabelChanged(id, texts, settings);
        break;
    }
    case ObjectTrack: {
        quint64 id = 0;
        qint32 n = 0;
        QVector<SVisualObjectTrackPoint> points;
        SVisualObjectTrackSettings settings;
        in.readUInt64(id);
        in.readInt32(n);
        in.readRawVector(n, points);
        in.readRaw(settings);
        emit objectTrackChanged(id, points, settings);
        break;
    }
    case LookAtPose: {
        SVisualLookAtPose pose;
        in.readRaw(pose);
        QWriteLocker lock(&m_state->lock);
        m_state->applyLookAtPose(m_managedCamera, pose);
        // With false the attached camera does not follow these objects; only the ObjectUpdates
        // command makes it do so.
        applyObjectUpdates(in, false);
        break;
    }
    case ObjectUpdates: {
        QWriteLocker lock(&m_state->lock);
        applyObjectUpdates(in, true);
        break;
    }
    case ChannelOffsets: {
        SVisualChannelOffsets offsets;
        in.readRaw(offsets);
        applyChannelOffsets(offsets);
        break;
    }
    case VisualMode: {
        SVisualMode mode;
        in.readRaw(mode);
        // Applied before the signal, so a directly connected slot finds the controller already in
        // the new mode.
        applyVisualMode(mode);
        emit visualModeChanged(mode);
        break;
    }
    case EventLabel: {
        SVisualPoint point;
        quint32 colour = 0;
        QStringList texts;
        in.readRaw(point);
        in.readUInt32(colour);
        in.readStringList(texts);
        emit eventLabelChanged(point, texts, colourFromArgb(colour));
        break;
    }
    case SymbolLines:
        emit symbolLineChanged(readFigures(in, false));
        break;
    case SymbolAreas:
        emit symbolAreaChanged(readFigures(in, true));
        break;
    case SymbolVolumes:
        emit symbolVolumeChanged(readFigures(in, false));
        break;
    case ObjectSymbolGraphics: {
        quint64 id = 0;
        SVisualObjectSymbolGraphicsSettings settings;
        in.readUInt64(id);
        in.readRaw(settings);
        emit objectSymbolGraphicsChanged(id, settings);
        break;
    }
    case ObjectVideoFrame: {
        quint64 id = 0;
        QByteArray frame;
        SVisualObjectVideoFrameSettings settings;
        in.readUInt64(id);
        in.readByteArray(frame);
        in.readRaw(settings);
        emit objectVideoFrameChanged(id, settings, frame);
        break;
    }
    case Clean:
        emitRaw(in, this, &CVisualController::cleanChanged);
        break;
    case ReadyQuery:
        // Read even when queries are not served, because the stored target also serves later
        // answers.
        readAnswerTarget(in);
        if (queriesServed()) {
            const char ready = m_sceneReady ? 1 : 0;
            sendAnswer(AnswerReady, &ready, 1);
        }
        break;
    case TerrainAltitude: {
        SVisualTerrainAltitudeRequest request;
        in.readRaw(request);
        readAnswerTarget(in);
        // Answered later: the scene's result comes back through onTerrainRequestAnswered, whereas
        // the ready query is answered on the spot.
        if (queriesServed())
            emit terrainAltitudeRequested(request);
        break;
    }
    case TerrainIntersection: {
        SVisualTerrainIntersectionRequest request;
        in.readRaw(request);
        readAnswerTarget(in);
        if (queriesServed())
            emit terrainIntersectionRequested(request);
        break;
    }
    case Statistics:
        readAnswerTarget(in);
        // Until this is set, onGPUStatisticsRequestAnswered sends nothing.
        m_statisticsRequested = true;
        emit glStatisticsRequested();
        break;
    case GlobalSettings: {
        quint16 version = 0;
        GlobalVisualSettings settings;
        in.readUInt16(version);
        in.readRaw(settings);
        // Only version 1 is read; the record of any other version is skipped, never taken for commands.
        if (version == kGlobalSettingsVersion)
            emit globalVisualSettingsChanged(settings);
        else if (!m_otherSettingsVersionLogged) {
            m_otherSettingsVersionLogged = true;
            qWarning() << "global settings of version" << version << "ignored (only version 1 is read)";
        }
        break;
    }
    default:
        break;
    }
}

// The uint16 port and uint32 address that queries are answered to.
void CVisualController::readAnswerTarget(CCommandBlockReader& in)
{
    // There is one target for the controller. A query from another host replaces it, and answers
    // still on their way then go to the host that asked last.
    in.readUInt16(m_answerPort);
    in.readUInt32(m_answerAddress);
}

// A counted list of object updates (shared state locked); the decoder's hot path. Per object the head is read,
// the id looked up in the object table and the 48-byte state copied from the block straight into the entry.
void CVisualController::applyObjectUpdates(CCommandBlockReader& in, bool follow)
{
    constexpr int kRecordBytes = int(sizeof(SVisualObjectHead) + sizeof(SVisualObjectState));
    qint32 n = 0;
    in.readInt32(n);
    // A negative n gives 0, and an n of 10 with room for only 7 whole records gives 7.
    const int count = qBound(0, n, in.remaining() / kRecordBytes);
    const uchar* record = in.current();
    // The reader is moved past the list at once; the loop then walks the records with its own
    // pointer.
    in.skip(count * kRecordBytes);
    double nowMs = -1.0; // the clock, read once per list when a lifetime needs it
    CObjectTable& objects = m_state->objects;
    int next = 0; // where the next object's entry is looked for first (the order of the last list)
    // Read once for the list. A memo is believed only while it carries this same version, so a
    // changed set of delivered models makes old memos void.
    const quint64 deliveredVersion = m_deliveredModels.version();
    for (int i = 0; i < count; ++i, record += kRecordBytes) {
        SVisualObjectHead head;
        std::memcpy(static_cast<void*>(&head), record, sizeof(head));
        // Before the scene was first ready, objects enter the table unchecked;
        // checkModelsOfEarlyObjects asks for their models later.
        if (m_sceneWasReady) {
            const quint64 model = (quint64(head.modelType) << 32) | head.modelSubtype;
            // Mixes type and subtype so that the low six bits pick one of 64 memo places. Two
            // models sharing a place overwrite each other, which costs another checkModel but
            // never gives a wrong result, as the full key is compared.
            quint64 mixed = (model ^ (model >> 29)) * Q_UINT64_C(0xFF51AFD7ED558CCD);
            SDeliveredMemo& memo = m_deliveredMemo[size_t((mixed ^ (mixed >> 32)) & 63)];
            if (memo.key != model || memo.version != deliveredVersion) {
                bool notDelivered = false;
                // The update is skipped, but an entry the object already has stays in the table as
                // it was.
                if (!checkModel(SModelKey{head.modelType, head.modelSubtype}, &notDelivered))
                    continue;
                if (!notDelivered) { // delivered: remembered for the next objects of this model
                    memo.key = model;
                    memo.version = deliveredVersion;
                }
            }
        }
        // Null comes back only for a new id when the table holds kMaxObjects entries; known
        // objects are still updated then.
        SVisualObjectEntry* entry = objects.findOrInsert(qint64(head.objectId), SSharedCameraState::kMaxObjects, next);
        if (Q_UNLIKELY(!entry)) {
            m_droppedObjects.count();
            continue;
        }
        entry->modelType = head.modelType;
        entry->modelSubtype = head.modelSubtype;
        SVisualObjectState& state = entry->state;
        // Copied rather than cast, because a record can start at any address within the block.
        std::memcpy(static_cast<void*>(&state), record + sizeof(head), sizeof(state));
        // The state has just been overwritten from the block, so the declination is added once per
        // update and does not build up in the entry.
        if (state.flags & SVisualObjectState::MagneticHeading)
            state.heading += float(m_meteo->magneticDeclination(state.latitude, state.longitude, 0.0, 2018, 1, 1));
        if (head.lifetimeMs != 0) {
            if (nowMs < 0.0)
                nowMs = visualClockMs();
            // The clock and the lifetime are in milliseconds, the expiry in seconds: 5000 plus a
            // lifetime of 2000 gives 7.0.
            entry->expiryTime = (nowMs + double(head.lifetimeMs)) / 1000.0;
        } else {
            // A lifetime of 0 means the object never expires, and also cancels an expiry set by an
            // earlier update.
            entry->expiryTime = std::numeric_limits<double>::infinity();
        }
        if (follow)
            followObject(head.objectId, *entry);
    }
}

void CVisualController::applyCameraPose(const SVisualCameraPose& pose)
{
    // The caller holds the write lock. An alternative pose changes the shared camera without
    // touching the host camera; the normal one at the end goes through m_managedCamera.
    if (m_mode.alternativePose()) {
        if (m_mode.cameraMode() == SVisualMode::Free || m_mode.cameraMode() == SVisualMode::Attached) {
            // Only the eye moves here. The pose's heading, pitch and roll are not used, as the
            // look-at camera keeps its target.
            m_lookAtCamera.setPosition(pose.latitude, pose.longitude, pose.altitude);
            m_lookAtCamera.update();
            m_lookAtCamera.copyStateTo(m_state->camera);
        } else {
            // A scratch camera takes the shared state, receives the pose and is copied back, which
            // leaves m_managedCamera as the last normal pose set it.
            CManagedCamera temporary;
            m_state->camera.copyStateTo(temporary);
            temporary.setPosition(pose.latitude, pose.longitude, pose.altitude);
            temporary.setOrientation(pose.heading, pose.pitch, pose.roll);
            temporary.update();
            temporary.copyStateTo(m_state->camera);
            m_state->poseHeading = pose.heading;
            m_state->poseRoll = pose.roll;
        }
        return;
    }
    m_state->applyCameraPose(m_managedCamera, pose);
}

// Model rules of an object update or a placed object. Returns false when the object must be skipped because its
// model is known to be missing (or too many unknown models were asked for).
bool CVisualController::checkModel(const SModelKey& key, bool* notDelivered)
{
    *notDelivered = false;
    // Accepts the object without asking for its model, so nothing is requested before the scene
    // can use it.
    if (!m_sceneWasReady)
        return true;
    if (m_deliveredModels.contains(key))
        return true;
    // Delivered models have left by the test above, so a model that was asked for and is no longer
    // outstanding was answered without being delivered.
    if (m_requestedModels.contains(key) && !m_outstandingModels.contains(key))
        return false; // the model source does not have it
    *notDelivered = true;
    // One request per model at a time: while it is outstanding the object is placed without asking again (a
    // failed request is sent again by onFailVector, and in controller mode every outstanding model is asked for
    // again when the link comes back).
    if (m_outstandingModels.contains(key))
        return true;
    // Bounds how many different models a host can make the controller ask for. The object is
    // skipped and counted.
    if (!m_requestedModels.contains(key) && m_requestedModels.size() >= kMaxRequestedModels) {
        m_droppedModels.count();
        return false;
    }
    // Recorded before the request goes out: with the link down requestModel sends nothing, and
    // connectToController finds the model in the outstanding set.
    m_requestedModels.insert(key);
    m_outstandingModels.insert(key);
    requestModel(key);
    return true;
}

void CVisualController::requestModel(const SModelKey& key)
{
    // Both ways carry the type as 2 bytes and the subtype as 4, big-endian. The link puts a 4-byte
    // message code in front, making 10 bytes instead of 6.
    if (m_controllerMode) {
        if (!linkConnected())
            return; // asked for once the link is up (connectToController)
        QByteArray payload;
        {
            QDataStream out(&payload, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_12);
            out << qint32(controllerlink::Model) << quint16(key.type) << qint32(key.subtype);
        }
        sendToController(payload);
        return;
    }
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_12);
        out << quint16(key.type) << qint32(key.subtype);
    }
    emit execRequestVector(mapserver::kModel, body);
}

SVisualObjectEntry* CVisualController::tableEntry(qint64 id)
{
    // The caller must hold the write lock, and the pointer is good only until the next insertion
    // or removal in the table.
    SVisualObjectEntry* entry = m_state->objects.findOrInsert(id, SSharedCameraState::kMaxObjects);
    if (Q_UNLIKELY(!entry))
        m_droppedObjects.count();
    return entry;
}

// An object updated by command 1019: the camera attached to it follows it.
void CVisualController::followObject(quint64 id, SVisualObjectEntry& entry)
{
    // Cleared for each updated object first, so an object the camera has left loses its mark with
    // its next update.
    entry.linked = false;
    if (m_mode.cameraMode() == SVisualMode::Attached && m_mode.objectId == id) {
        entry.linked = true;
        // Must come before the target is moved, which uses displayAltitude.
        entry.updateDisplayAltitude();
        m_lookAtCamera.moveTargetGeo(entry.state.latitude, entry.state.longitude, entry.displayAltitude);
        m_lookAtCamera.update();
        m_lookAtCamera.copyStateTo(m_state->camera);
    }
}

void CVisualController::placeObject(const SVisualPlacedObject& record, bool onTerrain)
{
    if (!m_sceneWasReady)
        return;
    const SModelKey key{record.modelType, record.modelSubtype};
    bool notDelivered = false;
    // An object whose model is still to come is not placed, but checkModel has asked for the
    // model, so a later command can succeed.
    if (!checkModel(key, &notDelivered) || notDelivered)
        return;

    const double now = visualClockMs() / 1000.0;
    SVisualObjectState state;
    state.latitude = record.latitude;
    state.longitude = record.longitude;
    if (onTerrain) {
        // On terrain the record's value is a lifetime, not an altitude, so the height is zero
        // relative to the ground.
        state.altitude = 0.0f;
        state.flags = SVisualObjectState::TerrainRelative;
    } else {
        state.altitude = record.value;
    }
    QWriteLocker lock(&m_state->lock);
    // The clock in microseconds; two objects placed within one microsecond must not replace each other.
    qint64 id = qint64(quint64(now * 1000000.0));
    // Runs under the lock that also covers the insertion below, so the free id found cannot be
    // taken in between. At 12.5 s the search starts at 12500000.
    while (m_state->objects.contains(id))
        ++id;
    SVisualObjectEntry* entry = tableEntry(id);
    if (!entry)
        return;
    entry->modelType = record.modelType;
    entry->modelSubtype = record.modelSubtype;
    entry->state = state;
    // With the clock at 100 s, an object on terrain with value 5 expires at 105, and one placed at
    // an altitude at 160.
    entry->expiryTime = now + (onTerrain ? double(record.value) : 60.0);
}

QList<SSymbolFigure> CVisualController::readFigures(CCommandBlockReader& in, bool triangulate)
{
    QList<SSymbolFigure> figures;
    qint32 n = 0;
    in.readInt32(n);
    // A negative count reserves nothing, and the loop below does not run either.
    figures.reserve(qMax(0, n));
    for (qint32 i = 0; i < n; ++i) {
        SSymbolFigure figure;
        qint32 m = 0;
        in.readInt32(m);
        in.readRawVector(m, figure.points);
        in.readUInt32(figure.colour);
        in.readString(figure.text);
        // Asked for by symbol areas only; lines and volumes leave the triangle list empty.
        if (triangulate)
            figure.triangles = triangulateFigure(figure.points);
        figures.append(figure);
    }
    return figures;
}

void CVisualController::applyChannelOffsets(const SVisualChannelOffsets& offsets)
{
    // Only the view is recomputed and copied. The managed camera is changed under the lock because
    // the UDP thread drives it too.
    QWriteLocker lock(&m_state->lock);
    m_managedCamera.setChannelOffsets(offsets.pitch, offsets.roll, offsets.yaw);
    m_managedCamera.updateViewMatrix();
    m_managedCamera.copyViewTo(m_state->camera);
}

// Places the look-at camera's eye at the shared camera's position (shared state locked).
void CVisualController::placeLookAtEyeAtSharedCamera()
{
    const CGeoCamera3D& shared = m_state->camera;
    // The shared camera gives latitude and longitude in radians, while setPosition takes degrees.
    m_lookAtCamera.setPosition(shared.latitude() * kRadToDeg, shared.longitude() * kRadToDeg, shared.altitude());
}

void CVisualController::copyLookAtToShared()
{
    m_lookAtCamera.copyStateTo(m_state->camera);
}

void CVisualController::applyVisualMode(const SVisualMode& mode)
{
    // Three outcomes: attaching to another object, going from host-driven to free, and every other
    // change, which just stores the mode and leaves the cameras alone. Going from attached to free
    // thus keeps the present view.
    const int k = mode.cameraMode();
    const int current = m_mode.cameraMode();
    if (k == SVisualMode::Attached) {
        // Repeating the mode for the object already attached does nothing here, so the user's
        // orbit and zoom are not reset.
        if (!(current == SVisualMode::Attached && m_mode.objectId == mode.objectId)) {
            QWriteLocker lock(&m_state->lock);
            auto old = m_state->objects.find(qint64(m_mode.objectId));
            if (old != m_state->objects.end())
                old->linked = false;
            auto it = m_state->objects.find(qint64(mode.objectId));
            // An object not yet in the table is no error: the mode is stored all the same, and
            // followObject links the object when its first ObjectUpdates record arrives.
            if (it != m_state->objects.end()) {
                SVisualObjectEntry& e = it.value();
                e.updateDisplayAltitude();
                e.linked = true;
                // The eye starts where the shared camera stands, so attaching turns the view
                // towards the object without jumping to another position.
                placeLookAtEyeAtSharedCamera();
                m_lookAtCamera.setTargetGeo(e.state.latitude, e.state.longitude, e.displayAltitude);
                const Matrix4x4D inverseView = m_state->camera.inverseViewMatrix();
                m_lookAtCamera.setUpVector(Vector3D(inverseView(0, 0), inverseView(1, 0), inverseView(2, 0)));
                m_lookAtCamera.update();
                copyLookAtToShared();
            }
        }
    } else if (k == SVisualMode::Free && current == SVisualMode::HostDriven) {
        QWriteLocker lock(&m_state->lock);
        placeLookAtEyeAtSharedCamera();
        // The view looks along negative z, so this maps to the point one unit ahead of the eye and
        // the direction of view survives the switch.
        m_lookAtCamera.setTarget(m_state->camera.inverseViewMatrix().mapPoint(Vector3D(0.0, 0.0, -1.0)));
        m_lookAtCamera.update();
        copyLookAtToShared();
    }
    // Stored last, because the branches above compare the new mode with the one still in force.
    m_mode = mode;
}

void CVisualController::sendAnswer(qint32 code, const char* payload, int size)
{
    QByteArray datagram;
    datagram.reserve(4 + size);
    // The code goes out big-endian and the payload as the caller's bytes: a ready answer is 5
    // bytes in all.
    const qint32 be = qToBigEndian(code);
    datagram.append(reinterpret_cast<const char*>(&be), 4);
    datagram.append(payload, size);
    m_answerSocket->writeDatagram(datagram, QHostAddress(m_answerAddress), m_answerPort);
    m_answerSocket->flush();
}

// ---------------------------------------------------------------------------------------------------------------
// Slots.

void CVisualController::onStartWork()
{
    // Hosts, ports and the controller mode are read here, so they have to be set before this slot
    // runs.
    if (m_controllerMode) {
        m_linkSocket = new QTcpSocket(this);
        connect(m_linkSocket, &QTcpSocket::disconnected, this, &CVisualController::onTcpDisconnect);
        m_link = new CControllerLink(m_linkSocket, m_state, &m_managedCamera, &m_channel, m_tiles, this);
        m_link->setHost(m_controllerHost, m_controllerPort);
        m_link->setUdpPort(m_udpPort);
        connect(m_link, &CControllerLink::warpChanged, this, &CVisualController::warpChanged);
        connect(m_link, &CControllerLink::objectXmlChanged, this, &CVisualController::objectXmlChanged);
        connect(m_link, &CControllerLink::astroChanged, this, &CVisualController::astroChanged);
        connect(m_link, &CControllerLink::tilesUpdated, this, &CVisualController::tilesUpdated);
        connect(m_link, &CControllerLink::hdrChanged, this, &CVisualController::hdrChanged);
        // The first attempt is made at once. If it fails, the check timer started below tries
        // again every second.
        connectToController();
        m_checkTimer = new QTimer(this);
        connect(m_checkTimer, &QTimer::timeout, this, &CVisualController::onTimerTickCheck);
        m_checkTimer->start(1000);
    } else {
        struct Worker
        {
            QString host;
            quint16 port;
            int tag;
            QThread** thread;
            CDataManagerExt** worker;
            void (CVisualController::*request)(uchar, QByteArray);
            void (CVisualController::*updated)(uchar, QByteArray);
            void (CVisualController::*failed)(uchar, QByteArray);
        };
        // The three workers differ only in this table; the loop wires them alike. The tag tells
        // them apart, while the client key is the same for each.
        const Worker workers[] = {
            {m_reliefHost, m_reliefPort, 1, &m_reliefThread, &m_reliefWorker, &CVisualController::execRequestRelief,
             &CVisualController::onUpdateRelief, &CVisualController::onFailRelief},
            {m_rasterHost, m_rasterPort, 2, &m_rasterThread, &m_rasterWorker, &CVisualController::execRequestRaster,
             &CVisualController::onUpdateRaster, &CVisualController::onFailRaster},
            {m_vectorHost, m_vectorPort, 3, &m_vectorThread, &m_vectorWorker, &CVisualController::execRequestVector,
             &CVisualController::onUpdateVector, &CVisualController::onFailVector},
        };
        const qint64 clientKey = qint64(reinterpret_cast<qintptr>(this));
        for (const Worker& w : workers) {
            auto* worker = new CDataManagerExt(w.host, w.port, clientKey, w.tag);
            // Connected while the worker still lives on this thread; after the move, signals in
            // both directions are queued between the threads.
            connect(worker, &CDataManagerExt::updated, this, w.updated);
            connect(worker, &CDataManagerExt::failed, this, w.failed);
            connect(this, w.request, worker, &CDataManagerExt::execRequest);
            auto* thread = new QThread;
            connect(thread, &QThread::finished, worker, &QObject::deleteLater);
            worker->moveToThread(thread);
            thread->start();
            *w.thread = thread;
            *w.worker = worker;
            // Queued to the worker, so it is not lost if the new thread's event loop has not
            // started yet.
            emit(this->*w.request)(mapserver::kStart, QByteArray());
        }
        m_pulseTimer = new QTimer(this);
        connect(m_pulseTimer, &QTimer::timeout, this, &CVisualController::onTimerTickPulse);
        m_pulseTimer->start(m_pulseInterval);
    }
    // Comes last, so that commands arriving by UDP find the link or the workers in place; a
    // request signal emitted with no worker connected would be lost.
    openCommandPort();
}

void CVisualController::onMapRequest(QByteArray block)
{
    processCommands(block);
}

void CVisualController::onUdpIncomingData(QByteArray block)
{
    processCommands(block);
    // Reported after the block has been applied, not on arrival. This is a direct call, so it runs
    // on the controller's thread although m_udp lives on another.
    if (m_udp)
        m_udp->forwardedBlockDone();
}

void CVisualController::connectToController()
{
    // Does nothing without a link, as in map-server mode, and leaves a failed attempt to the check
    // timer.
    if (!m_link || !m_link->connectAndLoad())
        return;
    // Connected only after the initial load, so readMessages does not take bytes that
    // connectAndLoad is waiting for. The unique connection prevents double calls after a
    // reconnect.
    connect(m_linkSocket, &QTcpSocket::readyRead, this, &CVisualController::onTcpIncomingData, Qt::UniqueConnection);
    // Requests sent over an earlier connection get no answer any more; this tells the scene to ask
    // again.
    emit requestCanceled();
    qDebug() << "controller connection: success";
    // Models asked for while the link was down are asked for now.
    const QSet<SModelKey> outstanding = m_outstandingModels;
    // Runs over a copy, so a change of the outstanding set during the loop cannot upset the
    // iteration.
    for (const SModelKey& key : outstanding)
        requestModel(key);
    // Messages that came with the package announce themselves by no further readyRead.
    if (m_linkSocket->bytesAvailable() > 0)
        onTcpIncomingData();
}

bool CVisualController::linkConnected() const
{
    // The socket is null until onStartWork has run in controller mode.
    return m_linkSocket && m_linkSocket->state() == QAbstractSocket::ConnectedState;
}

void CVisualController::sendToController(const QByteArray& payload)
{
    // The caller must have checked linkConnected(), since the socket is used here without a test.
    m_linkSocket->write(CControllerLink::frame(payload));
    m_linkSocket->flush();
}

void CVisualController::onTcpIncomingData()
{
    if (m_link)
        m_link->readMessages();
}

void CVisualController::onTcpDisconnect()
{
    // Undone so that the next connectAndLoad has the incoming bytes to itself; connectToController
    // connects it again.
    if (m_linkSocket)
        disconnect(m_linkSocket, &QTcpSocket::readyRead, this, &CVisualController::onTcpIncomingData);
    // Once tiles came over the link, losing it ends the application; before that the check timer reconnects.
    if (m_tiles->cachedTiles() > 0) {
        qDebug() << "controller connection lost";
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
    }
}

void CVisualController::onTimerTickCheck()
{
    // An attempt still under way is in another state and is left alone.
    if (m_linkSocket && m_linkSocket->state() == QAbstractSocket::UnconnectedState)
        connectToController();
}

void CVisualController::onTimerTickPulse()
{
    emit execRequestRelief(mapserver::kKeepAlive, QByteArray());
    emit execRequestVector(mapserver::kKeepAlive, QByteArray());
    emit execRequestRaster(mapserver::kKeepAlive, QByteArray());
}

void CVisualController::onTimerTickRecord()
{
    CCommandRecorder::instance().writePending(m_appDir);
}

void CVisualController::onUpdateRelief(uchar mode, QByteArray buffer)
{
    m_tiles->reliefAnswer(mode, buffer);
}

void CVisualController::onFailRelief(uchar mode, QByteArray request)
{
    // The failed request goes back unchanged to the same worker; this slot adds no delay of its
    // own.
    emit execRequestRelief(mode, request);
}

void CVisualController::onUpdateRaster(uchar mode, QByteArray buffer)
{
    m_tiles->rasterAnswer(mode, buffer);
}

void CVisualController::onFailRaster(uchar mode, QByteArray request)
{
    emit execRequestRaster(mode, request);
}

void CVisualController::onUpdateVector(uchar mode, QByteArray buffer)
{
    m_tiles->vectorAnswer(mode, buffer);
}

void CVisualController::onFailVector(uchar mode, QByteArray request)
{
    // Model requests come through here too, which is why checkModel does not repeat a request that
    // is still outstanding.
    emit execRequestVector(mode, request);
}

void CVisualController::onChangeMouseWheel(uint, int delta)
{
    m_steering->wheel(delta);
}

void CVisualController::onChangeMousePress(uint, QPoint pos)
{
    m_steering->press(pos);
}

void CVisualController::onChangeMouseRelease(uint, QPoint pos)
{
    m_steering->release(pos);
}

void CVisualController::onChangeMouseMove(uint buttons, QPoint pos)
{
    m_steering->move(buttons, pos);
}

void CVisualController::onChangeMouseDoubleClick(uint, QPoint pos)
{
    m_steering->doubleClick(pos);
}

void CVisualController::onChangeKeyPress(int key)
{
    m_steering->keyPress(key);
}

void CVisualController::onChangeKeyRelease(int)
{}

void CVisualController::onWindowResized(int w, int h)
{
    m_steering->resize(w, h);
}

void CVisualController::onTileDataRequested(TileRequestData request)
{
    // What the cache holds is answered at once; only the remainder goes to the controller or the
    // servers.
    const TileRequestData rest = m_tiles->answerFromCache(request);
    if (rest.isEmpty())
        return;
    if (m_controllerMode) {
        if (m_link)
            m_link->sendTileRequest(rest);
    } else {
        m_tiles->requestFromServers(rest);
    }
}

void CVisualController::onTerrainRequestAnswered(SVisualTerrainAnswer answer)
{
    // Sent as the structure lies in memory, so its fields have this machine's byte order, unlike
    // the code in front.
    if (queriesServed())
        sendAnswer(AnswerTerrain, reinterpret_cast<const char*>(&answer), int(sizeof(answer)));
}

void CVisualController::onReliefHeightUnderCameraChanged(float h)
{
    // In free and attached mode the look-at camera supplies the view, so the height is ignored.
    if (m_mode.cameraMode() != SVisualMode::HostDriven)
        return;
    QWriteLocker lock(&m_state->lock);
    // The shared camera takes the ground height as a fraction of the Earth's radius, not in
    // metres.
    m_state->camera.setGroundHeight(float(h / kEarthRadiusM));
}

void CVisualController::onStartIntroAnimation()
{}

void CVisualController::onScreenRayIntersectionRequestAnswered(Vector3D point)
{
    // The answer to a double click may arrive after the mode has changed; it is dropped then, so
    // it cannot move a camera that follows the host or an object.
    if (m_mode.cameraMode() != SVisualMode::Free)
        return;
    m_lookAtCamera.setTarget(point);
    m_lookAtCamera.update();
    // The lock is needed just for the copy: the look-at camera is not among the objects handed to
    // the UDP receiver.
    QWriteLocker lock(&m_state->lock);
    copyLookAtToShared();
}

void CVisualController::onGPUStatisticsRequestAnswered(SGPUStatisticsAnswer answer)
{
    if (m_statisticsRequested)
        sendAnswer(AnswerStatistics, reinterpret_cast<const char*>(&answer), int(sizeof(answer)));
}

void CVisualController::onObjectDamaged(qulonglong id)
{
    if (!queriesServed())
        return;
    // The id goes out little-endian although the code before it is big-endian; the datagram is 12
    // bytes long.
    const quint64 le = qToLittleEndian(quint64(id));
    sendAnswer(AnswerDamaged, reinterpret_cast<const char*>(&le), 8);
}

void CVisualController::onHdrChanged(float value)
{
    // In controller mode the value is sent off and not emitted here; hdrChanged then comes from
    // the link. With the link down the value is dropped.
    if (m_controllerMode) {
        if (!linkConnected())
            return;
        QByteArray payload;
        {
            QDataStream out(&payload, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_5_12);
            out << qint32(controllerlink::Exposure);
            out.writeRawData(reinterpret_cast<const char*>(&value), 4);
        }
        sendToController(payload);
        return;
    }
    emit hdrChanged(value);
}

void CVisualController::onReadyChanged(bool ready)
{
    // m_sceneReady follows each change and feeds the ready answer, while m_sceneWasReady is set
    // once and stays, so model checks go on if the scene later reports not ready.
    m_sceneReady = ready;
    if (!ready || m_sceneWasReady)
        return;
    m_sceneWasReady = true;
    checkModelsOfEarlyObjects();
}

// Objects the host sent before the scene was first ready are in the table without their models having been asked
// for, and a host may never send them again: their models are asked for now, once per model.
void CVisualController::checkModelsOfEarlyObjects()
{
    // The set merges objects of the same model. Gathering under the read lock and asking after its
    // release keeps requests and socket writes out of the locked section.
    QSet<SModelKey> keys;
    {
        QReadLocker lock(&m_state->lock);
        for (const SVisualObjectEntry& entry : m_state->objects)
            keys.insert(SModelKey{entry.modelType, entry.modelSubtype});
    }
    for (const SModelKey& key : qAsConst(keys)) {
        bool notDelivered = false;
        // The result does not matter, as the objects are in the table already; the call is made
        // for the request it sends.
        checkModel(key, &notDelivered);
    }
}

void CVisualController::onLinkedObjectHeightChanged(qulonglong id)
{
    if (m_mode.cameraMode() != SVisualMode::Attached)
        return;
    QWriteLocker lock(&m_state->lock);
    auto it = m_state->objects.find(qint64(id));
    if (it == m_state->objects.end())
        return;
    // A height notice can come late, for an object the camera has left. Such an object only loses
    // its mark, and the camera stays where it is.
    if (id == m_mode.objectId) {
        // Recomputed first, as the new target height is taken from displayAltitude.
        it->updateDisplayAltitude();
        m_lookAtCamera.moveTargetGeo(it->state.latitude, it->state.longitude, it->displayAltitude);
        m_lookAtCamera.update();
        copyLookAtToShared();
    } else {
        it->linked = false;
    }
}
