// The client end of one map server: lives on a thread of its own and serves one request at a time over a TCP
// connection, turning every answer into updated() or failed().
//
// A request is a mode byte and an opaque body. The exchange: a 28-byte header (SMapServerHeader), the body (in
// echoed chunks when longer than 65536 bytes), then the answer header and the answer: no body, one buffer, or a
// list of indexed buffers. Every wait blocks this worker's thread only and has a time-out.
#pragma once

#include "net/MapServerSocket.h"
#include "net/SMapServerHeader.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>

class QTcpSocket;

class CDataManagerExt : public QObject
{
    Q_OBJECT
public:
    // clientKey is the owner's identity. It is not put on the wire: the header carries an opaque identifier
    // drawn at random for this worker, so that requests do not reveal the owner's memory address.
    CDataManagerExt(QString host, quint16 port, qint64 clientKey, int clientTag);
    ~CDataManagerExt() override;

    // Time-outs of the exchange, in milliseconds.
    static constexpr int kConnectTimeoutMs = 1000;
    static constexpr int kAnswerTimeoutMs = 3600000;
    // Failures reported less than this apart are paced to this interval: owners send a failed request again at
    // once, and an unreachable or refusing server must not turn that into a busy loop.
    static constexpr int kFailurePacingMs = 1000;
    // Largest answer accepted (all buffers together); a larger announced length is a failed request.
    static constexpr qint64 kDefaultMaxAnswerBytes = qint64(1) << 30;

    // Longest a stopped worker keeps waiting on its socket.
    static constexpr int kStopLatencyMs = kMapServerStopSliceMs;

    // Thread-safe, for the owner at shutdown: every wait of the exchange in progress (connection, answer header,
    // body pieces, echoes) ends within kStopLatencyMs, and it and every later request end without a failed()
    // report, so the worker's thread can be stopped in bounded time even when a server stays silent or sends
    // slowly. A stop request (mode 1) queued after stop() is still sent on a connection that is open, without
    // waiting for an answer.
    void stop() { m_stopped.store(true); }
    bool isStopped() const { return m_stopped.load(); }

    void setMaxAnswerBytes(qint64 bytes) { m_maxAnswerBytes = bytes; }
    void setFailurePacingMs(int ms) { m_failurePacingMs = ms; }

    // The two client words and the tag that every request header carries.
    qint32 clientWord0() const { return m_clientWord0; }
    qint32 clientWord1() const { return m_clientWord1; }
    qint32 clientTag() const { return m_clientTag; }

signals:
    // One answer buffer for a request of this mode (once per buffer of a list answer, in order).
    void updated(uchar mode, QByteArray buffer);
    // The request of this mode failed; buffer is the request body that was sent.
    void failed(uchar mode, QByteArray buffer);
    // The request of this mode has been answered: every buffer of its answer has been emitted with updated(). Lets
    // an owner tell the buffers of one answer from those of the next request of the same mode.
    void requestDone(uchar mode);

public slots:
    // Makes sure the connection is open and reports it as updated(2, one byte 1 or 0).
    void checkHost();
    // One complete exchange with the server.
    void execRequest(uchar mode, QByteArray buffer);

private:
    void ensureSocket();
    void fail(uchar mode, const QByteArray& body, bool disconnect);
    SMapServerHeader requestHeader(uchar mode, int bodyLength) const;
    void sendStopRequest();

    QString m_host;
    quint16 m_port = 0;
    qint32 m_clientWord0 = 0;
    qint32 m_clientWord1 = 0;
    qint32 m_clientTag = 0;
    qint64 m_maxAnswerBytes = kDefaultMaxAnswerBytes;
    int m_failurePacingMs = kFailurePacingMs;
    QElapsedTimer m_lastFailure;
    QTcpSocket* m_socket = nullptr;
    std::atomic<bool> m_stopped{false};
    // The last large single-buffer answer, shared with its receivers: once they have let go of it the next large
    // answer is read into its memory.
    QByteArray m_spare;
    static constexpr int kSpareMinBytes = 1 << 20;
    static constexpr int kSpareMaxBytes = 1 << 27;
};
