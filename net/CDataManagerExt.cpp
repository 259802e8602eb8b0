#include "net/CDataManagerExt.h"

#include "net/MapServerModes.h"
#include "net/MapServerSocket.h"
#include "net/SMapServerHeader.h"
#include "net/StreamReading.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>

CDataManagerExt::CDataManagerExt(QString host, quint16 port, qint64 clientKey, int clientTag)
    : m_host(std::move(host)), m_port(port), m_clientTag(clientTag)
{
    Q_UNUSED(clientKey);
    // Word 1 keeps the process identifier in its bits 18-31 as servers expect; the identifier's remaining bits
    // are random per worker.
    const quint32 pid = quint32(QCoreApplication::applicationPid());
    const quint64 opaque = QRandomGenerator::system()->generate64();
    m_clientWord0 = qint32(quint32(opaque));
    m_clientWord1 = qint32((pid << 18) | quint32((opaque >> 32) & 0x3FFFFu));
}

CDataManagerExt::~CDataManagerExt()
{
    delete m_socket;
}

void CDataManagerExt::ensureSocket()
{
    if (!m_socket)
        m_socket = new QTcpSocket();
}

void CDataManagerExt::fail(uchar mode, const QByteArray& body, bool disconnect)
{
    if (disconnect && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->disconnectFromHost();
    if (disconnect && m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    if (m_stopped.load())
        return;
    if (m_lastFailure.isValid() && m_lastFailure.elapsed() < m_failurePacingMs)
        QThread::msleep(static_cast<unsigned long>(m_failurePacingMs - m_lastFailure.elapsed()));
    m_lastFailure.start();
    emit failed(mode, body);
}

SMapServerHeader CDataManagerExt::requestHeader(uchar mode, int bodyLength) const
{
    SMapServerHeader header;
    header.clientWord0 = m_clientWord0;
    header.clientWord1 = m_clientWord1;
    header.bodyLength = bodyLength;
    header.bufferCount = 1;
    header.mode = mode;
    header.status = 0;
    header.clientTag = m_clientTag;
    return header;
}

void CDataManagerExt::sendStopRequest()
{
    if (m_socket->bytesToWrite() > 0)
        return; // an earlier request is still half-way out: the framing would break
    m_socket->write(requestHeader(mapserver::kStop, 0).toBytes());
    m_socket->flush();
    m_socket->waitForBytesWritten(kMapServerStopSliceMs);
}

void CDataManagerExt::checkHost()
{
    ensureSocket();
    bool connected = m_socket->state() == QAbstractSocket::ConnectedState;
    if (!connected)
        connected = connectSocket(*m_socket, m_host, m_port, kConnectTimeoutMs);
    QByteArray buffer;
    QDataStream stream(&buffer, QIODevice::WriteOnly);
    mapstream::prepare(stream);
    stream << connected;
    emit updated(mapserver::kHostCheck, buffer);
}

void CDataManagerExt::execRequest(uchar mode, QByteArray buffer)
{
    if (m_stopped.load()) {
        // Once stopped only the stop request goes out, and only on a connection that is still open; no answer is
        // awaited.
        if (mode == mapserver::kStop && m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
            sendStopRequest();
        return;
    }
    ensureSocket();
    QTcpSocket& socket = *m_socket;
    // Bytes that arrived between two exchanges answer no request: the framing is lost, start afresh.
    if (socket.state() == QAbstractSocket::ConnectedState && bytesWaiting(socket))
        socket.abort();
    if (socket.state() != QAbstractSocket::ConnectedState) {
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.abort();
        if (!connectSocket(socket, m_host, m_port, kConnectTimeoutMs)) {
            socket.abort();
            fail(mode, buffer, false);
            return;
        }
    }

    const SMapServerHeader header = requestHeader(mode, buffer.size());
    if (buffer.size() <= kMapServerChunkBytes) {
        // Header and a short body leave in one write.
        if (!writeAll(socket, header.toBytes() + buffer, kMapServerPieceTimeoutMs, &m_stopped)) {
            fail(mode, buffer, true);
            return;
        }
    } else if (!writeAll(socket, header.toBytes(), kMapServerPieceTimeoutMs, &m_stopped)) {
        fail(mode, buffer, true);
        return;
    } else {
        // A missing or wrong echo ends the sending; the answer is still awaited, the server decides.
        writeChunkedBody(socket, buffer, &m_stopped);
    }

    // Whatever happens to this exchange, the kept answer memory is given up unless it is reused below.
    QByteArray spare;
    spare.swap(m_spare);
    QByteArray head(SMapServerHeader::kBytes, Qt::Uninitialized);
    if (readExactly(socket, head.data(), head.size(), kAnswerTimeoutMs, &m_stopped) != SocketWait::Ready) {
        fail(mode, buffer, true);
        return;
    }
    SMapServerHeader answer;
    answer.fromBytes(head);

    if (answer.status == SMapServerHeader::kStatusQuit) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
        return;
    }
    if (answer.status != 0 || answer.bodyLength < 0 || answer.bodyLength > m_maxAnswerBytes
        || (answer.bufferCount == 0 && answer.bodyLength != 0)) {
        fail(mode, buffer, true);
        return;
    }
    if (answer.bodyLength == 0) {
        // An answer without body, whatever its buffer count, completes the request with an empty buffer.
        emit updated(mode, QByteArray());
        emit requestDone(mode);
        return;
    }
    if (answer.bufferCount == 1) {
        // A large answer goes into the memory of the previous one when its receivers have let go of it: its pages
        // are touched already, which a fresh allocation's are not.
        QByteArray body;
        body.swap(spare);
        if (readBlock(socket, answer.bodyLength, body, &m_stopped) != SocketWait::Ready) {
            fail(mode, buffer, true);
            return;
        }
        emit updated(mode, body);
        if (body.size() >= kSpareMinBytes && body.size() <= kSpareMaxBytes)
            m_spare = body;
        emit requestDone(mode);
        return;
    }
    QList<QByteArray> buffers;
    if (readBlockList(socket, answer.bodyLength, buffers, &m_stopped) != SocketWait::Ready) {
        fail(mode, buffer, true);
        return;
    }
    for (const QByteArray& item : buffers)
        emit updated(mode, item);
    emit requestDone(mode);
}
