#include "CHarnessScene.h"

#include "net/SSharedCameraState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QReadLocker>
#include <QTimer>

#include <cstdio>
#include <map>

namespace {

QJsonObject line(const char* signal)
{
    QJsonObject o;
    o.insert(QStringLiteral("signal"), QLatin1String(signal));
    return o;
}

QJsonArray strings(const QStringList& list)
{
    QJsonArray a;
    for (const QString& s : list)
        a.append(s);
    return a;
}

QJsonArray figures(const QList<SSymbolFigure>& list)
{
    QJsonArray a;
    for (const SSymbolFigure& f : list) {
        QJsonObject o;
        o.insert(QStringLiteral("colour"), double(f.colour));
        o.insert(QStringLiteral("text"), f.text);
        o.insert(QStringLiteral("points"), f.points.size());
        QJsonArray tris;
        for (const SSymbolTriangle& t : f.triangles)
            tris.append(QJsonArray{t.a, t.b, t.c});
        o.insert(QStringLiteral("triangles"), tris);
        a.append(o);
    }
    return a;
}

QString idText(qulonglong id)
{
    return QString::number(id);
}

} // namespace

CHarnessScene::CHarnessScene(SSharedCameraState* state, QObject* parent) : QObject(parent), m_state(state)
{
    auto* frame = new QTimer(this);
    connect(frame, &QTimer::timeout, this, &CHarnessScene::onFrame);
    frame->start(50);
}

void CHarnessScene::print(const QJsonObject& o)
{
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void CHarnessScene::onFrame()
{
    std::map<qint64, QJsonObject> sorted;
    {
        QReadLocker lock(&m_state->lock);
        for (auto it = m_state->objects.cbegin(); it != m_state->objects.cend(); ++it) {
            const SVisualObjectEntry& e = it.value();
            QJsonObject o;
            o.insert(QStringLiteral("id"), QString::number(it.key()));
            o.insert(QStringLiteral("type"), e.modelType);
            o.insert(QStringLiteral("subtype"), double(e.modelSubtype));
            o.insert(QStringLiteral("lat"), e.state.latitude);
            o.insert(QStringLiteral("lon"), e.state.longitude);
            o.insert(QStringLiteral("alt"), double(e.state.altitude));
            o.insert(QStringLiteral("heading"), double(e.state.heading));
            sorted.emplace(it.key(), o);
        }
    }
    QJsonArray objects;
    for (const auto& kv : sorted)
        objects.append(kv.second);
    QJsonObject o;
    o.insert(QStringLiteral("event"), QStringLiteral("objectTable"));
    o.insert(QStringLiteral("objects"), objects);
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    if (text == m_lastTable)
        return;
    m_lastTable = text;
    print(o);
}

void CHarnessScene::onScreenSettingsChanged(SVisualScreen s)
{
    QJsonObject o = line("screenSettingsChanged");
    o.insert(QStringLiteral("left"), s.left);
    o.insert(QStringLiteral("right"), s.right);
    o.insert(QStringLiteral("top"), s.top);
    o.insert(QStringLiteral("bottom"), s.bottom);
    o.insert(QStringLiteral("flags"), double(s.flags));
    print(o);
}

void CHarnessScene::onWarpChanged(SWarpChannel c)
{
    QJsonObject o = line("warpChanged");
    o.insert(QStringLiteral("host"), c.hostAddress);
    o.insert(QStringLiteral("answering"), c.answering);
    o.insert(QStringLiteral("columns"), c.columns);
    o.insert(QStringLiteral("rows"), c.rows);
    print(o);
}

void CHarnessScene::onTimeChanged(SVisualTime t)
{
    QJsonObject o = line("timeChanged");
    o.insert(QStringLiteral("year"), t.year);
    o.insert(QStringLiteral("month"), t.month);
    o.insert(QStringLiteral("day"), t.day);
    o.insert(QStringLiteral("hour"), t.hour);
    o.insert(QStringLiteral("minute"), t.minute);
    o.insert(QStringLiteral("seconds"), double(t.seconds));
    print(o);
}

void CHarnessScene::onAtmosphereChanged(SVisualAtmosphere a)
{
    QJsonObject o = line("atmosphereChanged");
    o.insert(QStringLiteral("aerosol"), double(a.aerosol));
    o.insert(QStringLiteral("second"), double(a.secondValue));
    o.insert(QStringLiteral("flag"), a.flag);
    print(o);
}

void CHarnessScene::onWindChanged(QList<SVisualWind> list)
{
    QJsonObject o = line("windChanged");
    QJsonArray a;
    for (const SVisualWind& w : list)
        a.append(QJsonObject{{QStringLiteral("altitude"), double(w.altitude)},
                             {QStringLiteral("speed"), double(w.speed)},
                             {QStringLiteral("direction"), double(w.direction)}});
    o.insert(QStringLiteral("layers"), a);
    print(o);
}

void CHarnessScene::onCloudChanged(QList<SVisualCloud> list)
{
    QJsonObject o = line("cloudChanged");
    o.insert(QStringLiteral("count"), list.size());
    print(o);
}

void CHarnessScene::onFogChanged(QList<SVisualFog> list)
{
    QJsonObject o = line("fogChanged");
    o.insert(QStringLiteral("count"), list.size());
    print(o);
}

void CHarnessScene::onObjectAnimationChanged(SVisualObjectHead head, QByteArray packet)
{
    QJsonObject o = line("objectAnimationChanged");
    o.insert(QStringLiteral("id"), idText(head.objectId));
    o.insert(QStringLiteral("type"), head.modelType);
    o.insert(QStringLiteral("bytes"), QString::fromLatin1(packet.toHex()));
    print(o);
}

void CHarnessScene::onObjectTrackChanged(qulonglong id, QVector<SVisualObjectTrackPoint> points,
                                         SVisualObjectTrackSettings settings)
{
    QJsonObject o = line("objectTrackChanged");
    o.insert(QStringLiteral("id"), idText(id));
    o.insert(QStringLiteral("points"), points.size());
    o.insert(QStringLiteral("colour"), double(settings.colour));
    o.insert(QStringLiteral("style"), double(settings.style));
    print(o);
}

void CHarnessScene::onObjectLabelChanged(qulonglong id, QStringList texts, SVisualObjectLabelSettings settings)
{
    QJsonObject o = line("objectLabelChanged");
    o.insert(QStringLiteral("id"), idText(id));
    o.insert(QStringLiteral("texts"), strings(texts));
    o.insert(QStringLiteral("colour"), double(settings.colour));
    o.insert(QStringLiteral("flags"), double(settings.flags));
    print(o);
}

void CHarnessScene::onObjectSymbolGraphicsChanged(qulonglong id, SVisualObjectSymbolGraphicsSettings settings)
{
    QJsonObject o = line("objectSymbolGraphicsChanged");
    o.insert(QStringLiteral("id"), idText(id));
    o.insert(QStringLiteral("graphicsType"), settings.graphicsType());
    print(o);
}

void CHarnessScene::onObjectVideoFrameChanged(qulonglong id, SVisualObjectVideoFrameSettings settings,
                                              QByteArray frame)
{
    QJsonObject o = line("objectVideoFrameChanged");
    o.insert(QStringLiteral("id"), idText(id));
    o.insert(QStringLiteral("flags"), double(settings.flags));
    o.insert(QStringLiteral("frameBytes"), frame.size());
    print(o);
}

void CHarnessScene::onEventLabelChanged(SVisualPoint point, QStringList texts, QColor colour)
{
    QJsonObject o = line("eventLabelChanged");
    o.insert(QStringLiteral("lat"), point.latitude);
    o.insert(QStringLiteral("lon"), point.longitude);
    o.insert(QStringLiteral("texts"), strings(texts));
    o.insert(QStringLiteral("argb"), double(colour.rgba()));
    print(o);
}

void CHarnessScene::onVisualModeChanged(SVisualMode mode)
{
    QJsonObject o = line("visualModeChanged");
    o.insert(QStringLiteral("flags"), double(mode.flags));
    o.insert(QStringLiteral("id"), idText(mode.objectId));
    print(o);
}

void CHarnessScene::onGlobalVisualSettingsChanged(GlobalVisualSettings settings)
{
    QJsonObject o = line("globalVisualSettingsChanged");
    o.insert(QStringLiteral("tonemappingAlgorithm"), settings.tonemappingAlgorithm);
    o.insert(QStringLiteral("lightmapIntensityFactor"), double(settings.lightmapIntensityFactor));
    print(o);
}

void CHarnessScene::onSymbolLineChanged(QList<SSymbolFigure> list)
{
    QJsonObject o = line("symbolLineChanged");
    o.insert(QStringLiteral("figures"), figures(list));
    print(o);
}

void CHarnessScene::onSymbolAreaChanged(QList<SSymbolFigure> list)
{
    QJsonObject o = line("symbolAreaChanged");
    o.insert(QStringLiteral("figures"), figures(list));
    print(o);
}

void CHarnessScene::onSymbolVolumeChanged(QList<SSymbolFigure> list)
{
    QJsonObject o = line("symbolVolumeChanged");
    o.insert(QStringLiteral("figures"), figures(list));
    print(o);
}

void CHarnessScene::onCleanChanged(SVisualClean clean)
{
    QJsonObject o = line("cleanChanged");
    o.insert(QStringLiteral("flags"), double(clean.flags));
    o.insert(QStringLiteral("id"), idText(clean.objectId));
    print(o);
}

void CHarnessScene::onObjectXmlChanged(ushort type, QString xml)
{
    QJsonObject o = line("objectXmlChanged");
    o.insert(QStringLiteral("type"), type);
    o.insert(QStringLiteral("length"), xml.size());
    print(o);
}

void CHarnessScene::onTerrainAltitudeRequested(SVisualTerrainAltitudeRequest r)
{
    QJsonObject o = line("terrainAltitudeRequested");
    o.insert(QStringLiteral("requestId"), double(r.requestId));
    o.insert(QStringLiteral("lat"), r.latitude);
    o.insert(QStringLiteral("lon"), r.longitude);
    print(o);
}

void CHarnessScene::onTerrainIntersectionRequested(SVisualTerrainIntersectionRequest r)
{
    QJsonObject o = line("terrainIntersectionRequested");
    o.insert(QStringLiteral("requestId"), double(r.requestId));
    o.insert(QStringLiteral("lat"), r.latitude);
    o.insert(QStringLiteral("lon"), r.longitude);
    print(o);
}

void CHarnessScene::onGlStatisticsRequested()
{
    print(line("glStatisticsRequested"));
}

void CHarnessScene::onTilesUpdated(TileAnswer answer)
{
    QJsonObject o = line("tilesUpdated");
    o.insert(QStringLiteral("layers"), answer.size());
    print(o);
}

void CHarnessScene::onHdrChanged(float value)
{
    QJsonObject o = line("hdrChanged");
    o.insert(QStringLiteral("value"), double(value));
    print(o);
}

void CHarnessScene::onObjectDataUpdated(Object3DAnswerData data)
{
    QJsonObject o = line("sendObjectData");
    o.insert(QStringLiteral("type"), data.modelType);
    o.insert(QStringLiteral("subtype"), double(data.modelSubtype));
    print(o);
}

void CHarnessScene::onRequestCanceled()
{
    print(line("requestCanceled"));
}

void CHarnessScene::onAddTime(qlonglong seconds)
{
    QJsonObject o = line("addTime");
    o.insert(QStringLiteral("seconds"), double(seconds));
    print(o);
}

void CHarnessScene::onAstroChanged(QList<SStarData> stars)
{
    QJsonObject o = line("astroChanged");
    o.insert(QStringLiteral("count"), stars.size());
    print(o);
}

void CHarnessScene::onSelect(QPoint pos)
{
    QJsonObject o = line("select");
    o.insert(QStringLiteral("x"), pos.x());
    o.insert(QStringLiteral("y"), pos.y());
    print(o);
}

void CHarnessScene::onModelRequested(uchar mode, QByteArray body)
{
    QJsonObject o = line("execRequestVector");
    o.insert(QStringLiteral("mode"), mode);
    o.insert(QStringLiteral("body"), QString::fromLatin1(body.toHex()));
    print(o);
}
