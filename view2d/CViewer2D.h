#pragma once

#include "app/CSynchroViewer.h"
#include "app/SFontBundle.h"
#include "app/SMapViewParams.h"
#include "geo/CGeoCamera2D.h"
#include "geo/CGeoProjection.h"
#include "net/CSceneClient.h"
#include "net/ISceneClientManager.h"
#include "net/MapServerModes.h"
#include "view2d/CFrameCache2D.h"
#include "view2d/IMapCommandHandler2D.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QPoint>
#include <QQueue>
#include <QString>

class CDataManagerExt;
class CGLFontManager;
class CGeoScene2D;
class CHintWnd;
class CObjectLayer2D;
class CRuler;
class QLabel;
class QThread;
class QTimer;
class QUdpSocket;

// The OpenGL widget of the 2D map view and the hub of its parts: the map camera over the normalised Web-Mercator
// plane, the 2D scene with its three tile layers, the three tile clients and their map-server workers (each on a
// thread of its own), the tactical object layer, the distance ruler, the label fonts, the hint window, the UDP
// command socket and the object-lifetime and keep-alive timers.
//
// Commands arrive as blocks from the host (onMapRequest) or as UDP datagrams (one block each) and are decoded at
// once; answers and mouse events leave through mapAnswer, one block per answer. Mouse input pans and zooms the
// map, toggles and drags the ruler, and, in interactive mode, picks and moves objects and reports to the host;
// otherwise a double-click shows an object's hint or asks the map servers about the point. Everything runs on the
// GUI thread except the workers.
class CViewer2D : public CSynchroViewer, public ISceneClientManager, private IMapCommandHandler2D
{
    Q_OBJECT

public:
    static constexpr int kHideTickMs = 1000;
    static constexpr int kKeepAliveMs = 60000;
    // Tiles an answer did not bring (it was malformed, or left keys out) are asked for again this long after, twice
    // as long after each further such answer of that server in a row, at most kLostTilesMaxDelayMs: the scene asks
    // again only when something changes, and a still map would wait for them for good.
    static constexpr int kLostTilesDelayMs = 1000; // the workers' failure pacing
    static constexpr int kLostTilesMaxDelayMs = 32000;

    CViewer2D(QSurfaceFormat format, QWidget* parent, const SMap2DViewParams& params, QLabel* coordsLabel,
              QLabel* distLabel);
    ~CViewer2D() override;

    // IViewer
    void* auxiliaryObject() override { return nullptr; }
    ICamera* camera() override { return &m_camera; }
    void auxiliaryNotify() override {}

    // ISceneClientManager: the 2D scene's wanted tiles go to the layer's client, which sends only new keys.
    void requestVectorTiles(QList<QPair<uchar, QSet<quint64>>> tiles) override;
    void requestReliefTiles(QList<QPair<uchar, QList<quint64>>> tiles) override;
    void requestRasterTiles(QList<QPair<uchar, QList<quint64>>> tiles) override;

    // Decodes and carries out one command block (the view is not repainted here).
    void processCommands(const QByteArray& block);

    // Coordinate read-out of a geographic point (latitude, longitude in radians).
    void showCoordinates(const QPointF& latLon);
    // Coordinate read-out after the map moved by other means than the mouse.
    void refreshCoordinates();

    bool isInteractive() const { return m_interactive; }
    const QString& followedObject() const { return m_followId; }
    bool isGLReady() const { return m_glReady; }
    CGeoCamera2D& mapCamera() { return m_camera; }
    const CGeoProjection& projection() const { return m_projection; }
    CGeoScene2D* scene() const { return m_scene; }
    CObjectLayer2D* objectLayer() const { return m_objectLayer; }
    CRuler* ruler() const { return m_ruler; }
    CHintWnd* hintWindow() const { return m_hintWnd; }
    // Frames are copied and reused while nothing they show changes (on by default); off, every frame is drawn in
    // full, which shows the same pixels.
    void setFrameCacheEnabled(bool on);
    bool frameCacheEnabled() const { return m_frameCacheEnabled; }
    // Whether frame copies could not be made here (every frame is then drawn in full).
    bool frameCacheFailed() const { return m_frameCache.failed(); }
    // How the last frame was made: its copy shown again, the objects drawn again where they changed, the overlay
    // drawn over the map layers' copy, or everything drawn.
    enum class EFrameDrawn
    {
        Copied,
        ObjectChanges,
        Panned,
        OverlayOnMapCopy,
        Full
    };
    // A pan is followed by moving the last frame when it is a whole number of pixels (within this fraction of a
    // pixel) and less than 1 / kPanLimit of the view's width and height.
    static constexpr double kPanTolerance = 1e-6;
    static constexpr int kPanLimit = 2;
    // Pixels around a map label's box that its halo may paint.
    static constexpr double kLabelMarginPixels = 8.0;
    // Widget pixels by which the picture moved from the frame of key from to that of key to; false unless only the
    // camera's position changed, by whole pixels and less than the pan limit.
    static bool panOffset(const SFrameKey2D& from, const SFrameKey2D& to, double unitsPerPixel, QPoint* offset);
    // The whole widget pixels nearest to the camera's move from the frame of key from to that of key to (picture
    // moved right and down as in panOffset); false unless the scale, size and rotation (none) are alike and the
    // move is less than the pan limit. What the layers and objects show may differ.
    static bool nearestPanOffset(const SFrameKey2D& from, const SFrameKey2D& to, double unitsPerPixel, QPoint* offset);
    // The camera origin the last frame was drawn for: the camera's own, or that of the frame before it moved by
    // whole pixels, within half a pixel of the camera's own (see drawScene).
    QPointF lastFrameOrigin() const { return m_lastFrameOrigin; }
    EFrameDrawn lastFrameDrawn() const { return m_lastFrameDrawn; }
    QUdpSocket* commandSocket() const { return m_udpSocket; }
    // Height queries sent or waiting to be sent to the relief server, oldest first.
    int pendingHeightQueries() const { return m_heightQueries.size(); }
    // Height queries dropped because the queue was full.
    int droppedHeightQueries() const { return m_droppedHeightQueries; }

    // Command datagrams handled in one turn of the event loop (at most, and for at most kDatagramTurnMs).
    static constexpr int kDatagramsPerTurn = 64;
    static constexpr int kDatagramTurnMs = 10;
    // Interval of the watch over the command socket's read notifier.
    static constexpr int kSocketWatchMs = 250;
    // Times the watch found the read notifier off with datagrams waiting and read them itself.
    int socketRevivals() const { return m_socketRevivals; }
    // At most this many height queries wait; a further one pushes out the oldest waiting query.
    static constexpr int kHeightQueueLimit = 64;
    // A point query (height or object information) the server keeps failing is given up after this many sends.
    static constexpr int kPointQueryAttempts = 3;

signals:
    void mapAnswer(QByteArray answer);
    void execRequestObject(uchar mode, QByteArray body);
    void execRequestRelief(uchar mode, QByteArray body);
    void execRequestRaster(uchar mode, QByteArray body);

public slots:
    void onMapRequest(QByteArray block);
    void onUpdateObject(uchar mode, QByteArray buffer);
    void onFailObject(uchar mode, QByteArray buffer);
    void onUpdateRelief(uchar mode, QByteArray buffer);
    void onFailRelief(uchar mode, QByteArray buffer);
    void onUpdateRaster(uchar mode, QByteArray buffer);
    void onFailRaster(uchar mode, QByteArray buffer);
    void processIncomingData();
    void onTimerTickHide();
    void onTimerTickPulse();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

    void initializeScene() override;
    void resizeScene(int w, int h) override;
    void drawScene() override;
    // The ruler and the object layer; with changes only the object layer's changes there, with panned only its
    // parts within that region after a pan by offset (the ruler is not drawn in either case).
    void drawOverlay(const QRegion* changes = nullptr, const QRegion* panned = nullptr, QPoint offset = QPoint());
    // The frame after a pan by offset from the frame copied with key last: the exposed part drawn, the rest moved
    // from the copy. False (nothing of the frame kept) where the map layers' labels are not placed alike.
    bool drawPanned(const SFrameKey2D& last, const SFrameKey2D& key, const QPoint& offset);

private:
    // One point-height query. Only the oldest query is in flight; the buffers that arrive for mode 17 until the
    // worker reports the request done are its answer.
    struct SHeightQuery
    {
        QString requestId;   // answered to the host under this id
        bool toHost = false; // false: the height is shown in the hint window
        QByteArray body;
        int attempts = 0;         // sends so far
        QList<QByteArray> answer; // buffers received for it
    };
    // Reachability of one map server, for one log line when it stops answering and one when it is back.
    struct SServerStatus
    {
        QString name;
        QString address;
        bool failing = false;
        bool malformedAnswer = false; // the request being answered had a malformed answer buffer
        int lossyAnswers = 0;         // answers in a row that did not bring every tile asked for
        QTimer* lostTilesTimer = nullptr;
    };

    // IMapCommandHandler2D
    void setView(double latitude, double longitude, float halfExtentKm) override;
    void updateObject(const SObjectRecord2D& record) override;
    void removeObject(const QString& id) override;
    void setRoute(const SRouteRecord2D& record) override;
    void removeRoute(const QString& id, bool removePoints) override;
    void appendTrack(const STrackRecord2D& record) override;
    void removeTrack(const QString& id) override;
    void clearAll() override;
    void setInteractive(bool interactive) override;
    void setFollowedObject(const QString& id) override;
    void setLayerOpacities(float topographic, float raster, float relief) override;
    void reportView() override;
    void queryHeight(const QString& requestId, double latitude, double longitude) override;

    // Starts one map-server worker on a thread of its own and sends it the start request.
    QThread* startWorker(CDataManagerExt* worker, ISceneClient* client, void (CViewer2D::*request)(uchar, QByteArray),
                         void (CViewer2D::*onUpdate)(uchar, QByteArray), void (CViewer2D::*onFail)(uchar, QByteArray),
                         SServerStatus* status);
    void stopWorkers();
    // Watch over the command socket's read notifier (see processIncomingData).
    void onSocketWatch();
    void enqueueHeightQuery(SHeightQuery query);
    void sendHeightQuery();
    void finishHeightQuery();
    void heightQueryFailed();
    // A worker's request is complete: the tile client forgets what its answer left out; a height answer is given.
    void onRequestDone(ISceneClient* client, SServerStatus* status, uchar mode);
    // What a failed request leads to, common to the three workers; false when it is to be sent again unchanged.
    bool handleFailure(ISceneClient* client, SServerStatus* status, uchar mode, const QByteArray& body);
    void serverAnswered(SServerStatus* status);
    // A tile answer did not bring every tile asked for: the scene asks again after the pacing (see
    // kLostTilesDelayMs).
    void tilesLost(SServerStatus* status);
    void initLostTilesTimer(SServerStatus* status);
    // Geographic point (radians) under a widget pixel.
    QPointF geoPointAt(const QPoint& pixel) const;
    QPoint eventPixel(const QMouseEvent* event) const;
    bool objectExists(const QString& id) const;
    // Answers with the picked object's position, or with the map point under a pixel (degrees).
    void answerPickedObjectPoint(qint32 code);
    void answerMapPoint(qint32 code, const QPoint& pixel);

    QUdpSocket* m_udpSocket = nullptr;
    bool m_interactive = false;
    QThread* m_objectThread = nullptr;
    QThread* m_reliefThread = nullptr;
    QThread* m_rasterThread = nullptr;
    CDataManagerExt* m_objectWorker = nullptr;
    CDataManagerExt* m_reliefWorker = nullptr;
    CDataManagerExt* m_rasterWorker = nullptr;
    QTimer* m_hideTimer = nullptr;
    QTimer* m_pulseTimer = nullptr;
    CHintWnd* m_hintWnd = nullptr;
    QLabel* m_coordsLabel = nullptr;
    QLabel* m_distLabel = nullptr;
    CGeoCamera2D m_camera;
    CFrameCache2D m_frameCache;
    bool m_frameCacheEnabled = true;
    EFrameDrawn m_lastFrameDrawn = EFrameDrawn::Full;
    QPointF m_lastFrameOrigin;
    CGeoScene2D* m_scene = nullptr;
    CVectorClient* m_vectorClient = nullptr;
    CReliefClient* m_reliefClient = nullptr;
    CRasterClient<mapserver::kRaster>* m_rasterClient = nullptr;
    SFontBundle m_fontBundle;
    CGLFontManager* m_fontManager = nullptr;
    CRuler* m_ruler = nullptr;
    CObjectLayer2D* m_objectLayer = nullptr;
    QPoint m_lastMousePos;
    QString m_pickedId;
    bool m_objectFlag = false;
    bool m_rightPanned = false;
    bool m_glReady = false;
    CGeoProjection m_projection;
    QString m_followId;
    QQueue<SHeightQuery> m_heightQueries;
    int m_droppedHeightQueries = 0;
    QTimer* m_socketWatch = nullptr;
    quint64 m_datagramReads = 0; // reads from the command socket so far
    quint64 m_watchReads = 0;    // that count at the watch's last tick
    bool m_watchPending = false; // datagrams were waiting at the watch's last tick
    int m_socketRevivals = 0;
    QElapsedTimer m_heightDropLog;
    // The last object-information query and how often it has been sent.
    QByteArray m_informationQuery;
    int m_informationAttempts = 0;
    SServerStatus m_objectStatus;
    SServerStatus m_reliefStatus;
    SServerStatus m_rasterStatus;
    // Track points that arrived before the view had its GL context; appended once it has.
    QList<STrackRecord2D> m_earlyTracks;
};
