#pragma once

#include "net/VisualTypes.h"

#include <QByteArray>
#include <QObject>

class CManagedCamera;
class CModelKeySet;
class CCommandBlockReader;
class QUdpSocket;
struct SSharedCameraState;

// Receives the 3D command stream as UDP datagrams on a thread of its own. Camera poses and the states of
// objects whose models are already delivered go straight into the shared camera state; the camera query 1103
// is answered here; every other command is passed on unchanged to the controller (extraProcess).
class CControlUDP : public QObject
{
    Q_OBJECT

public:
    // The socket is created here as a child; the pointed-to objects are the controller's and are not owned.
    CControlUDP(SSharedCameraState* state, CManagedCamera* camera, CModelKeySet* deliveredModels,
                QObject* parent = nullptr);

    // Decodes one batch of joined datagrams.
    void processDatagrams(const QByteArray& batch);

    QUdpSocket* socket() const { return m_socket; }

    // Most bytes joined into one batch at one readyRead.
    static constexpr int kMaxBatchBytes = 8 * 1024 * 1024;

signals:
    void extraProcess(QByteArray block); // 0

public slots:
    void onBindPort(ushort port); // 1
    void onIncomingData();        // 2

private:
    void handleObjectUpdates(CCommandBlockReader& in, qint32 n, QByteArray& forward);
    void answerPose(quint16 port, quint32 address);

    QUdpSocket* m_socket = nullptr;
    SSharedCameraState* m_state = nullptr;
    CManagedCamera* m_camera = nullptr;
    CModelKeySet* m_deliveredModels = nullptr;
    // The last pose received: the pose query answers with it, its position and angles taken from the camera.
    SVisualCameraPose m_pose;
    qint64 m_droppedObjects = 0;
};
