/*
 * Turns calls on the scene interface into pairs of a number and a text, so that a test can compare
 * what arrived with what it sent. An override hands its arguments to describeAll, which picks a
 * describe overload by each argument's static type and joins the texts; the pair then goes to the
 * end of calls. Arguments that are only pointers are left out of the text. Nothing is drawn and no
 * context or painter is touched, so the recorder needs no GL.
 */
#pragma once

// A scene that records which operation each call reached and with what, for the slot tests of the scene
// interface: operation numbers are the IUpdatableVisualScene / IDrawableScene order, arguments are described as
// text (raw records as their bytes in hex).

#include "scene3d/core/IVisualScene.h"

#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>

#include <type_traits>

namespace scenetest
{
// The fallback for types without an overload of their own. It copies the whole object
// representation, padding included, so two records compare equal only if their padding bytes match
// too.
template <typename T>
QString describe(const T& v)
{
    // A type that owns memory would show its pointers here instead of its contents; the assertion
    // stops the build until such a type gets its own overload.
    static_assert(std::is_trivially_copyable<T>::value, "raw records only");
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(&v), int(sizeof(T))).toHex());
}
// Taken only for exactly this type, such as object numbers: 7 reads "7". Other integer types match
// the template better than a conversion and come out as bytes in hex.
inline QString describe(qulonglong v)
{
    return QString::number(v);
}
inline QString describe(const QByteArray& v)
{
    return QString::fromLatin1(v.toHex());
}
inline QString describe(const QString& v)
{
    return v;
}
inline QString describe(const QStringList& v)
{
    return v.join(QLatin1Char('|'));
}
inline QString describe(const QColor& v)
{
    return v.name(QColor::HexArgb);
}
inline QString describe(const QPoint& v)
{
    return QStringLiteral("%1,%2").arg(v.x()).arg(v.y());
}
inline QString describe(const SWarpChannel& v)
{
    return QStringLiteral("warp %1 %2 %3x%4").arg(v.left).arg(v.yawOffset).arg(v.columns).arg(v.rows);
}
inline QString describe(const SSymbolFigure& v)
{
    // The text is substituted last, so a "%1" inside it is not taken for a place marker. The
    // colour is bare hex: 255 reads "ff".
    QString s = QStringLiteral("fig %1 %2 ").arg(v.colour, 0, 16).arg(v.text);
    for (const SVisualPoint& p : v.points)
        s += describe(p);
    return s;
}
// Tiles are told apart by key alone, their payload is not shown: a group 18 with keys 5 and 7
// reads "[18: 5 7]", an empty one "[18:]".
inline QString describe(const TileAnswer& v)
{
    QString s;
    for (const auto& element : v) {
        s += QStringLiteral("[%1:").arg(element.first);
        for (const STileServerData& tile : element.second)
            s += QStringLiteral(" %1").arg(tile.key);
        s += QLatin1Char(']');
    }
    return s;
}
// Meshes are only counted, so two models of equal type, subtype and mesh count read the same.
inline QString describe(const Object3DAnswerData& v)
{
    return QStringLiteral("model %1/%2 meshes %3").arg(v.modelType).arg(v.modelSubtype).arg(v.resources.meshes.size());
}
// An empty list gives an empty text. Element overloads must be declared above this template, or
// the raw one is chosen for them.
template <typename T>
QString describe(const QList<T>& v)
{
    QStringList parts;
    for (const T& e : v)
        parts << describe(e);
    return parts.join(QLatin1Char(';'));
}
template <typename T>
QString describe(const QVector<T>& v)
{
    return describe(v.toList());
}

// Keeps argument order with one space between texts; an argument with an empty text still leaves
// its space. Must stay below the overloads it is to find.
template <typename... A>
QString describeAll(const A&... a)
{
    return QStringList{describe(a)...}.join(QLatin1Char(' '));
}

// Every operation records (number, arguments); drawing operations are numbered from 100.
class RecordingVisualScene : public IVisualScene
{
public:
    // In order of arrival; nothing here empties it, so calls from a test's earlier steps remain.
    QVector<QPair<int, QString>> calls;

    void attachOverlayScene(IOverlayScene2D*, int id) override { calls.append({0, QString::number(id)}); }
    void setWarpChannel(const SWarpChannel& c) override { calls.append({1, describeAll(c)}); }
    void setTime(const SVisualTime& t) override { calls.append({2, describeAll(t)}); }
    void setScreenSettings(const SVisualScreen& a) override { calls.append({3, describeAll(a)}); }
    void setAtmosphere(const SVisualAtmosphere& a) override { calls.append({4, describeAll(a)}); }
    void setWinds(const QList<SVisualWind>& w) override { calls.append({5, describeAll(w)}); }
    void setClouds(const QList<SVisualCloud>& c) override { calls.append({6, describeAll(c)}); }
    void setFogs(const QList<SVisualFog>& f) override { calls.append({7, describeAll(f)}); }
    void setObjectAnimation(const SVisualObjectHead& h, const QByteArray& p) override
    {
        calls.append({8, describeAll(h, p)});
    }
    void setObjectTrack(qulonglong n, const QVector<SVisualObjectTrackPoint>& p,
                        const SVisualObjectTrackSettings& s) override
    {
        calls.append({9, describeAll(n, p, s)});
    }
    void setObjectLabel(qulonglong n, const QStringList& l, const SVisualObjectLabelSettings& c) override
    {
        calls.append({10, describeAll(n, l, c)});
    }
    void setObjectSymbolGraphics(qulonglong n, const SVisualObjectSymbolGraphicsSettings& c) override
    {
        calls.append({11, describeAll(n, c)});
    }
    void setObjectVideoFrame(qulonglong n, const SVisualObjectVideoFrameSettings& s, const QByteArray& f) override
    {
        calls.append({12, describeAll(n, s, f)});
    }
    void setEventLabel(const SVisualPoint& p, const QStringList& l, const QColor& c) override
    {
        calls.append({13, describeAll(p, l, c)});
    }
    void setVisualMode(const SVisualMode& m) override { calls.append({14, describeAll(m)}); }
    void setSymbolLines(const QList<SSymbolFigure>& f) override { calls.append({15, describeAll(f)}); }
    void setSymbolAreas(const QList<SSymbolFigure>& f) override { calls.append({16, describeAll(f)}); }
    void setSymbolVolumes(const QList<SSymbolFigure>& f) override { calls.append({17, describeAll(f)}); }
    void clean(const SVisualClean& c) override { calls.append({18, describeAll(c)}); }
    // The ushort goes through the raw template: 0x0102 reads "0201" on a little-endian machine.
    void setObjectXml(ushort c, const QString& x) override { calls.append({19, describeAll(c, x)}); }
    void requestTerrainAltitude(const SVisualTerrainAltitudeRequest& r) override { calls.append({20, describeAll(r)}); }
    void requestTerrainIntersection(const SVisualTerrainIntersectionRequest& r) override
    {
        calls.append({21, describeAll(r)});
    }
    void requestScreenRayIntersection(const QPoint& pos) override { calls.append({22, describeAll(pos)}); }
    void setTileAnswer(const TileAnswer& a) override { calls.append({23, describeAll(a)}); }
    // Recorded as the float's four bytes, so the comparison is exact to the bit, unlike the
    // decimal text of processPendingTiles.
    void setHdr(float val) override { calls.append({24, describeAll(val)}); }
    void setObjectData(const Object3DAnswerData& data) override { calls.append({25, describeAll(data)}); }
    void cancelRequests() override { calls.append({26, QString()}); }
    void addTime(qlonglong s) override { calls.append({27, describeAll(s)}); }
    void setStars(const QList<SStarData>& s) override { calls.append({28, describeAll(s)}); }
    void setGlobalSettings(const GlobalVisualSettings& s) override { calls.append({29, describeAll(s)}); }

    void init(IContextProvider*) override { calls.append({100, QString()}); }
    void cleanup() override { calls.append({101, QString()}); }
    void updateTiles() override { calls.append({102, QString()}); }
    void drawFrame(int eye) override { calls.append({103, QString::number(eye)}); }
    void beginFrame(const RawOpenVRCamera*) override { calls.append({104, QString()}); }
    void paintOverlay(QPainter*) override { calls.append({105, QString()}); }
    // Only the target is recorded; a wrong rectangle would not show in calls.
    void present(GLuint target, const QRect&) override { calls.append({106, QString::number(target)}); }
    void bindResultTexture(uint unit) override { calls.append({107, QString::number(unit)}); }
    void processPendingTiles(float budgetMs) override { calls.append({108, QString::number(budgetMs)}); }
};
} // namespace scenetest
