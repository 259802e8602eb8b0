#pragma once

#include "net/VisualTypes.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <atomic>

class CManagedCamera;
class CModelKeySet;
class CCommandBlockReader;
class QUdpSocket;
struct SSharedCameraState;

// Receives the 3D command stream as UDP datagrams on a thread of its own. Camera poses and the states of
// objects whose models are already delivered go straight into the shared camera state; the camera query 1103
// is answered here; every other command is passed on unchanged to the controller (extraProcess).
//
// Each datagram is decoded from its own start: a datagram whose last command runs past its end is joined with
// the next datagram read at the same time only when its command code is whole and the next datagram reads as the
// rest of the command (see the .cpp), so a malformed datagram never shifts how the next well-formed one is read and
// no command (a quit least of all) is ever made of bytes of two datagrams.
//
// What is passed on and not yet decoded by the controller is bounded: beyond kBacklogObjectsBytes object updates
// are not passed on (the next update of an object supersedes them), beyond kBacklogAllBytes only the quit command
// and the queries are; each drop is counted in the log.
class CControlUDP : public QObject
{
    Q_OBJECT

public:
    // The socket is created here as a child; the pointed-to objects are the controller's and are not owned.
    CControlUDP(SSharedCameraState* state, CManagedCamera* camera, CModelKeySet* deliveredModels,
                QObject* parent = nullptr);

    // Decodes the datagrams read at one readyRead, in arrival order.
    void processDatagrams(const QList<QByteArray>& datagrams);
    // Decodes one datagram.
    void processDatagrams(const QByteArray& datagram) { processDatagrams(QList<QByteArray>{datagram}); }

    // Thread-safe, for the receiver of extraProcess: a passed-on block of this many bytes has been decoded.
    void forwardedBlockDone(int bytes) { m_backlog.fetch_sub(bytes); }
    qint64 forwardedBacklog() const { return m_backlog.load(); }

    QUdpSocket* socket() const { return m_socket; }

    // Most bytes read at one readyRead.
    static constexpr int kMaxBatchBytes = 8 * 1024 * 1024;
    static constexpr qint64 kBacklogObjectsBytes = 1024 * 1024;
    static constexpr qint64 kBacklogAllBytes = 16 * 1024 * 1024;

signals:
    void extraProcess(QByteArray block); // 0

public slots:
    void onBindPort(ushort port); // 1
    void onIncomingData();        // 2

private:
    // Decodes one unit (a datagram, or a command joined across datagrams and the rest of the last one); a command
    // that runs past the unit's end is left in pending, from its code on.
    void decodeUnit(const QByteArray& unit, QByteArray& forward, QByteArray& pending, int& poses);
    void handleObjectUpdates(CCommandBlockReader& in, QByteArray& forward);
    void answerPose(quint16 port, quint32 address);
    bool mayForward(qint32 code, const QByteArray& forward);
    void noteDropped(qint64& counter, const char* what);

    QUdpSocket* m_socket = nullptr;
    SSharedCameraState* m_state = nullptr;
    CManagedCamera* m_camera = nullptr;
    CModelKeySet* m_deliveredModels = nullptr;
    // The last pose received: its motion words go back with the camera query's answer.
    SVisualCameraPose m_pose;
    std::atomic<qint64> m_backlog{0};
    qint64 m_droppedObjects = 0;
    qint64 m_droppedUpdates = 0;
    qint64 m_droppedCommands = 0;
    qint64 m_droppedDatagrams = 0;
};
