#pragma once

#include "net/VisualTypes.h"
#include "render/objects/CObjectAnnotations.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointF>
#include <QString>
#include <QVector>

struct SSharedCameraState;

// What the host sets on the 3D scene through its commands, as the scene's setters store it: the scene's clock,
// screen settings, winds, clouds and fogs, visual mode, track settings, labels, video frames and symbol graphics,
// stars, the global settings and the object descriptions with their animation values. The frame reads it; the GL
// side of a command (the wind texture, the star and settings buffers) stays with the scene. GUI thread only.
class CSceneHostState
{
public:
    // state: the shared object table, where clouds, fogs and animated objects have their entries (not owned).
    explicit CSceneHostState(SSharedCameraState* state);

    // ---- the scene's clock
    // Sets the date and time (UTC) at clock time nowMs; false (logged once) for no such date and time, which keeps
    // the clock as it is.
    bool setTime(const SVisualTime& t, double nowMs);
    void addTime(qlonglong seconds, double nowMs);
    // The frame runs the clock on and stores it back here.
    void setClock(const QDateTime& dateTime, double stampMs);
    // The scene's date and time (UTC) and the clock time (ms) at which it was last set.
    const QDateTime& dateTime() const { return m_dateTime; }
    double dateStamp() const { return m_dateStamp; }

    // ---- screen settings
    void setScreenSettings(const SVisualScreen& a);
    bool depthOfFieldOn() const { return m_depthOfFieldOn; }
    float depthOfFieldA() const { return m_depthOfField[0]; }
    float depthOfFieldB() const { return m_depthOfField[1]; }
    bool postProcessingFlag() const { return m_postProcessing; }
    float screenValue() const { return m_screenValue; }

    // ---- winds
    // Stores the ground wind and whether any layer blows; returns the wind texture's texels (windTexels), none for
    // an empty list.
    QVector<QPointF> setWinds(const QList<SVisualWind>& w);
    // The wind texture's texels (east, north) at 0, 500, ... from wind layers in ascending altitude.
    static constexpr int kWindTexels = 40;
    static QVector<QPointF> windTexels(const QList<SVisualWind>& layers);
    // Unit vector (east, north) of the wind at the ground and its speed (m/s).
    QPointF groundWindDirection() const { return m_groundWindDirection; }
    float groundWindSpeed() const { return m_groundWindSpeed; }
    bool anyWind() const { return m_anyWind; } // some wind layer blows (the clouds drift with any of them)

    // ---- clouds and fogs: each layer has an object-table entry at its position (clouds -100 .. -2, the fog -1).
    static constexpr int kMaxCloudEntries = 99;
    void setClouds(const QList<SVisualCloud>& c);
    void setFogs(const QList<SVisualFog>& f);
    // The GL set-up starts without a cloud list: as an empty list from the host, the entries of the clouds before
    // leave the object table and there is no special cloud.
    void clearCloudList() { setClouds({}); }
    const QList<SVisualCloud>& clouds() const { return m_clouds; }
    // Index of the first cloud of type 14 in the cloud list, -1 without one.
    int specialCloudIndex() const { return m_specialCloud; }
    const QList<SVisualFog>& fogs() const { return m_fogs; }
    bool fogChanged() const { return m_fogChanged; }
    void clearFogChanged() { m_fogChanged = false; }

    // ---- visual mode
    void setVisualMode(const SVisualMode& m);
    const SVisualMode& visualMode() const { return m_visualMode; }
    // The process-wide plain-colour switch, the renderers' "usePlainColor" (bit 28 of the visual mode).
    static bool plainColorSwitch();

    // ---- track settings: per object, the 32-bit word at byte 8 (the minimum angular size) as it stands, and bit 0
    // of byte 4 (the model is hidden).
    struct STrackSettings
    {
        quint32 word = 0;
        bool flag = false;
    };
    STrackSettings setTrackSettings(qulonglong n, const SVisualObjectTrackSettings& s);
    void removeTrackSettings(qint64 id) { m_trackSettings.remove(id); }
    const QHash<qint64, STrackSettings>& trackSettings() const { return m_trackSettings; }

    // ---- labels, video frames and symbol graphics
    void setVideoFrame(qulonglong n, const SVisualObjectVideoFrameSettings& s, const QByteArray& f);
    CObjectAnnotations& annotations() { return m_annotations; }
    const CObjectAnnotations& annotations() const { return m_annotations; }

    // ---- stars
    void setStars(const QList<SStarData>& s);
    const QList<SStarData>& stars() const { return m_stars; }
    bool starsReceived() const { return m_starsReceived; }

    // ---- the global settings (renderers keep a pointer to them)
    void setGlobalSettings(const GlobalVisualSettings& s) { m_globalSettings = s; }
    const GlobalVisualSettings& globalSettings() const { return m_globalSettings; }

    // ---- object descriptions and animation packets
    struct SObjectValueSet
    {
        QList<SObjectValueField> fields;
        QHash<QString, float> values;
    };
    // The last description per object type and the type templates (packets with object id 0). Descriptions beyond
    // the parser's bounds (objectfields::withinBounds) or that would make all of them longer than
    // kMaxObjectXmlChars are refused (one log line).
    static constexpr qint64 kMaxObjectXmlChars = qint64(16) << 20;
    void setObjectXml(ushort type, const QString& xml);
    // A packet of a type with a description: the type's template (object id 0) or the object's values in the object
    // table (a new entry while the table has room).
    void setObjectAnimation(const SVisualObjectHead& h, const QByteArray& p);
    const QHash<quint16, QString>& objectXml() const { return m_objectXml; }
    const QHash<quint16, SObjectValueSet>& typeTemplates() const { return m_typeTemplates; }
    // The values of the type templates, per object type, as the static animation scripts read them.
    QHash<quint16, QHash<QString, float>> typeTemplateValues() const;

private:
    SSharedCameraState* m_state;

    QDateTime m_dateTime;
    double m_dateStamp = 0.0;
    bool m_refusedTimeLogged = false;

    bool m_depthOfFieldOn = false;
    float m_depthOfField[2] = {47.0f, 53.0f};
    bool m_postProcessing = false;
    float m_screenValue = 0.0f;

    QPointF m_groundWindDirection{1.0, 0.0};
    float m_groundWindSpeed = 0.0f;
    bool m_anyWind = false;

    QList<SVisualCloud> m_clouds;
    int m_specialCloud = -1;
    bool m_cloudEntriesLogged = false;
    QList<SVisualFog> m_fogs;
    bool m_fogChanged = false;

    SVisualMode m_visualMode;
    QHash<qint64, STrackSettings> m_trackSettings;
    CObjectAnnotations m_annotations;
    bool m_shortVideoFrameLogged = false;

    QList<SStarData> m_stars; // the last star list, uploaded again when the GL objects are made anew
    bool m_starsReceived = false;

    GlobalVisualSettings m_globalSettings;

    QHash<quint16, QString> m_objectXml;
    qint64 m_objectXmlChars = 0;
    bool m_objectXmlRefusedLogged = false;
    bool m_objectTableFullLogged = false;
    QHash<quint16, SObjectValueSet> m_typeTemplates;
};
