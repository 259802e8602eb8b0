// A controlling host for the controller link tests: listens on 127.0.0.1 (port 0) on a thread of its own, so that
// the view may block its thread while it waits for the package. The test drives it step by step: every call is
// carried out on the peer's thread and every wait has a time-out. Also lays out the host's payloads by hand,
// field by field, from the link's message layout.
#pragma once

#include "MapServerTestPeer.h"

#include "net/VisualAnswerTypes.h"
#include "net/VisualTypes.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <memory>

// The types the link and the tile service send through queued connections and signal spies.
inline void registerControllerTypes()
{
    registerVisualTypes();
    registerTileAnswerType();
    registerTileRequestDataType();
    registerObject3DAnswerDataType();
    qRegisterMetaType<QList<SStarData>>("QList<SStarData>");
}

// The tile keys of an answer in the order they came, over all layers.
inline QList<qint64> keysOfAnswer(const TileAnswer& answer)
{
    QList<qint64> keys;
    for (const auto& layer : answer)
        for (const STileServerData& t : layer.second)
            keys.append(t.key);
    return keys;
}

// Payload layouts of the controlling host, written field by field.
namespace hostbytes
{
// A frame: little-endian length, then the payload.
inline QByteArray frame(const QByteArray& payload)
{
    return ByteBuilder().le32(quint32(payload.size())).raw(payload);
}

// The empty 3D vector tile: key, 29 empty counted items (positions 2-30), F = 0 and the two raw values after it,
// three empty int16 lists. With a blob, field 2 holds one (id, blob) pair.
inline QByteArray vectorTile(qint64 key, const QByteArray& blob = QByteArray(), quint16 blobId = 7)
{
    ByteBuilder b;
    b.be64(quint64(key));
    if (blob.isNull()) {
        b.be32(0);
    } else {
        b.be32(1).be16(blobId).qbytes(blob);
    }
    for (int i = 3; i <= 30; ++i)
        b.be32(0);
    b.leF32(0.0f).leF32(1.0f).leF32(-1.0f);
    b.be32(0).be32(0).be32(0);
    return b;
}

// One tile as the servers deliver it: key, relief payload, raster 0, vector, rasters 1 to 5.
inline QByteArray tile(qint64 key, const QByteArray& relief, const QByteArray& image0,
                       const QByteArray& vectorBlob = QByteArray())
{
    ByteBuilder b;
    b.be64(quint64(key)).be32(quint32(relief.size())).raw(relief);
    b.be64(quint64(key)).qbytes(image0).be32(11);
    b.raw(vectorTile(key, vectorBlob));
    for (int g = 1; g < 6; ++g)
        b.be64(quint64(key)).qbytes(QByteArray()).be32(quint32(g));
    return b;
}

// The stream form of a projector channel with a grid of columns x rows (points and directions as given).
inline QByteArray channel(qint32 columns, qint32 rows, int points, int directions, double pitch = 1.0,
                          double roll = 2.0, double yaw = 3.0, bool answering = true)
{
    ByteBuilder b;
    b.qstring(QStringLiteral("127.0.0.1")).u8(1).u8(answering ? 1 : 0).be32(0).be32(0);
    b.beF64(pitch).beF64(roll).beF64(yaw).beF64(40.0).beF64(41.0).beF64(25.0).beF64(26.0);
    b.beF64(2.0).beF64(2.0).be32(quint32(columns)).be32(quint32(rows));
    b.be32(quint32(points));
    for (int i = 0; i < points; ++i)
        b.beF64(double(i)).beF64(-double(i));
    b.be32(quint32(directions));
    for (int i = 0; i < directions; ++i)
        b.beF64(0.0).beF64(1.0).beF64(0.0);
    for (int e = 0; e < 4; ++e)
        b.u8(0).be32(3).beF64(2.2).be32(0).be32(0);
    for (int i = 0; i < 4; ++i)
        b.beF64(1.0);
    b.u8(0);
    for (int i = 0; i < 6; ++i)
        b.beF64(i < 3 ? 1.0 : 2.2);
    for (int i = 0; i < 4; ++i)
        b.beF64(2.0);
    return b;
}

// int32 n, n x (uint16 type, QString); int32 m, m x 12 raw bytes.
inline QByteArray descriptionsAndStars(const QList<QPair<quint16, QString>>& descriptions, int stars)
{
    ByteBuilder b;
    b.be32(quint32(descriptions.size()));
    for (const auto& d : descriptions)
        b.be16(d.first).qstring(d.second);
    b.be32(quint32(stars));
    for (int i = 0; i < stars; ++i)
        b.leF32(10.0f * float(i + 1)).leF32(-5.0f).leF32(1.5f);
    return b;
}

// The initial package: a 3 x 3 channel, one description, the given stars and two base vector tiles.
inline QByteArray package(int stars = 2, const QByteArray& blob1 = QByteArray(), const QByteArray& blob2 = QByteArray())
{
    return ByteBuilder()
        .raw(channel(3, 3, 9, 9))
        .raw(descriptionsAndStars({{12, QStringLiteral("<object/>")}}, stars))
        .raw(vectorTile(0, blob1))
        .raw(vectorTile(0, blob2));
}

// Message kind 0 with the given keys of each layer.
inline QByteArray tilesMessage(const QList<QPair<quint8, QList<qint64>>>& layers)
{
    ByteBuilder b;
    b.be32(0).u8(quint8(layers.size()));
    for (const auto& layer : layers) {
        b.u8(layer.first).be16(quint16(layer.second.size()));
        for (qint64 k : layer.second)
            b.raw(tile(k, QByteArray("relief"), QByteArray("img"), QByteArray("objects")));
    }
    return b;
}
inline QByteArray tilesMessage(quint8 layer, const QList<qint64>& keys)
{
    return tilesMessage({qMakePair(layer, keys)});
}

// Message kind 2: a model, present with an empty record or absent.
inline QByteArray modelMessage(quint16 type, qint32 subtype, bool present)
{
    ByteBuilder b;
    b.be32(2).be16(type).be32(quint32(subtype)).u8(present ? 1 : 0);
    if (present)
        b.be32(1).be16(3).qbytes(QByteArray("mesh")).be32(0).be32(0).be32(0).be32(0).be32(0);
    return b;
}
} // namespace hostbytes

class ControllerPeer
{
public:
    static constexpr int kWaitMs = 10000;

    ControllerPeer()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        run([this] {
            m_server.reset(new QTcpServer);
            m_server->listen(QHostAddress::LocalHost, 0);
            m_port = m_server->serverPort();
            QObject::connect(m_server.get(), &QTcpServer::newConnection, [this] {
                while (QTcpSocket* s = m_server->nextPendingConnection()) {
                    if (m_socket)
                        m_socket->deleteLater();
                    m_socket = s;
                    QMutexLocker lock(&m_mutex);
                    ++m_connections;
                    m_received.clear();
                    m_pendingFrames.clear();
                    m_startSkipped = false;
                    m_startBytes = 0;
                    m_greeted = false;
                    m_open = true;
                    // Like a real host, the package goes out once the start request (6 bytes) is in.
                    QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
                        QByteArray bytes = s->readAll();
                        bool greet = false;
                        {
                            QMutexLocker l(&m_mutex);
                            m_received.append(bytes);
                            m_startBytes += bytes.size();
                            greet = !m_greeted && m_startBytes >= 6 && s == m_socket;
                            m_greeted = m_greeted || greet;
                        }
                        if (greet && !m_greeting.isEmpty()) {
                            s->write(m_greeting);
                            s->flush();
                            if (m_closeAfterGreeting)
                                s->disconnectFromHost();
                        }
                        if (m_serving)
                            serve(s, bytes);
                    });
                    QObject::connect(s, &QTcpSocket::disconnected, [this, s] {
                        QMutexLocker l(&m_mutex);
                        if (s == m_socket)
                            m_open = false;
                    });
                }
            });
        });
    }
    ~ControllerPeer()
    {
        run([this] {
            delete m_socket;
            m_socket = nullptr;
            m_server.reset();
        });
        m_thread.quit();
        m_thread.wait();
    }

    quint16 port() const { return m_port; }

    // Bytes written on every new connection as soon as the view's start request is in (the package, say).
    // With closeAfter the host closes the connection right after it.
    void setGreeting(const QByteArray& bytes, bool closeAfter = false)
    {
        run([this, bytes, closeAfter] {
            m_greeting = bytes;
            m_closeAfterGreeting = closeAfter;
        });
    }

    // Serving: tile requests are answered with the requested tiles (relief "relief", raster 0 "img", objects in
    // the vector record), model requests with the model (an empty record with one mesh "mesh") unless its type is
    // among absentModelTypes, then as absent.
    void serve(const QList<quint16>& absentModelTypes = {})
    {
        run([this, absentModelTypes] {
            m_serving = true;
            m_absentModelTypes = absentModelTypes;
        });
    }

    // Stops listening (connections are refused from then on).
    void stopListening()
    {
        run([this] { m_server->close(); });
    }

    // Writes bytes to the current connection.
    void write(const QByteArray& bytes)
    {
        run([this, bytes] {
            if (m_socket) {
                m_socket->write(bytes);
                m_socket->flush();
            }
        });
    }
    void close()
    {
        run([this] {
            if (m_socket)
                m_socket->disconnectFromHost();
        });
    }

    int connections() const
    {
        QMutexLocker l(&m_mutex);
        return m_connections;
    }
    bool open() const
    {
        QMutexLocker l(&m_mutex);
        return m_open;
    }
    QByteArray received() const
    {
        QMutexLocker l(&m_mutex);
        return m_received;
    }
    void clearReceived()
    {
        QMutexLocker l(&m_mutex);
        m_received.clear();
    }

    // Waits (processing the caller's events) until the condition holds or the time-out passes.
    static bool waitFor(const std::function<bool()>& condition, int ms = kWaitMs)
    {
        QElapsedTimer t;
        t.start();
        while (!condition()) {
            if (t.elapsed() > ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
        return true;
    }
    bool waitForConnections(int n, int ms = kWaitMs)
    {
        return waitFor([&] { return connections() >= n; }, ms);
    }
    bool waitForBytes(int n, int ms = kWaitMs)
    {
        return waitFor([&] { return received().size() >= n; }, ms);
    }

private:
    // Peer thread: answers the complete request frames that follow the start request.
    void serve(QTcpSocket* s, const QByteArray& bytes)
    {
        m_pendingFrames.append(bytes);
        if (m_pendingFrames.size() >= 6 && !m_startSkipped) {
            m_pendingFrames.remove(0, 6);
            m_startSkipped = true;
        }
        while (m_startSkipped && m_pendingFrames.size() >= 4) {
            const quint32 length =
                qFromLittleEndian<quint32>(reinterpret_cast<const uchar*>(m_pendingFrames.constData()));
            if (quint32(m_pendingFrames.size() - 4) < length)
                break;
            QDataStream in(m_pendingFrames.mid(4, int(length)));
            in.setVersion(QDataStream::Qt_5_12);
            m_pendingFrames.remove(0, int(4 + length));
            qint32 kind = -1;
            in >> kind;
            if (kind == 0) {
                qint32 layerCount = 0;
                in >> layerCount;
                QList<QPair<quint8, QList<qint64>>> layers;
                for (qint32 l = 0; l < layerCount && in.status() == QDataStream::Ok; ++l) {
                    quint8 id = 0;
                    qint32 n = 0;
                    in >> id >> n;
                    QList<qint64> keys;
                    for (qint32 k = 0; k < n && in.status() == QDataStream::Ok; ++k) {
                        qint64 key = 0;
                        in >> key;
                        keys.append(key);
                    }
                    layers.append(qMakePair(id, keys));
                }
                s->write(hostbytes::frame(hostbytes::tilesMessage(layers)));
            } else if (kind == 2) {
                quint16 type = 0;
                qint32 subtype = 0;
                in >> type >> subtype;
                s->write(hostbytes::frame(hostbytes::modelMessage(type, subtype, !m_absentModelTypes.contains(type))));
            }
            s->flush();
        }
    }

    void run(const std::function<void()>& f) { QMetaObject::invokeMethod(&m_context, f, Qt::BlockingQueuedConnection); }

    QThread m_thread;
    QObject m_context;
    std::unique_ptr<QTcpServer> m_server;
    QTcpSocket* m_socket = nullptr;
    QByteArray m_greeting;
    bool m_serving = false;
    QList<quint16> m_absentModelTypes;
    QByteArray m_pendingFrames;
    bool m_startSkipped = false;
    bool m_closeAfterGreeting = false;
    quint16 m_port = 0;
    mutable QMutex m_mutex;
    int m_connections = 0;
    bool m_open = false;
    QByteArray m_received;
    qint64 m_startBytes = 0; // bytes of the current connection
    bool m_greeted = false;
};
