/*
 * Turns scene signals into JSON lines on standard output, so that a test can read what a view's
 * scene would have received. The slots pick fields from their arguments, line() adds the signal's
 * name and print() writes the object. Separately, a timer compares the shared object table with
 * the last printed one and reports it when it differs. Apart from printing, the one reaction is an
 * answer to terrain altitude requests, given once setFlatTerrain has been called.
 */
#include "CHarnessScene.h"

#include "net/SSharedCameraState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QReadLocker>
#include <QTimer>

#include <cstdio>
#include <initializer_list>
#include <map>

namespace
{

// One output line: the signal's name and its fields.
QJsonObject line(const char* signal, std::initializer_list<QPair<QString, QJsonValue>> fields = {})
{
    // The name goes in last, so it would replace a field called "signal". QJsonObject sorts its
    // keys, so two clouds print as {"count":2,"signal":"cloudChanged"}, with the name not in
    // front.
    QJsonObject o(fields);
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

// Points appear only as a count, while triangles are written out as arrays of three numbers. A
// moved point therefore leaves the output unchanged, but a different triangulation shows.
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

// Ids travel as decimal strings because a JSON number read as a double is exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992.
QString idText(qulonglong id)
{
    return QString::number(id);
}

} // namespace

// The state is borrowed, not owned, and has to stay valid as long as the timer can fire.
CHarnessScene::CHarnessScene(SSharedCameraState* state, QObject* parent) : QObject(parent), m_state(state)
{
    auto* frame = new QTimer(this);
    connect(frame, &QTimer::timeout, this, &CHarnessScene::onFrame);
    // The table is sampled every 50 ms, about 20 times a second; a change undone between two ticks
    // is not seen.
    frame->start(50);
}

// Compact JSON escapes line breaks inside strings, so one object is exactly one output line. The
// flush lets a reader on a pipe see it at once.
void CHarnessScene::print(const QJsonObject& o)
{
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void CHarnessScene::onFrame()
{
    // Puts the rows in ascending numeric id order, whatever order the table iterates in. Without
    // it, equal tables could give different text and be printed again.
    std::map<qint64, QJsonObject> sorted;
    {
        // The read lock covers only the copying. Formatting and writing happen after its release,
        // so a slow reader of the output cannot hold up threads that update the table.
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
    // Table lines carry "event" where the slots' lines carry "signal", which lets a reader tell
    // them apart.
    o.insert(QStringLiteral("event"), QStringLiteral("objectTable"));
    o.insert(QStringLiteral("objects"), objects);
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // Compares the serialized text, so a change in a table field that is not printed above
    // produces no line.
    if (text == m_lastTable)
        return;
    m_lastTable = text;
    print(o);
}

void CHarnessScene::onScreenSettingsChanged(SVisualScreen s)
{
    print(
        line("screenSettingsChanged",
             {{"left", s.left}, {"right", s.right}, {"top", s.top}, {"bottom", s.bottom}, {"flags", double(s.flags)}}));
}

void CHarnessScene::onWarpChanged(SWarpChannel c)
{
    print(line("warpChanged",
               {{"host", c.hostAddress}, {"answering", c.answering}, {"columns", c.columns}, {"rows", c.rows}}));
}

void CHarnessScene::onTimeChanged(SVisualTime t)
{
    print(line("timeChanged", {{"year", t.year},
                               {"month", t.month},
                               {"day", t.day},
                               {"hour", t.hour},
                               {"minute", t.minute},
                               {"seconds", double(t.seconds)}}));
}

void CHarnessScene::onAtmosphereChanged(SVisualAtmosphere a)
{
    print(line("atmosphereChanged",
               {{"aerosol", double(a.aerosol)}, {"second", double(a.secondValue)}, {"flag", a.flag}}));
}

void CHarnessScene::onWindChanged(QList<SVisualWind> list)
{
    // Built in two steps because the layers form a nested array; they keep the list's order, and
    // an empty list gives "layers":[].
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
    // Only the count is printed, so new values in the same number of clouds repeat the same line.
    // Fog is reported the same way.
    print(line("cloudChanged", {{"count", list.size()}}));
}

void CHarnessScene::onFogChanged(QList<SVisualFog> list)
{
    print(line("fogChanged", {{"count", list.size()}}));
}

void CHarnessScene::onObjectAnimationChanged(SVisualObjectHead head, QByteArray packet)
{
    // Here "bytes" is the whole packet in hex, two digits a byte: 0A FF becomes "0aff". In the
    // video frame line, "frameBytes" is a size instead.
    print(line(
        "objectAnimationChanged",
        {{"id", idText(head.objectId)}, {"type", head.modelType}, {"bytes", QString::fromLatin1(packet.toHex())}}));
}

void CHarnessScene::onObjectTrackChanged(qulonglong id, QVector<SVisualObjectTrackPoint> points,
                                         SVisualObjectTrackSettings settings)
{
    // The track's points are reduced to their number; positions are not printed.
    print(line("objectTrackChanged", {{"id", idText(id)},
                                      {"points", points.size()},
                                      {"colour", double(settings.colour)},
                                      {"style", double(settings.style)}}));
}

void CHarnessScene::onObjectLabelChanged(qulonglong id, QStringList texts, SVisualObjectLabelSettings settings)
{
    print(line("objectLabelChanged", {{"id", idText(id)},
                                      {"texts", strings(texts)},
                                      {"colour", double(settings.colour)},
                                      {"flags", double(settings.flags)}}));
}

void CHarnessScene::onObjectSymbolGraphicsChanged(qulonglong id, SVisualObjectSymbolGraphicsSettings settings)
{
    print(line("objectSymbolGraphicsChanged", {{"id", idText(id)}, {"graphicsType", settings.graphicsType()}}));
}

void CHarnessScene::onObjectVideoFrameChanged(qulonglong id, SVisualObjectVideoFrameSettings settings, QByteArray frame)
{
    print(line("objectVideoFrameChanged",
               {{"id", idText(id)}, {"flags", double(settings.flags)}, {"frameBytes", frame.size()}}));
}

void CHarnessScene::onEventLabelChanged(SVisualPoint point, QStringList texts, QColor colour)
{
    // rgba() is an unsigned 32-bit value, and the double keeps it positive: opaque red, FFFF0000,
    // prints as 4294901760.
    print(line("eventLabelChanged", {{"lat", point.latitude},
                                     {"lon", point.longitude},
                                     {"texts", strings(texts)},
                                     {"argb", double(colour.rgba())}}));
}

void CHarnessScene::onVisualModeChanged(SVisualMode mode)
{
    print(line("visualModeChanged", {{"flags", double(mode.flags)}, {"id", idText(mode.objectId)}}));
}

void CHarnessScene::onGlobalSettingsChanged(GlobalVisualSettings settings)
{
    // The printed name differs from the slot's, as it does for sendObjectData, addTime, select and
    // execRequestVector; tests have to match the printed one.
    print(line("globalVisualSettingsChanged", {{"tonemappingAlgorithm", settings.tonemappingAlgorithm},
                                               {"lightmapIntensityFactor", double(settings.lightmapIntensityFactor)}}));
}

void CHarnessScene::onSymbolLineChanged(QList<SSymbolFigure> list)
{
    // Lines, areas and volumes share one layout and are told apart by the signal name alone.
    print(line("symbolLineChanged", {{"figures", figures(list)}}));
}

void CHarnessScene::onSymbolAreaChanged(QList<SSymbolFigure> list)
{
    print(line("symbolAreaChanged", {{"figures", figures(list)}}));
}

void CHarnessScene::onSymbolVolumeChanged(QList<SSymbolFigure> list)
{
    print(line("symbolVolumeChanged", {{"figures", figures(list)}}));
}

void CHarnessScene::onCleanChanged(SVisualClean clean)
{
    print(line("cleanChanged", {{"flags", double(clean.flags)}, {"id", idText(clean.objectId)}}));
}

void CHarnessScene::onObjectXmlChanged(ushort type, QString xml)
{
    // The length counts UTF-16 units of the QString, not bytes of the encoded XML.
    print(line("objectXmlChanged", {{"type", type}, {"length", xml.size()}}));
}

// Affects later altitude requests only; those that came before stay unanswered.
void CHarnessScene::setFlatTerrain(float height)
{
    m_flatTerrain = true;
    m_flatHeight = height;
}

void CHarnessScene::onTerrainAltitudeRequested(SVisualTerrainAltitudeRequest r)
{
    // Printed before the answer is emitted, so the request comes ahead of any output the answer
    // causes.
    print(line("terrainAltitudeRequested",
               {{"requestId", double(r.requestId)}, {"lat", r.latitude}, {"lon", r.longitude}}));
    if (!m_flatTerrain)
        return;
    // The id and position are copied back so the requester can match the answer. After
    // setFlatTerrain(120), any position gets height 120, marked valid.
    SVisualTerrainAnswer answer;
    answer.requestId = r.requestId;
    answer.latitude = r.latitude;
    answer.longitude = r.longitude;
    answer.height = m_flatHeight;
    answer.surfaceFlag = 0;
    answer.valid = 1;
    emit terrainRequestAnswered(answer);
}

void CHarnessScene::onTerrainIntersectionRequested(SVisualTerrainIntersectionRequest r)
{
    // Intersection requests are only logged; flat terrain does not make this slot answer them.
    print(line("terrainIntersectionRequested",
               {{"requestId", double(r.requestId)}, {"lat", r.latitude}, {"lon", r.longitude}}));
}

void CHarnessScene::onGlStatisticsRequested()
{
    print(line("glStatisticsRequested"));
}

void CHarnessScene::onTilesUpdated(TileAnswer answer)
{
    print(line("tilesUpdated", {{"layers", answer.size()}}));
}

void CHarnessScene::onHdrChanged(float value)
{
    // Widening a float shows its rounding: 0.1 prints as 0.10000000149011612, so tests should
    // compare with a tolerance.
    print(line("hdrChanged", {{"value", double(value)}}));
}

void CHarnessScene::onObjectDataUpdated(Object3DAnswerData data)
{
    print(line("sendObjectData", {{"type", data.modelType}, {"subtype", double(data.modelSubtype)}}));
}

void CHarnessScene::onRequestCanceled()
{
    print(line("requestCanceled"));
}

void CHarnessScene::onTimeAdded(qlonglong seconds)
{
    // Sent as a number, unlike the ids, so it is exact only up to 2^53 seconds in either
    // direction.
    print(line("addTime", {{"seconds", double(seconds)}}));
}

void CHarnessScene::onAstroChanged(QList<SStarData> stars)
{
    print(line("astroChanged", {{"count", stars.size()}}));
}

void CHarnessScene::onScreenRayIntersectionRequested(QPoint pos)
{
    print(line("select", {{"x", pos.x()}, {"y", pos.y()}}));
}

void CHarnessScene::onModelRequested(uchar mode, QByteArray body)
{
    // The mode prints as a number, not a character, and an empty body gives an empty string.
    print(line("execRequestVector", {{"mode", mode}, {"body", QString::fromLatin1(body.toHex())}}));
}
