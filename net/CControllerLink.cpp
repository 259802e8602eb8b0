/*
 * Speaks the framed TCP protocol between the view and a controlling host, from the view's side.
 * connectAndLoad comes first: it opens the socket, sends the UDP port and waits for the initial
 * package, which processPackage turns into a camera channel, descriptions, stars and a base tile.
 * After that readMessages cuts the byte stream into frames, and processMessage passes their
 * content on as signals or to the tile service, while sendTileRequest writes in the other
 * direction. A fault in the framing ends the connection; a later message with malformed content is
 * skipped.
 */
#include "net/CControllerLink.h"

#include "net/CControllerTileService.h"
#include "net/ControllerLinkMessages.h"
#include "net/MapServerSocket.h"
#include "net/SSharedCameraState.h"
#include "net/StreamReading.h"
#include "net/TileCodec.h"

#include "geo/CManagedCamera.h"

#include <QDataStream>
#include <QDebug>
#include <QTcpSocket>
#include <QWriteLocker>
#include <QtEndian>

using namespace controllerlink;

namespace
{

// The warp output interpolates between grid points: a grid needs at least 2 x 2 points, and exactly one point
// and one view direction per grid node.
bool validWarpGrid(const SWarpChannel& c)
{
    if (c.columns < 2 || c.rows < 2)
        return false;
    // The product is taken in 64 bits: in 32 bits, 65536 x 65536 nodes would wrap to 0 and match
    // two empty lists. A grid of 3 x 2 needs 6 points and 6 directions.
    const qint64 nodes = qint64(c.columns) * qint64(c.rows);
    return nodes == c.controlPoints.size() && nodes == c.controlDirections.size();
}

} // namespace

CControllerLink::CControllerLink(QTcpSocket* socket, SSharedCameraState* state, CManagedCamera* camera,
                                 SWarpChannel* channel, CControllerTileService* tiles, QObject* parent)
    : QObject(parent), m_socket(socket), m_state(state), m_camera(camera), m_channel(channel), m_tiles(tiles)
{}

QByteArray CControllerLink::frame(const QByteArray& payload)
{
    // The length counts the payload alone, not its own four bytes: the 2-byte start request
    // becomes 02 00 00 00 and the port, 6 bytes in all.
    QByteArray out(4, Qt::Uninitialized);
    qToLittleEndian<quint32>(quint32(payload.size()), reinterpret_cast<uchar*>(out.data()));
    out.append(payload);
    return out;
}

bool CControllerLink::connectAndLoad()
{
    if (!connectSocket(*m_socket, m_host, m_port, kConnectTimeoutMs)) {
        // Leaves the socket unconnected, so that the next check tries again.
        m_socket->abort();
        return false;
    }

    QByteArray start;
    {
        QDataStream out(&start, QIODevice::WriteOnly);
        mapstream::prepare(out);
        out << quint16(m_udpPort);
    }
    m_socket->write(frame(start));
    m_socket->flush();

    if (waitForBytes(*m_socket, 4, kPackageLengthTimeoutMs) != SocketWait::Ready) {
        qDebug() << "controller connection: fail 1";
        m_socket->disconnectFromHost();
        return false;
    }
    uchar lengthBytes[4];
    m_socket->read(reinterpret_cast<char*>(lengthBytes), 4);
    const quint32 length = qFromLittleEndian<quint32>(lengthBytes);
    qDebug() << "bufsize" << length;
    // Compared in 64 bits, so that a length with its top bit set does not turn negative, and
    // checked before the package is waited for. Exactly 1 GiB is still accepted.
    if (qint64(length) > kMaxFrameBytes) {
        qWarning() << "controller connection: package length" << length << "refused";
        m_socket->disconnectFromHost();
        return false;
    }

    if (waitForBytes(*m_socket, qint64(length), kPackageTimeoutMs) != SocketWait::Ready) {
        qDebug() << "controller connection: fail 2";
        m_socket->disconnectFromHost();
        return false;
    }
    const QByteArray package = m_socket->read(qint64(length));
    qDebug() << "start process loaded data" << double(length) / 1024.0 / 1024.0;

    if (!processPackage(package)) {
        qWarning() << "controller connection: malformed package";
        m_socket->disconnectFromHost();
        return false;
    }
    return true;
}

bool CControllerLink::applyChannel(const SWarpChannel& channel)
{
    // Checked before anything is changed, so that a refused channel leaves the record and the
    // camera as they were and no signal goes out.
    if (!validWarpGrid(channel)) {
        qWarning() << "controller connection: projector channel with a warp grid of" << channel.columns << "x"
                   << channel.rows << "and" << channel.controlPoints.size() << "points /"
                   << channel.controlDirections.size() << "directions refused";
        return false;
    }
    *m_channel = channel;
    {
        // The UDP receiver drives the same camera: change it only under the lock.
        QWriteLocker lock(&m_state->lock);
        m_camera->setChannelOffsets(float(channel.pitchOffset), float(channel.rollOffset), float(channel.yawOffset));
        // Left and bottom change sign on the way to the camera: a left of 30 arrives as -30, a
        // right of 30 as 30.
        m_camera->setFrustumAngles(float(-channel.left), float(channel.right), float(channel.top),
                                   float(-channel.bottom));
        // Both setters come before update and copyStateTo, all under one lock, so that a reader
        // taking the lock gets the new offsets and angles together.
        m_camera->update();
        m_camera->copyStateTo(m_state->camera);
    }
    // Emitted after the lock is released, so that a directly connected slot can take it.
    emit warpChanged(*m_channel);
    return true;
}

// The sections follow one another without lengths of their own, so nothing after an unreadable one
// can be found and reading stops there. Descriptions and stars have already been emitted when the
// base tiles are read; a false return does not undo them.
bool CControllerLink::processPackage(const QByteArray& package)
{
    QDataStream in(package);
    mapstream::prepare(in);

    SWarpChannel channel;
    if (!channel.read(in))
        return false;
    applyChannel(channel); // a refused channel leaves the current one; the rest of the package still counts

    QList<QPair<quint16, QString>> descriptions;
    QList<SStarData> stars;
    if (!CControllerTileService::readDescriptionsAndStars(in, descriptions, stars))
        return false;
    for (const auto& d : descriptions)
        emit objectXmlChanged(d.first, d.second);
    if (!stars.isEmpty())
        emit astroChanged(stars);

    STileServerData base;
    SVector3DTile second;
    if (!readVector3DTile(in, base.vector) || !readVector3DTile(in, second))
        return false;
    // The objects of both base tiles are gathered in the first, so that a single tile goes out,
    // under layer number 255. Unlike the tiles of a tile message it is not put in the cache.
    moveVectorTileObjects(second, &base.vector);
    if (base.vector.hasObjects()) {
        TileAnswer answer;
        answer.append(qMakePair(quint8(255), QVector<STileServerData>{base}));
        emit tilesUpdated(answer);
    }
    return true;
}

void CControllerLink::readMessages()
{
    // Without this test the loop would block for the length time-out although no message has
    // begun.
    if (m_socket->bytesAvailable() == 0)
        return;
    do {
        bool ok = waitForBytes(*m_socket, 4, kMessageLengthTimeoutMs) == SocketWait::Ready;
        QByteArray payload;
        if (ok) {
            uchar lengthBytes[4];
            m_socket->read(reinterpret_cast<char*>(lengthBytes), 4);
            const quint32 length = qFromLittleEndian<quint32>(lengthBytes);
            if (qint64(length) > kMaxFrameBytes) {
                qWarning() << "controller answer: message length" << length << "refused";
                ok = false;
            } else {
                ok = waitForBytes(*m_socket, qint64(length), kMessageTimeoutMs) == SocketWait::Ready;
                if (ok)
                    payload = m_socket->read(qint64(length));
            }
        }
        // Once a length has been read without its payload, the next bytes are no longer the start
        // of a frame, so the link is dropped instead of read further.
        if (!ok) {
            qDebug() << "controller answer: fail";
            m_socket->disconnectFromHost();
            return;
        }
        processMessage(payload);
    } while (m_socket->bytesAvailable() > 0);
}

// The frame has already fixed where the next message starts, so returning early on a malformed
// payload or an unknown kind does not disturb the messages after it.
void CControllerLink::processMessage(const QByteArray& payload)
{
    QDataStream in(payload);
    mapstream::prepare(in);
    qint32 kind = -1;
    in >> kind;
    if (!mapstream::ok(in))
        return;

    switch (kind) {
    case Tiles: {
        TileLayerList<STileServerData> layers;
        if (!readTileLayerList(in, layers)) {
            qWarning() << "controller answer: malformed tile message of" << payload.size() << "bytes";
            return;
        }
        TileAnswer answer;
        answer.reserve(layers.size());
        for (const auto& layer : layers) {
            // Tiles are offered to the cache before they are announced, so that a slot asking for
            // the same keys at once can be served from it.
            for (const STileServerData& tile : layer.second)
                m_tiles->cacheTile(layer.first, tile);
            answer.append(qMakePair(quint8(layer.first), layer.second.toVector()));
        }
        emit tilesUpdated(answer);
        break;
    }
    case Descriptions: {
        QList<QPair<quint16, QString>> descriptions;
        QList<SStarData> stars;
        if (!CControllerTileService::readDescriptionsAndStars(in, descriptions, stars)) {
            qWarning() << "controller answer: malformed description message of" << payload.size() << "bytes";
            return;
        }
        for (const auto& d : descriptions)
            emit objectXmlChanged(d.first, d.second);
        if (!stars.isEmpty())
            emit astroChanged(stars);
        break;
    }
    case Model: {
        SModelAnswer answer;
        // The reader takes a buffer that starts with the model answer itself, so the four bytes of
        // the kind are cut off first.
        if (!readModelAnswer(payload.mid(4), answer)) {
            qWarning() << "controller answer: malformed model message of" << payload.size() << "bytes";
            return;
        }
        m_tiles->deliverModel(answer);
        break;
    }
    case Exposure: {
        float value = 0.0f;
        if (mapstream::readRawFloat(in, value))
            emit hdrChanged(value);
        break;
    }
    default:
        break;
    }
}

void CControllerLink::sendTileRequest(const TileRequestData& request)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        mapstream::prepare(out);
        // One layer with two keys gives 4 + 4 + 1 + 4 + 2 x 8 = 29 bytes of payload, 33 with the
        // frame length.
        out << qint32(Tiles) << qint32(request.size());
        for (const auto& layer : request) {
            out << quint8(layer.first) << qint32(layer.second.size());
            for (qint64 key : layer.second)
                out << key;
        }
    }
    m_socket->write(frame(payload));
    m_socket->flush();
}
