// The controller link: in controller mode the 3D view takes its projector channel, object descriptions, stars,
// tiles, models and exposure from a controlling host over one TCP connection instead of the map servers.
//
// Every message in both directions is a frame: a 4-byte little-endian length, then that many bytes of payload
// written with Qt's data stream (big-endian, version Qt 5.12; "raw" values little-endian as in memory).
//
// View -> host: the start request (uint16 UDP command port) right after connecting; tile requests (int32 0,
// int32 L, L x (uint8 layer, int32 n, n x int64 key)); model requests (int32 2, ...) and exposure values
// (int32 3, ...) are written by the visual controller.
//
// Host -> view: first the initial package (projector channel, object descriptions, stars, two base vector
// tiles), then messages of kind 0 (tiles), 1 (descriptions and stars), 2 (a model), 3 (exposure).
//
// The link runs on the controller's thread and blocks it while it waits (every wait has a time-out).
#pragma once

#include "net/SWarpChannel.h"
#include "net/VisualAnswerTypes.h"
#include "net/VisualTypes.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class CControllerTileService;
class CManagedCamera;
class QTcpSocket;
struct SSharedCameraState;

class CControllerLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int kConnectTimeoutMs = 100;
    static constexpr int kPackageLengthTimeoutMs = 10000;
    static constexpr int kPackageTimeoutMs = 100000;
    static constexpr int kMessageLengthTimeoutMs = 1000;
    static constexpr int kMessageTimeoutMs = 10000;
    // Longest frame accepted from the host (the initial package included); a longer length drops the link.
    static constexpr qint64 kMaxFrameBytes = qint64(1) << 30;

    // socket: the link socket (owned by the caller); state, camera, channel: the controller's shared camera
    // state, its host-driven camera and its projector channel record; tiles: the tile service that caches the
    // tiles and delivers the models.
    CControllerLink(QTcpSocket* socket, SSharedCameraState* state, CManagedCamera* camera, SWarpChannel* channel,
                    CControllerTileService* tiles, QObject* parent = nullptr);

    void setHost(const QString& host, quint16 port)
    {
        m_host = host;
        m_port = port;
    }
    void setUdpPort(quint16 port) { m_udpPort = port; }

    // Connects, sends the start request and loads the initial package. True when the package was loaded and
    // applied; on any failure the socket is disconnected (or was never connected) and false is returned.
    bool connectAndLoad();

    // Reads every complete message in the socket and processes it; a message that does not arrive in time
    // drops the link.
    void readMessages();

    // One message from the host (its payload without the frame length).
    void processMessage(const QByteArray& payload);

    // Applies an initial package. False when it is malformed (what came before the fault is applied).
    bool processPackage(const QByteArray& package);

    // Sends the missing keys of a tile request. Nothing is sent while the link is down.
    void sendTileRequest(const TileRequestData& request);

    // A 4-byte little-endian length and the payload.
    static QByteArray frame(const QByteArray& payload);

signals:
    void warpChanged(SWarpChannel channel);
    void objectXmlChanged(ushort type, QString xml);
    void astroChanged(QList<SStarData> stars);
    void tilesUpdated(TileAnswer answer);
    void hdrChanged(float value);

private:
    bool applyChannel(const SWarpChannel& channel);

    QTcpSocket* m_socket = nullptr;
    SSharedCameraState* m_state = nullptr;
    CManagedCamera* m_camera = nullptr;
    SWarpChannel* m_channel = nullptr;
    CControllerTileService* m_tiles = nullptr;
    QString m_host;
    quint16 m_port = 0;
    quint16 m_udpPort = 0;
};
