#include "net/CControlUDP.h"

#include "net/CCommandBlockReader.h"
#include "net/CCommandPortReader.h"
#include "net/CCommandRecorder.h"
#include "net/CModelKeySet.h"
#include "net/SSharedCameraState.h"
#include "net/VisualCommands.h"
#include "net/WorkerShutdown.h"

#include "geo/CManagedCamera.h"
#include "geo/GeoConstants.h"

#include <QDebug>
#include <QReadLocker>
#include <QWriteLocker>
#include <QtEndian>

#include <cstring>

using namespace visualcmd;

namespace
{

using geo::kRadToDeg;
constexpr double kEarthRadiusM = geo::kEarthRadius;

void appendCode(QByteArray& out, qint32 code)
{
    const qint32 be = qToBigEndian(code);
    out.append(reinterpret_cast<const char*>(&be), 4);
}

// Length of the command at the start of bytes (code and payload): > 0 when it is complete, 0 when it runs past
// the end, -1 for an unknown code.
int commandLength(const uchar* bytes, int size)
{
    CCommandBlockReader in(bytes, size);
    qint32 code = 0;
    if (!in.readInt32(code))
        return 0;
    const SCommandShape* shape = findCommand(code);
    if (!shape)
        return -1;
    return skipPayload(in, *shape) ? in.position() : 0;
}

// Whether bytes are whole commands of the stream from start to end, with a quit at most as the last of them (a
// run of zero words is data more likely than a row of quit commands); onlyQuit tells whether they are just that.
bool wholeCommands(const uchar* bytes, int size, bool* onlyQuit = nullptr)
{
    int at = 0;
    bool quitAlone = true;
    while (at < size) {
        const int length = commandLength(bytes + at, size - at);
        if (length <= 0)
            return false;
        const bool quit = qFromBigEndian<qint32>(bytes + at) == Quit;
        if (quit && at + length < size)
            return false;
        quitAlone = quitAlone && quit;
        at += length;
    }
    if (onlyQuit)
        *onlyQuit = quitAlone;
    return size > 0;
}

bool isQuery(qint32 code)
{
    return code == ReadyQuery || code == TerrainAltitude || code == TerrainIntersection || code == Statistics;
}

} // namespace

CControlUDP::CControlUDP(SSharedCameraState* state, CManagedCamera* camera, CModelKeySet* deliveredModels,
                         QObject* parent)
    : QObject(parent), m_state(state), m_camera(camera), m_deliveredModels(deliveredModels)
{
    // The reader announces datagrams from its own thread; they are decoded on this object's.
    m_reader = std::make_unique<CCommandPortReader>(
        [this] { QMetaObject::invokeMethod(this, &CControlUDP::onIncomingData, Qt::QueuedConnection); });
}

CControlUDP::~CControlUDP() = default;

quint16 CControlUDP::localPort() const
{
    return m_reader->localPort();
}

qint64 CControlUDP::droppedDatagrams() const
{
    return m_reader->droppedDatagrams();
}

void CControlUDP::onBindPort(ushort port)
{
    QString error;
    if (!m_reader->bind(port, &error))
        qWarning() << "UDP command port" << port << "could not be bound:" << error;
    else
        qDebug() << "UDP command port" << m_reader->localPort() << "open";
}

// The datagrams that waited together, at most kMaxBatchBytes of them; what is left is taken at the next turn of
// this thread's event loop.
void CControlUDP::onIncomingData()
{
    bool more = false;
    const QList<QByteArray> datagrams = m_reader->take(kMaxBatchBytes, &more);
    processDatagrams(datagrams);
    if (more)
        QMetaObject::invokeMethod(this, &CControlUDP::onIncomingData, Qt::QueuedConnection);
}

void CControlUDP::forwardedBlockDone()
{
    std::lock_guard<std::mutex> lock(m_forwardedMutex);
    if (m_forwardedWeights.empty())
        return;
    m_backlog.fetch_sub(m_forwardedWeights.front());
    m_forwardedWeights.pop_front();
}

// Datagrams are read one by one. A command that runs past the end of its datagram (pending) may go on in the
// next datagram of the same batch, as a host splits a long command, when its code is whole in the first one (a join
// completes a command, it never makes one); the two are joined when the joined command
// ends inside the next datagram and is followed there by whole commands (not just a quit), or when the next
// datagram does not read as whole commands of its own. A next datagram that reads as whole commands of its own
// otherwise starts afresh, and the unfinished command before it is dropped as malformed. What is left unfinished
// at the end of a batch is dropped. An unknown code ends only its own datagram.
void CControlUDP::processDatagrams(const QList<QByteArray>& datagrams)
{
    SForward forward;
    QByteArray pending;
    int poses = 0;
    for (const QByteArray& datagram : datagrams) {
        if (datagram.isEmpty())
            continue;
        if (pending.size() < 4) {
            // No command to go on with: a code is never made of the bytes of two datagrams (two short datagrams
            // would otherwise join into commands that neither holds, a quit among them).
            if (!pending.isEmpty())
                m_droppedCutShort.count();
            pending.clear();
            decodeUnit(datagram, forward, pending, poses);
            continue;
        }
        const QByteArray joined = pending + datagram;
        const auto* bytes = reinterpret_cast<const uchar*>(joined.constData());
        const int length = commandLength(bytes, joined.size());
        // A misaligned tail of zero bytes reads as a quit: a rest that is only that does not confirm the join.
        bool onlyQuit = false;
        const bool restWhole = length > 0
                               && (length == joined.size()
                                   || (wholeCommands(bytes + length, joined.size() - length, &onlyQuit) && !onlyQuit));
        const bool ownCommands =
            !restWhole && wholeCommands(reinterpret_cast<const uchar*>(datagram.constData()), datagram.size());
        if (ownCommands) {
            m_droppedUnfinished.count();
            pending.clear();
            decodeUnit(datagram, forward, pending, poses);
        } else if (length == 0) {
            pending = joined; // still unfinished: the command goes on in a later datagram
        } else {
            pending.clear();
            decodeUnit(joined, forward, pending, poses);
        }
    }
    if (!pending.isEmpty())
        m_droppedAtEnd.count();
    if (poses > 0 && CCommandRecorder::instance().isEnabled()) {
        QByteArray batch;
        for (const QByteArray& datagram : datagrams)
            batch += datagram;
        for (int i = 0; i < poses; ++i)
            CCommandRecorder::instance().append(batch);
    }
    if (!forward.bytes.isEmpty()) {
        {
            std::lock_guard<std::mutex> lock(m_forwardedMutex);
            m_forwardedWeights.push_back(forward.weight());
            m_backlog.fetch_add(forward.weight());
        }
        emit extraProcess(forward.bytes);
    }
}

void CControlUDP::decodeUnit(const QByteArray& unit, SForward& forward, QByteArray& pending, int& poses)
{
    CCommandBlockReader in(unit);
    while (!in.atEnd()) {
        const int start = in.position();
        qint32 code = 0;
        const SCommandShape* shape = in.readInt32(code) ? findCommand(code) : nullptr;
        if (in.isShort()) {
            pending = unit.mid(start);
            return;
        }
        if (!shape)
            return; // unknown code: the rest of this datagram is dropped
        CCommandBlockReader payload(in.current(), in.remaining());
        if (!skipPayload(in, *shape)) {
            pending = unit.mid(start);
            return;
        }
        switch (code) {
        case CameraPose: {
            payload.readRaw(m_pose);
            {
                QWriteLocker lock(&m_state->lock);
                m_state->applyCameraPose(*m_camera, m_pose);
                handleObjectUpdates(payload, forward);
            }
            ++poses; // the batch is recorded once per pose command
            break;
        }
        case LookAtPose: {
            SVisualLookAtPose pose;
            payload.readRaw(pose);
            QWriteLocker lock(&m_state->lock);
            m_state->applyLookAtPose(*m_camera, pose);
            handleObjectUpdates(payload, forward);
            break;
        }
        case CameraQuery: {
            quint16 port = 0;
            quint32 address = 0;
            payload.readUInt16(port);
            payload.readUInt32(address);
            answerPose(port, address);
            break;
        }
        default:
            // A quit is passed on like the rest; its deadline starts when the port's reader reads it (and here for
            // a batch given directly), not after the controller has worked through what came before it.
            if (code == Quit)
                armQuitDeadline();
            if (mayForward(code, forward))
                forward.append(unit.constData() + start, in.position() - start);
            break;
        }
    }
}

// Whether a command may still be passed on while the controller or the scene is behind by the backlog.
bool CControlUDP::mayForward(qint32 code, const SForward& forward)
{
    const qint64 toController = m_backlog.load() + forward.weight();
    const qint64 all = toController + sceneBacklog();
    if (code == Quit)
        return true;
    if (isQuery(code)) {
        if ((code == ReadyQuery ? toController : all) <= kBacklogAllBytes + kBacklogQueryBytes)
            return true;
        m_droppedQueries.count();
        return false;
    }
    if (code == ObjectUpdates) {
        if (toController <= kBacklogObjectsBytes)
            return true;
        m_droppedUpdates.count();
        return false;
    }
    if (all <= kBacklogAllBytes)
        return true;
    m_droppedCommands.count();
    return false;
}

// Object states of commands 1000 and 1018 (write lock held): states of delivered models go into the object
// table; the others are passed on as command 1019 so that the controller applies its model rules.
void CControlUDP::handleObjectUpdates(CCommandBlockReader& in, SForward& forward)
{
    qint32 n = 0;
    in.readInt32(n);
    SVisualObjectHead head;
    SVisualObjectState state;
    for (qint32 i = 0; i < n; ++i) {
        in.readRaw(head);
        in.readRaw(state);
        const SModelKey key{head.modelType, head.modelSubtype};
        if (!m_deliveredModels->contains(key)) {
            if (m_backlog.load() + forward.weight() > kBacklogObjectsBytes) {
                m_droppedUpdates.count();
                continue;
            }
            // Command 1019 with a count of 1: code and count big-endian, then the head and the state.
            char update[8 + sizeof(head) + sizeof(state)];
            qToBigEndian<qint32>(ObjectUpdates, update);
            qToBigEndian<qint32>(1, update + 4);
            std::memcpy(update + 8, &head, sizeof(head));
            std::memcpy(update + 8 + sizeof(head), &state, sizeof(state));
            forward.append(update, int(sizeof(update)));
            continue;
        }
        const qint64 id = qint64(head.objectId);
        auto it = m_state->objects.find(id);
        if (it == m_state->objects.end()) {
            if (m_state->objects.size() >= SSharedCameraState::kMaxObjects) {
                m_droppedObjects.count();
                continue;
            }
            it = m_state->objects.insert(id, SVisualObjectEntry());
        }
        it->assign(head, state);
    }
}

// The pose last applied: position and pitch from the shared camera, heading and roll as the pose gave them (the
// camera keeps no heading or roll of its own), the motion words of the last pose received here.
void CControlUDP::answerPose(quint16 port, quint32 address)
{
    {
        QReadLocker lock(&m_state->lock);
        const CGeoCamera3D& camera = m_state->camera;
        m_pose.latitude = camera.latitude() * kRadToDeg;
        m_pose.longitude = camera.longitude() * kRadToDeg;
        m_pose.altitude = float(camera.altitudeRadii() * kEarthRadiusM);
        m_pose.heading = m_state->poseHeading;
        m_pose.pitch = float(camera.pitch());
        m_pose.roll = m_state->poseRoll;
    }
    QByteArray datagram;
    appendCode(datagram, AnswerCameraPose);
    datagram.append(reinterpret_cast<const char*>(&m_pose), sizeof(m_pose));
    m_reader->send(datagram, address, port);
}
