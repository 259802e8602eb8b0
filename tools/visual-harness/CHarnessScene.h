#pragma once

#include "net/SWarpChannel.h"
#include "net/VisualAnswerTypes.h"
#include "net/VisualTypes.h"

#include "geo/Vector3D.h"

#include <QColor>
#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

struct SSharedCameraState;

// Stand-in for the 3D scene with the scene's slots and signals, wired to the controller by the view's own
// wiring: receives the controller's signals (queued, on the main thread) and prints each as one JSON line on
// standard output, named after the controller's signal. Once per "frame" it looks at the shared object table as
// the scene would and prints the table when it changed.
class CHarnessScene : public QObject
{
    Q_OBJECT

public:
    explicit CHarnessScene(SSharedCameraState* state, QObject* parent = nullptr);

    static void print(const QJsonObject& line);

    // Answers terrain altitude queries as if the terrain were flat at this height (metres); without it the
    // queries are only printed.
    void setFlatTerrain(float height);

signals:
    void startWork();
    void startIntroAnimation();
    void tileDataRequested(TileRequestData request);
    void terrainRequestAnswered(SVisualTerrainAnswer answer);
    void screenRayIntersectionRequestAnswered(Vector3D pos);
    void objectDamaged(qulonglong id);
    void hdrChanged(float value);
    void readyChanged(bool ready);
    void linkedObjectHeightChanged(qulonglong id);
    void reliefHeightUnderCameraChanged(float h);

public slots:
    void onScreenSettingsChanged(SVisualScreen s);
    void onWarpChanged(SWarpChannel c);
    void onTimeChanged(SVisualTime t);
    void onAtmosphereChanged(SVisualAtmosphere a);
    void onWindChanged(QList<SVisualWind> list);
    void onCloudChanged(QList<SVisualCloud> list);
    void onFogChanged(QList<SVisualFog> list);
    void onObjectAnimationChanged(SVisualObjectHead head, QByteArray packet);
    void onObjectTrackChanged(qulonglong id, QVector<SVisualObjectTrackPoint> points,
                              SVisualObjectTrackSettings settings);
    void onObjectLabelChanged(qulonglong id, QStringList texts, SVisualObjectLabelSettings settings);
    void onObjectSymbolGraphicsChanged(qulonglong id, SVisualObjectSymbolGraphicsSettings settings);
    void onObjectVideoFrameChanged(qulonglong id, SVisualObjectVideoFrameSettings settings, QByteArray frame);
    void onEventLabelChanged(SVisualPoint point, QStringList texts, QColor colour);
    void onVisualModeChanged(SVisualMode mode);
    void onGlobalSettingsChanged(GlobalVisualSettings settings);
    void onSymbolLineChanged(QList<SSymbolFigure> figures);
    void onSymbolAreaChanged(QList<SSymbolFigure> figures);
    void onSymbolVolumeChanged(QList<SSymbolFigure> figures);
    void onCleanChanged(SVisualClean clean);
    void onObjectXmlChanged(ushort type, QString xml);
    void onTerrainAltitudeRequested(SVisualTerrainAltitudeRequest r);
    void onTerrainIntersectionRequested(SVisualTerrainIntersectionRequest r);
    void onGlStatisticsRequested();
    void onTilesUpdated(TileAnswer answer);
    void onHdrChanged(float value);
    void onObjectDataUpdated(Object3DAnswerData data);
    void onRequestCanceled();
    void onTimeAdded(qlonglong seconds);
    void onAstroChanged(QList<SStarData> stars);
    void onScreenRayIntersectionRequested(QPoint pos);
    void onModelRequested(uchar mode, QByteArray body);

private slots:
    void onFrame();

private:
    SSharedCameraState* m_state = nullptr;
    QByteArray m_lastTable;
    bool m_flatTerrain = false;
    float m_flatHeight = 0.0f;
};

// Stand-in for the 3D view's widget: the input signals the wiring connects to the controller (never emitted here).
class CHarnessViewer : public QObject
{
    Q_OBJECT

signals:
    void mouseWheelChanged(uint buttons, int delta);
    void mousePressChanged(uint buttons, QPoint pos);
    void mouseReleaseChanged(uint buttons, QPoint pos);
    void mouseMoveChanged(uint buttons, QPoint pos);
    void mouseDoubleClickChanged(uint buttons, QPoint pos);
    void keyPressChanged(int key);
    void keyReleaseChanged(int key);
    void frameStatistics(SGPUStatisticsAnswer answer);
    void windowResized(int w, int h);

public slots:
    // A statistics query: a view answers with its next frame; the harness draws no frames (its scene prints the
    // query instead).
    void onStatisticsRequested() {}
};
