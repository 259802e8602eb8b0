#pragma once

#include "net/CDropCounter.h"
#include "net/VisualTypes.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

class CManagedCamera;
class CModelKeySet;
class CCommandBlockReader;
class CCommandPortReader;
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
// The port is read on a thread of its own (CCommandPortReader), which looks at every datagram for command 0 as it
// comes; the receiver decodes what it read on the receiver's thread, in batches of what waited together.
//
// What is passed on and not yet taken is bounded, counted in weighted bytes (a command's bytes and kCommandWeight
// for the call it becomes): the blocks the controller has not decoded yet, and the controller's signals the scene
// has not taken yet (setSceneBacklog). Beyond kBacklogObjectsBytes waiting for the controller object updates are
// not passed on (the next update of an object supersedes them); beyond kBacklogAllBytes waiting in all only the
// quit command and the queries are, and the queries only until a reserve of kBacklogQueryBytes more is used up (the
// ready query, which the controller answers itself, counts only what waits for the controller); the quit command
// always is. Each drop is counted in the log.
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

    ~CControlUDP() override;

    // Thread-safe, for the receiver of extraProcess: the oldest block passed on has been decoded.
    void forwardedBlockDone();
    // Weighted bytes passed on and not yet decoded.
    qint64 forwardedBacklog() const { return m_backlog.load(); }
    // The weighted bytes of signals that the controller made of passed-on commands and the scene has not taken yet
    // (the controller's count; read here from the receiver's thread).
    void setSceneBacklog(std::shared_ptr<const std::atomic<qint64>> backlog) { m_sceneBacklog = std::move(backlog); }
    qint64 sceneBacklog() const { return m_sceneBacklog ? m_sceneBacklog->load() : 0; }

    // The command port (0 until it is bound).
    quint16 localPort() const;
    // Datagrams the port's reader dropped because too many waited for this receiver.
    qint64 droppedDatagrams() const;

    // Most bytes decoded as one batch.
    static constexpr int kMaxBatchBytes = 8 * 1024 * 1024;
    // What one command passed on weighs beyond its bytes: the queued call and the copies it becomes.
    static constexpr qint64 kCommandWeight = 256;
    static constexpr qint64 kBacklogObjectsBytes = 1024 * 1024;
    static constexpr qint64 kBacklogAllBytes = 16 * 1024 * 1024;
    static constexpr qint64 kBacklogQueryBytes = 4 * 1024 * 1024;

signals:
    void extraProcess(QByteArray block); // 0

public slots:
    void onBindPort(ushort port); // 1
    void onIncomingData();        // 2

private:
    // The commands being passed on from one batch.
    struct SForward
    {
        QByteArray bytes;
        int commands = 0;
        qint64 weight() const { return bytes.size() + kCommandWeight * commands; }
        void append(const char* command, int size)
        {
            bytes.append(command, size);
            ++commands;
        }
    };
    // Decodes one unit (a datagram, or a command joined across datagrams and the rest of the last one); a command
    // that runs past the unit's end is left in pending, from its code on.
    void decodeUnit(const QByteArray& unit, SForward& forward, QByteArray& pending, int& poses);
    void handleObjectUpdates(CCommandBlockReader& in, SForward& forward);
    void answerPose(quint16 port, quint32 address);
    bool mayForward(qint32 code, const SForward& forward);

    std::unique_ptr<CCommandPortReader> m_reader;
    SSharedCameraState* m_state = nullptr;
    CManagedCamera* m_camera = nullptr;
    CModelKeySet* m_deliveredModels = nullptr;
    // The last pose received: its motion words go back with the camera query's answer.
    SVisualCameraPose m_pose;
    std::atomic<qint64> m_backlog{0};
    std::mutex m_forwardedMutex;
    std::deque<qint64> m_forwardedWeights; // of the blocks passed on and not yet decoded, oldest first
    std::shared_ptr<const std::atomic<qint64>> m_sceneBacklog;
    CDropCounter m_droppedObjects{"UDP receiver: object table full; new objects dropped"};
    CDropCounter m_droppedUpdates{"UDP receiver: dropped object updates (the controller is behind)"};
    CDropCounter m_droppedCommands{"UDP receiver: dropped commands (the controller or the scene is far behind)"};
    CDropCounter m_droppedQueries{"UDP receiver: dropped queries (the controller or the scene is far behind)"};
    CDropCounter m_droppedCutShort{"UDP receiver: dropped a datagram that ends inside a command code"};
    CDropCounter m_droppedUnfinished{"UDP receiver: dropped unfinished commands before a datagram of whole commands"};
    CDropCounter m_droppedAtEnd{"UDP receiver: dropped commands cut short at the end of a batch"};
};
