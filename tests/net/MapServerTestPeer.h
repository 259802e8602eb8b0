// Test helpers for the map-server protocol: a blocking peer server on 127.0.0.1 (port 0) that the test thread
// drives step by step, and a byte builder that lays out big- and little-endian fields by hand, so that wire
// formats are checked against layouts written independently of the codecs under test.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>

#include <cstring>
#include <memory>

// Appends fields in the byte order the layout names.
class ByteBuilder
{
public:
    ByteBuilder& u8(quint8 v)
    {
        m_bytes.append(char(v));
        return *this;
    }
    ByteBuilder& be16(quint16 v) { return be(v); }
    ByteBuilder& be32(quint32 v) { return be(v); }
    ByteBuilder& be64(quint64 v) { return be(v); }
    ByteBuilder& beF32(float f)
    {
        quint32 b;
        std::memcpy(&b, &f, 4);
        return be32(b);
    }
    ByteBuilder& beF64(double d)
    {
        quint64 b;
        std::memcpy(&b, &d, 8);
        return be64(b);
    }
    ByteBuilder& le16(quint16 v) { return le(v); }
    ByteBuilder& le32(quint32 v) { return le(v); }
    ByteBuilder& le64(quint64 v) { return le(v); }
    ByteBuilder& leF32(float f)
    {
        quint32 b;
        std::memcpy(&b, &f, 4);
        return le32(b);
    }
    ByteBuilder& leF64(double d)
    {
        quint64 b;
        std::memcpy(&b, &d, 8);
        return le64(b);
    }
    ByteBuilder& raw(const QByteArray& b)
    {
        m_bytes.append(b);
        return *this;
    }
    // Qt's byte array form: big-endian int32 length, then the bytes.
    ByteBuilder& qbytes(const QByteArray& b)
    {
        be32(quint32(b.size()));
        return raw(b);
    }
    // Qt's string form: big-endian int32 byte length, then UTF-16 big-endian.
    ByteBuilder& qstring(const QString& s)
    {
        be32(quint32(s.size() * 2));
        for (QChar c : s)
            be16(c.unicode());
        return *this;
    }
    // Qt's colour form (RGB colour model): int8 model 1, then alpha, red, green, blue, padding as 16-bit values.
    ByteBuilder& qcolorRgb(quint8 r, quint8 g, quint8 b, quint8 a = 255)
    {
        u8(1);
        be16(quint16(a * 0x101)).be16(quint16(r * 0x101)).be16(quint16(g * 0x101)).be16(quint16(b * 0x101));
        return be16(0);
    }
    // The 28-byte map-server header, little-endian.
    ByteBuilder& header(qint32 w0, qint32 w1, qint64 length, qint32 count, quint16 mode, quint16 status, qint32 tag)
    {
        return le32(quint32(w0))
            .le32(quint32(w1))
            .le64(quint64(length))
            .le32(quint32(count))
            .le16(mode)
            .le16(status)
            .le32(quint32(tag));
    }
    const QByteArray& bytes() const { return m_bytes; }
    operator QByteArray() const { return m_bytes; }

private:
    template <typename T>
    ByteBuilder& be(T v)
    {
        uchar b[sizeof(T)];
        qToBigEndian<T>(v, b);
        m_bytes.append(reinterpret_cast<char*>(b), sizeof(T));
        return *this;
    }
    template <typename T>
    ByteBuilder& le(T v)
    {
        uchar b[sizeof(T)];
        qToLittleEndian<T>(v, b);
        m_bytes.append(reinterpret_cast<char*>(b), sizeof(T));
        return *this;
    }
    QByteArray m_bytes;
};

inline QByteArray answerHeader(qint64 length, qint32 count, quint16 status = 0)
{
    return ByteBuilder().header(0, 0, length, count, 0, status, 0);
}

inline QByteArray le32Bytes(qint32 v)
{
    return ByteBuilder().le32(quint32(v));
}

// A map server played by the test thread with blocking calls; every wait has a time-out.
class TestPeer
{
public:
    static constexpr int kWaitMs = 5000;

    TestPeer() { m_server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return m_server.serverPort(); }

    bool accept(int ms = kWaitMs)
    {
        if (!m_server.hasPendingConnections() && !m_server.waitForNewConnection(ms))
            return false;
        m_peer.reset(m_server.nextPendingConnection());
        m_peer->setParent(nullptr);
        return m_peer != nullptr;
    }
    QTcpSocket& socket() { return *m_peer; }
    bool connected() const { return m_peer && m_peer->state() == QAbstractSocket::ConnectedState; }

    // Exactly n bytes, or fewer when the time-out or a disconnect comes first.
    QByteArray read(qint64 n, int ms = kWaitMs)
    {
        QByteArray out;
        QElapsedTimer clock;
        clock.start();
        while (out.size() < n && clock.elapsed() < ms) {
            if (m_peer->bytesAvailable() == 0
                && !m_peer->waitForReadyRead(int(qMax<qint64>(1, ms - clock.elapsed())))) {
                if (m_peer->state() != QAbstractSocket::ConnectedState && m_peer->bytesAvailable() == 0)
                    break;
                continue;
            }
            out.append(m_peer->read(n - out.size()));
        }
        return out;
    }
    // True when nothing more arrives within ms.
    bool quiet(int ms) { return m_peer->bytesAvailable() == 0 && !m_peer->waitForReadyRead(ms); }

    void write(const QByteArray& bytes)
    {
        m_peer->write(bytes);
        while (m_peer->bytesToWrite() > 0 && m_peer->waitForBytesWritten(kWaitMs)) {
        }
    }
    // Writes a chunk (its head given) and reads back its 4-byte echo.
    QByteArray writeChunk(const QByteArray& head, const QByteArray& payload)
    {
        write(head + payload);
        return read(4);
    }
    // Waits until the client has closed the connection.
    bool waitDisconnected(int ms = kWaitMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_peer->state() == QAbstractSocket::ConnectedState && clock.elapsed() < ms) {
            m_peer->readAll();
            m_peer->waitForReadyRead(20);
        }
        return m_peer->state() != QAbstractSocket::ConnectedState;
    }
    void drop()
    {
        if (m_peer)
            m_peer->abort();
    }

private:
    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_peer;
};
