#pragma once

#include "net/CDropCounter.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The 3D view's UDP command port, read on a thread of its own that does nothing but read: whatever the UDP
// receiver's decoding, the controller or the scene are busy with, datagrams leave the socket as fast as a host can
// send them, so that the system drops none of a flood's (a quit among them) for a full socket. Every datagram is
// looked at for command 0 as it is read: one that holds it arms the program's quit deadline at once. The datagrams
// then wait here, in arrival order, for the receiver to take them; beyond kMaxWaitingBytes waiting further ones are
// dropped (counted in the log), except that a dropped datagram that held command 0 leaves a lone command 0 in its
// place, so that the quit still reaches the controller.
class CCommandPortReader
{
public:
    // Datagrams waiting at once, in bytes, beyond which further ones are dropped.
    static constexpr qint64 kMaxWaitingBytes = qint64(8) << 20;
    // What the socket is asked to buffer (the system may grant less).
    static constexpr int kReceiveBufferBytes = 4 << 20;

    // arrived is called on the reading thread when datagrams wait and none were announced since the last take().
    explicit CCommandPortReader(std::function<void()> arrived);
    // Stops reading (at once) and closes the socket.
    ~CCommandPortReader();
    CCommandPortReader(const CCommandPortReader&) = delete;
    CCommandPortReader& operator=(const CCommandPortReader&) = delete;

    // Binds to any IPv4 address and the port (0: a free one) and starts reading; false with *error when the port
    // cannot be bound. Binds once.
    bool bind(quint16 port, QString* error);
    quint16 localPort() const { return m_port; }

    // Takes the datagrams waiting, in arrival order: the first, then more while they stay within maxBytes together.
    // *more tells whether others still wait; they are not announced again, so the caller takes them later.
    QList<QByteArray> take(qint64 maxBytes, bool* more);
    // Sends one datagram from the command port (from any thread); false when it could not be sent.
    bool send(const QByteArray& datagram, quint32 ipv4, quint16 port);

    qint64 droppedDatagrams() const { return m_dropped.load(); }

private:
    void run();
    void admit(const char* bytes, int size);

    std::function<void()> m_arrived;
    int m_socket = -1;
    int m_stopEvent = -1; // an eventfd that wakes the reading thread when it is to stop
    quint16 m_port = 0;
    std::thread m_thread;

    std::mutex m_mutex; // guards what follows
    std::deque<QByteArray> m_waiting;
    qint64 m_waitingBytes = 0;
    bool m_announced = false;

    std::atomic<qint64> m_dropped{0};
    CDropCounter m_droppedLog{"UDP command port: dropped datagrams (the receiver is behind)"}; // the reading thread's
};
