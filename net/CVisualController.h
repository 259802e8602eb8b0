#pragma once

#include "net/CDropCounter.h"
#include "net/CModelKeySet.h"
#include "net/SWarpChannel.h"
#include "net/VisualAnswerTypes.h"
#include "net/VisualTypes.h"

#include "geo/CLookAtCamera.h"
#include "geo/CManagedCamera.h"
#include "geo/Vector3D.h"

#include <QByteArray>
#include <QColor>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

#include <array>
#include <atomic>
#include <memory>

class CCommandBlockReader;
class CControllerLink;
class CControllerTileService;
class CControlUDP;
class CVisualCameraSteering;
class CDataManagerExt;
class CEarthMeteo;
class QThread;
class QTcpSocket;
class QTimer;
class QUdpSocket;
struct SSharedCameraState;

// The 3D view's link to the outside world. Lives on a thread of its own: decodes the command stream from the
// host program and from the UDP receiver into typed signals for the scene, writes the camera and the object
// table of the shared camera state under its lock, answers queries by UDP, starts the map-server workers once
// the scene is ready to work, and records received camera commands. It owns the host-driven and the
// free/attached cameras; its CVisualCameraSteering turns the view's mouse and keyboard input into their moves.
//
// The signals and slots below are in meta-object order (signals 0-36, slots 37-68): peers connect by index.
class CVisualController : public QObject
{
    Q_OBJECT

public:
    CVisualController(const QSize& windowSize, SSharedCameraState* state, const QString& appDir, bool record,
                      QObject* parent = nullptr);
    ~CVisualController() override;

    // Settings the 3D view builder gives before the controller moves to its thread.
    void setInteractive(bool on);
    void setControllerMode(bool on) { m_controllerMode = on; }
    void setReliefServer(const QString& host, quint16 port)
    {
        m_reliefHost = host;
        m_reliefPort = port;
    }
    void setRasterServer(const QString& host, quint16 port)
    {
        m_rasterHost = host;
        m_rasterPort = port;
    }
    void setVectorServer(const QString& host, quint16 port)
    {
        m_vectorHost = host;
        m_vectorPort = port;
    }
    void setControllerHost(const QString& host, quint16 port)
    {
        m_controllerHost = host;
        m_controllerPort = port;
    }
    void setUdpCommandPort(quint16 port);
    // Binds the UDP command port (when one is set) at once, before the scene's start signal: the host's quit, its
    // queries and its poses are taken while the view still starts (1100 answers 0 then). Binds once; the start
    // signal binds it when this was not called.
    void openCommandPort();

    // Intervals of the periodic work (product defaults: recording 10000 ms, map-server keep-alive 60000 ms).
    void setRecordInterval(int ms);
    void setKeepAliveInterval(int ms);

    // Decodes one command block (see the command table in the .cpp).
    void processCommands(const QByteArray& block);

    // The object the typed signals go to (the scene; its thread takes them). What the signals of each block carry
    // (in weighted bytes, CControlUDP::kCommandWeight a signal beyond the command's bytes) counts as the scene's
    // backlog until that thread has taken them; the UDP receiver passes on no more while it is too large. Without
    // one nothing is counted.
    void setSceneReceiver(QObject* scene) { m_sceneReceiver = scene; }
    qint64 sceneBacklog() const { return m_sceneBacklog->load(); }

    // State for the harness and tests (read on the controller's thread).
    bool controllerMode() const { return m_controllerMode; }
    bool sceneReady() const { return m_sceneReady; }
    bool sceneWasReady() const { return m_sceneWasReady; }
    quint16 answerPort() const { return m_answerPort; }
    quint32 answerAddress() const { return m_answerAddress; }
    const SVisualMode& visualMode() const { return m_mode; }
    const SWarpChannel& channel() const { return m_channel; }
    CModelKeySet& deliveredModels() { return m_deliveredModels; }
    const QSet<SModelKey>& requestedModels() const { return m_requestedModels; }
    QSet<SModelKey>& outstandingModels() { return m_outstandingModels; }
    CManagedCamera& managedCamera() { return m_managedCamera; }
    CLookAtCamera& lookAtCamera() { return m_lookAtCamera; }
    CControlUDP* udpReceiver() const { return m_udp; }

    // Most model keys the stream may make the controller ask for; objects of further unknown models are
    // skipped (with a log line).
    static constexpr int kMaxRequestedModels = 4096;

signals:
    void bindPort(ushort port);                                             // 0
    void execRequestRelief(uchar mode, QByteArray body);                    // 1
    void execRequestRaster(uchar mode, QByteArray body);                    // 2
    void execRequestVector(uchar mode, QByteArray body);                    // 3
    void screenSettingsChanged(SVisualScreen screen);                       // 4
    void warpChanged(SWarpChannel channel);                                 // 5
    void timeChanged(SVisualTime time);                                     // 6
    void atmosphereChanged(SVisualAtmosphere atmosphere);                   // 7
    void windChanged(QList<SVisualWind> winds);                             // 8
    void cloudChanged(QList<SVisualCloud> clouds);                          // 9
    void fogChanged(QList<SVisualFog> fogs);                                // 10
    void explosionChanged(SVisualExplosion explosion);                      // 11
    void fireChanged(SVisualFire fire);                                     // 12
    void objectAnimationChanged(SVisualObjectHead head, QByteArray packet); // 13
    void objectTrackChanged(qulonglong id, QVector<SVisualObjectTrackPoint> points,
                            SVisualObjectTrackSettings settings);                                            // 14
    void objectModeChanged(qulonglong id, SVisualObjectTrackSettings settings);                              // 15
    void objectLabelChanged(qulonglong id, QStringList texts, SVisualObjectLabelSettings settings);          // 16
    void objectSymbolGraphicsChanged(qulonglong id, SVisualObjectSymbolGraphicsSettings settings);           // 17
    void objectVideoFrameChanged(qulonglong id, SVisualObjectVideoFrameSettings settings, QByteArray frame); // 18
    void eventLabelChanged(SVisualPoint point, QStringList texts, QColor colour);                            // 19
    void visualModeChanged(SVisualMode mode);                                                                // 20
    void globalVisualSettingsChanged(GlobalVisualSettings settings);                                         // 21
    void symbolLineChanged(QList<SSymbolFigure> figures);                                                    // 22
    void symbolAreaChanged(QList<SSymbolFigure> figures);                                                    // 23
    void symbolVolumeChanged(QList<SSymbolFigure> figures);                                                  // 24
    void cleanChanged(SVisualClean clean);                                                                   // 25
    void objectXmlChanged(ushort type, QString xml);                                                         // 26
    void terrainAltitudeRequested(SVisualTerrainAltitudeRequest request);                                    // 27
    void terrainIntersectionRequested(SVisualTerrainIntersectionRequest request);                            // 28
    void glStatisticsRequested();                                                                            // 29
    void tilesUpdated(TileAnswer answer);                                                                    // 30
    void hdrChanged(float value);                                                                            // 31
    void sendObjectData(Object3DAnswerData data);                                                            // 32
    void requestCanceled();                                                                                  // 33
    void addTime(qlonglong seconds);                                                                         // 34
    void astroChanged(QList<SStarData> stars);                                                               // 35
    void select(QPoint pos);                                                                                 // 36

private slots:
    void onStartWork();                                               // 37
    void onMapRequest(QByteArray block);                              // 38
    void onUdpIncomingData(QByteArray block);                         // 39
    void onTcpIncomingData();                                         // 40
    void onTcpDisconnect();                                           // 41
    void onTimerTickCheck();                                          // 42
    void onTimerTickPulse();                                          // 43
    void onTimerTickRecord();                                         // 44
    void onUpdateRelief(uchar mode, QByteArray buffer);               // 45
    void onFailRelief(uchar mode, QByteArray request);                // 46
    void onUpdateRaster(uchar mode, QByteArray buffer);               // 47
    void onFailRaster(uchar mode, QByteArray request);                // 48
    void onUpdateVector(uchar mode, QByteArray buffer);               // 49
    void onFailVector(uchar mode, QByteArray request);                // 50
    void onChangeMouseWheel(uint buttons, int delta);                 // 51
    void onChangeMousePress(uint buttons, QPoint pos);                // 52
    void onChangeMouseRelease(uint buttons, QPoint pos);              // 53
    void onChangeMouseMove(uint buttons, QPoint pos);                 // 54
    void onChangeMouseDoubleClick(uint buttons, QPoint pos);          // 55
    void onChangeKeyPress(int key);                                   // 56
    void onChangeKeyRelease(int key);                                 // 57
    void onWindowResized(int w, int h);                               // 58
    void onTileDataRequested(TileRequestData request);                // 59
    void onTerrainRequestAnswered(SVisualTerrainAnswer answer);       // 60
    void onReliefHeightUnderCameraChanged(float h);                   // 61
    void onStartIntroAnimation();                                     // 62
    void onScreenRayIntersectionRequestAnswered(Vector3D point);      // 63
    void onGPUStatisticsRequestAnswered(SGPUStatisticsAnswer answer); // 64
    void onObjectDamaged(qulonglong id);                              // 65
    void onHdrChanged(float value);                                   // 66
    void onReadyChanged(bool ready);                                  // 67
    void onLinkedObjectHeightChanged(qulonglong id);                  // 68

private:
    // Decoder steps: one command whose payload is complete, and its parts.
    void applyCommand(qint32 code, CCommandBlockReader& in);
    void countForScene(qint64 weight);
    void applyObjectUpdates(CCommandBlockReader& in, bool follow);
    void placeObject(const SVisualPlacedObject& record, bool onTerrain);
    QList<SSymbolFigure> readFigures(CCommandBlockReader& in, bool triangulate);
    void applyCameraPose(const SVisualCameraPose& pose);
    void followObject(quint64 id, SVisualObjectEntry& entry);
    void applyVisualMode(const SVisualMode& mode);
    void applyChannelOffsets(const SVisualChannelOffsets& offsets);
    bool checkModel(const SModelKey& key, bool* skip);
    void requestModel(const SModelKey& key);
    void checkModelsOfEarlyObjects();
    SVisualObjectEntry* tableEntry(qint64 id);
    bool queriesServed() const { return !m_controllerMode || m_channel.answering; }
    void sendAnswer(qint32 code, const char* payload, int size);
    void placeLookAtEyeAtSharedCamera();
    void copyLookAtToShared();
    void readAnswerTarget(CCommandBlockReader& in);
    // Controller link: opens it and loads the initial package; whether it is up; writes one framed message.
    void connectToController();
    bool linkConnected() const;
    void sendToController(const QByteArray& payload);

    QString m_appDir;
    bool m_interactive = false;
    bool m_controllerMode = false;
    QString m_reliefHost;
    quint16 m_reliefPort = 0;
    QString m_rasterHost;
    quint16 m_rasterPort = 0;
    QString m_vectorHost;
    quint16 m_vectorPort = 0;
    quint16 m_udpPort = 0;
    bool m_udpPortOpened = false;
    QString m_controllerHost;
    quint16 m_controllerPort = 0;
    quint32 m_answerAddress = 0;
    quint16 m_answerPort = 0;
    SSharedCameraState* m_state = nullptr;
    CManagedCamera m_managedCamera;
    CLookAtCamera m_lookAtCamera;
    bool m_sceneReady = false;
    bool m_sceneWasReady = false;
    bool m_statisticsRequested = false;
    SWarpChannel m_channel;
    SVisualMode m_mode;
    QUdpSocket* m_answerSocket = nullptr;
    QTcpSocket* m_linkSocket = nullptr;
    CControllerLink* m_link = nullptr;
    CControllerTileService* m_tiles = nullptr;
    QThread* m_udpThread = nullptr;
    CControlUDP* m_udp = nullptr;
    QThread* m_reliefThread = nullptr;
    QThread* m_rasterThread = nullptr;
    QThread* m_vectorThread = nullptr;
    CDataManagerExt* m_reliefWorker = nullptr; // owned by their threads (deleted when a thread finishes)
    CDataManagerExt* m_rasterWorker = nullptr;
    CDataManagerExt* m_vectorWorker = nullptr;
    QTimer* m_recordTimer = nullptr;
    QTimer* m_pulseTimer = nullptr;
    QTimer* m_checkTimer = nullptr;
    int m_pulseInterval = 60000;
    QSet<SModelKey> m_requestedModels;
    CModelKeySet m_deliveredModels;
    // Models the decoder found delivered, by a hash of their key, with the delivered set's version then: an object of
    // such a model skips the shared set (and its lock) until the set changes.
    struct SDeliveredMemo
    {
        quint64 key = ~quint64(0);
        quint64 version = ~quint64(0);
    };
    std::array<SDeliveredMemo, 64> m_deliveredMemo;
    QSet<SModelKey> m_outstandingModels;
    std::unique_ptr<CEarthMeteo> m_meteo;
    CVisualCameraSteering* m_steering = nullptr; // child: mouse and keyboard input
    QPointer<QObject> m_sceneReceiver;
    // Weighted bytes of the signals the scene has not taken yet, shared with the UDP receiver.
    std::shared_ptr<std::atomic<qint64>> m_sceneBacklog = std::make_shared<std::atomic<qint64>>(0);
    CDropCounter m_droppedObjects{"visual controller: object table full; new objects dropped"};
    CDropCounter m_droppedModels{"visual controller: too many unknown models asked for; objects of further ones skipped"};
    qint64 m_shortCommands = 0;
    bool m_otherSettingsVersionLogged = false;
};
