#include "net/CControlUDP.h"

#include "net/CCommandBlockReader.h"
#include "net/CCommandRecorder.h"
#include "net/CModelKeySet.h"
#include "net/SSharedCameraState.h"

#include "geo/CManagedCamera.h"
#include "geo/GeoConstants.h"

#include <QDebug>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QReadLocker>
#include <QUdpSocket>
#include <QWriteLocker>
#include <QtEndian>

namespace
{

using geo::kRadToDeg;
constexpr double kEarthRadiusM = geo::kEarthRadius;
constexpr int kObjectUpdateSize = int(sizeof(SVisualObjectHead) + sizeof(SVisualObjectState));

bool skipRawList(CCommandBlockReader& in, int recordSize)
{
    qint32 n = 0;
    if (!in.readInt32(n))
        return false;
    if (n <= 0)
        return true;
    if (qint64(n) * recordSize > qint64(in.remaining()))
        return in.skip(-1);
    return in.skip(n * recordSize);
}

bool skipStringList(CCommandBlockReader& in)
{
    QStringList list;
    return in.readStringList(list);
}

// Skips the payload of a command that is passed on unchanged; false for an unknown code or a payload cut short.
bool skipPayload(CCommandBlockReader& in, qint32 code)
{
    quint64 id = 0;
    switch (code) {
    case 0:
        return true;
    case 1001:
        return in.skip(24);
    case 1002:
        return in.skip(10);
    case 1003:
        return in.skip(9);
    case 1009:
        return skipRawList(in, 20);
    case 1010:
        return skipRawList(in, 32);
    case 1011:
        return skipRawList(in, 28);
    case 1012:
    case 1013:
        return in.skip(24);
    case 1014: {
        qint32 n = 0;
        return in.skip(20) && in.readInt32(n) && in.skip(qMax(0, n));
    }
    case 1016:
        return in.readUInt64(id) && skipStringList(in) && in.skip(12);
    case 1017:
        return in.readUInt64(id) && skipRawList(in, 28) && in.skip(12);
    case 1019:
        return skipRawList(in, kObjectUpdateSize);
    case 1020:
        return in.skip(12);
    case 1021:
        return in.skip(12);
    case 1022:
        return in.skip(20) && in.skip(4) && skipStringList(in);
    case 1023:
    case 1024:
    case 1025: {
        qint32 n = 0;
        if (!in.readInt32(n))
            return false;
        for (qint32 i = 0; i < n; ++i) {
            QString text;
            if (!skipRawList(in, 20) || !in.skip(4) || !in.readString(text))
                return false;
        }
        return true;
    }
    case 1026:
        return in.readUInt64(id) && in.skip(20);
    case 1028: {
        QByteArray frame;
        return in.readUInt64(id) && in.readByteArray(frame) && in.skip(8);
    }
    case 1030:
        return in.skip(12);
    case 1100:
        return in.skip(6);
    case 1101:
        return in.skip(20 + 6);
    case 1102:
        return in.skip(32 + 6);
    case 2001:
        return in.skip(6);
    case 2002:
        return in.skip(2 + 116); // forwarded whole, whatever the version
    default:
        return false;
    }
}

void appendCode(QByteArray& out, qint32 code)
{
    const qint32 be = qToBigEndian(code);
    out.append(reinterpret_cast<const char*>(&be), 4);
}

} // namespace

CControlUDP::CControlUDP(SSharedCameraState* state, CManagedCamera* camera, CModelKeySet* deliveredModels,
                         QObject* parent)
    : QObject(parent), m_state(state), m_camera(camera), m_deliveredModels(deliveredModels)
{
    m_socket = new QUdpSocket(this);
    connect(m_socket, &QUdpSocket::readyRead, this, &CControlUDP::onIncomingData);
}

void CControlUDP::onBindPort(ushort port)
{
    if (!m_socket->bind(QHostAddress::AnyIPv4, port))
        qWarning() << "UDP command port" << port << "could not be bound:" << m_socket->errorString();
}

void CControlUDP::onIncomingData()
{
    // A host that sends faster than we decode must not keep this loop (and the batch) growing: past
    // kMaxBatchBytes the rest stays in the socket, which stays readable and signals readyRead again. (No
    // extra call is queued for it: a readyRead that finds nothing to read would leave the socket deaf.)
    QByteArray batch;
    while (m_socket->hasPendingDatagrams() && batch.size() < kMaxBatchBytes) {
        const qint64 size = m_socket->pendingDatagramSize();
        QByteArray datagram(int(qMax<qint64>(size, 0)), Qt::Uninitialized);
        const qint64 got = m_socket->readDatagram(datagram.data(), datagram.size());
        if (got > 0)
            batch.append(datagram.constData(), int(got));
    }
    processDatagrams(batch);
}

void CControlUDP::processDatagrams(const QByteArray& batch)
{
    if (batch.isEmpty())
        return;
    CCommandBlockReader in(batch);
    QByteArray forward;
    while (!in.atEnd()) {
        const int start = in.position();
        qint32 code = 0;
        if (!in.readInt32(code))
            break;
        if (code == 1000) {
            qint32 n = 0;
            if (!in.readRaw(m_pose) || !in.readInt32(n))
                break;
            if (n > 0 && qint64(n) * kObjectUpdateSize > qint64(in.remaining()))
                break;
            {
                QWriteLocker lock(&m_state->lock);
                m_state->applyCameraPose(*m_camera, m_pose);
                handleObjectUpdates(in, n, forward);
            }
            CCommandRecorder::instance().append(batch);
        } else if (code == 1018) {
            SVisualLookAtPose pose;
            qint32 n = 0;
            if (!in.readRaw(pose) || !in.readInt32(n))
                break;
            if (n > 0 && qint64(n) * kObjectUpdateSize > qint64(in.remaining()))
                break;
            QWriteLocker lock(&m_state->lock);
            m_state->applyLookAtPose(*m_camera, pose);
            handleObjectUpdates(in, n, forward);
        } else if (code == 1103) {
            quint16 port = 0;
            quint32 address = 0;
            if (!in.readUInt16(port) || !in.readUInt32(address))
                break;
            answerPose(port, address);
        } else {
            if (!skipPayload(in, code))
                break; // unknown code or a command cut short: the rest of the batch is dropped
            forward.append(batch.constData() + start, in.position() - start);
        }
    }
    if (!forward.isEmpty())
        emit extraProcess(forward);
}

// Object states of commands 1000 and 1018 (write lock held): states of delivered models go into the object
// table; the others are passed on as command 1019 so that the controller applies its model rules.
void CControlUDP::handleObjectUpdates(CCommandBlockReader& in, qint32 n, QByteArray& forward)
{
    SVisualObjectHead head;
    SVisualObjectState state;
    for (qint32 i = 0; i < n; ++i) {
        in.readRaw(head);
        in.readRaw(state);
        const SModelKey key{head.modelType, head.modelSubtype};
        if (!m_deliveredModels->contains(key)) {
            appendCode(forward, 1019);
            appendCode(forward, 1);
            forward.append(reinterpret_cast<const char*>(&head), sizeof(head));
            forward.append(reinterpret_cast<const char*>(&state), sizeof(state));
            continue;
        }
        const qint64 id = qint64(head.objectId);
        auto it = m_state->objects.find(id);
        if (it == m_state->objects.end()) {
            if (m_state->objects.size() >= SSharedCameraState::kMaxObjects) {
                if (m_droppedObjects++ % 1000 == 0)
                    qWarning() << "object table full: object" << id << "dropped";
                continue;
            }
            it = m_state->objects.insert(id, SVisualObjectEntry());
        }
        it->assign(head, state);
    }
}

void CControlUDP::answerPose(quint16 port, quint32 address)
{
    {
        QReadLocker lock(&m_state->lock);
        const CGeoCamera3D& camera = m_state->camera;
        m_pose.latitude = camera.latitude() * kRadToDeg;
        m_pose.longitude = camera.longitude() * kRadToDeg;
        m_pose.altitude = float(camera.altitudeRadii() * kEarthRadiusM);
        m_pose.heading = float(camera.eulerAngleX());
        m_pose.pitch = float(camera.pitch());
        m_pose.roll = float(camera.eulerAngleZ());
    }
    QByteArray datagram;
    appendCode(datagram, 1103);
    datagram.append(reinterpret_cast<const char*>(&m_pose), sizeof(m_pose));
    m_socket->writeDatagram(datagram, QHostAddress(address), port);
    m_socket->flush();
}
