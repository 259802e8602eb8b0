/*
 * Keeps the scene's host settings as plain members, while clouds, the first fog and animated
 * objects also get entries in the shared object table, written under its lock. Setters check or
 * unpack their input first, and refused input leaves the earlier value standing. Animation depends
 * on order: setObjectXml has to store a type's description before setObjectAnimation can decode
 * packets of that type. Several problems are logged once per instance, through a flag that is not
 * reset here.
 */
#include "scene3d/CSceneHostState.h"

#include "net/ObjectAnimationFields.h"
#include "net/SSharedCameraState.h"
#include "net/VisualClock.h"

#include <QDebug>
#include <QImage>
#include <QPixmap>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// One value for all instances. Relaxed access is enough because no other data is published through
// it.
std::atomic<bool> gPlainColor{false};

// Puts a cloud or fog layer into the object table as a never-expiring entry at its position (write lock held).
void placeWeatherEntry(SSharedCameraState* state, qint64 id, double latitude, double longitude)
{
    // Creates the entry or reuses the one under this id; fields not set below keep what they held.
    SVisualObjectEntry& entry = state->objects[id];
    entry.state.latitude = latitude;
    entry.state.longitude = longitude;
    entry.expiryTime = std::numeric_limits<double>::infinity();
    entry.terrainHeight = 0.0f;
    entry.state.flags |= SVisualObjectState::GroundContact;
}
} // namespace

// The clock starts at the system's UTC time, stamped with the visual clock, so it is usable before
// the host sends a time.
CSceneHostState::CSceneHostState(SSharedCameraState* state)
    : m_state(state), m_dateTime(QDateTime::currentDateTimeUtc()), m_dateStamp(visualClockMs())
{
}

bool CSceneHostState::plainColorSwitch()
{
    return gPlainColor.load(std::memory_order_relaxed);
}

// Date and time are both checked before either member changes, so a refused command leaves the old
// pair intact.
bool CSceneHostState::setTime(const SVisualTime& t, double nowMs)
{
    // NaN and infinity become -1, which makes the QTime below invalid and so refuses the command.
    const double seconds = std::isfinite(t.seconds) ? double(t.seconds) : -1.0;
    // Clamping first keeps the conversion to int in range. Both ends are invalid seconds, so -0.5
    // (floored to -1) and 75 (clamped to 60) are refused instead of being bent into a valid time.
    const int whole = int(std::floor(std::clamp(seconds, -1.0, 60.0)));
    // The fraction becomes milliseconds: 12.75 gives whole 12 and ms 750. QTime accepts 999 at
    // most.
    const int ms = seconds >= 0.0 ? std::min(999, int((seconds - whole) * 1000.0)) : 0;
    const QDate date(int(t.year), int(t.month), int(t.day));
    const QTime time(int(t.hour), int(t.minute), whole, ms);
    if (!date.isValid() || !time.isValid()) {
        if (!m_refusedTimeLogged)
            qWarning() << "scene time: no such date and time" << t.year << t.month << t.day << t.hour << t.minute
                       << t.seconds << "; the time is kept (further ones are not logged)";
        m_refusedTimeLogged = true;
        return false;
    }
    m_dateTime = QDateTime(date, time, Qt::UTC);
    m_dateStamp = nowMs;
    return true;
}

// Shifts the time as last stored, backwards for negative seconds; the new stamp makes nowMs the
// moment it belongs to.
void CSceneHostState::addTime(qlonglong seconds, double nowMs)
{
    m_dateTime = m_dateTime.addSecs(seconds);
    m_dateStamp = nowMs;
}

void CSceneHostState::setClock(const QDateTime& dateTime, double stampMs)
{
    m_dateTime = dateTime;
    m_dateStamp = stampMs;
}

// Unpacks one word: bits 0-14 and 15-29 are the two depth-of-field values (0 to 32767), bit 30
// switches depth of field, bit 31 post-processing. For example 0x401A802F gives 47 and 53 with
// depth of field on and post-processing off.
void CSceneHostState::setScreenSettings(const SVisualScreen& a)
{
    const quint32 word = a.flags;
    m_depthOfFieldOn = (word >> 30) & 1u;
    m_depthOfField[0] = float(word & 0x7FFFu);
    m_depthOfField[1] = float((word >> 15) & 0x7FFFu);
    m_postProcessing = (word >> 31) & 1u;
    m_screenValue = a.screenValue;
}

// Texel i stands for altitude 500 * i, up to 19500. Heights up to the first layer take its wind,
// heights above the last layer take that one's, and those between are interpolated, which relies
// on the ascending order.
QVector<QPointF> CSceneHostState::windTexels(const QList<SVisualWind>& layers)
{
    QVector<QPointF> texels(kWindTexels, QPointF(0.0, 0.0));
    if (layers.isEmpty())
        return texels;
    // Degrees clockwise from north become an (east, north) vector: direction 90 at speed 10 gives
    // about (10, 0).
    const auto vectorOf = [](const SVisualWind& layer) {
        const double direction = double(layer.direction) * M_PI / 180.0;
        return QPointF(double(layer.speed) * std::sin(direction), double(layer.speed) * std::cos(direction));
    };
    for (int i = 0; i < kWindTexels; ++i) {
        const double h = 500.0 * i;
        if (double(layers.first().altitude) >= h) {
            texels[i] = vectorOf(layers.first());
        } else if (h > double(layers.last().altitude)) {
            texels[i] = vectorOf(layers.last());
        } else {
            for (int j = 0; j + 1 < layers.size(); ++j) {
                const double low = layers[j].altitude;
                const double high = layers[j + 1].altitude;
                // The half-open range puts a height on a layer boundary into one pair only, and
                // skips two layers of equal altitude, which would otherwise divide by zero.
                if (low < h && h <= high) {
                    // With layers at 300 and 800, the texel at 500 has t = 0.4: 60% of the lower
                    // vector and 40% of the upper. Blending vectors rather than angles avoids a
                    // jump between 359 and 0 degrees.
                    const double t = (h - low) / (high - low);
                    texels[i] = vectorOf(layers[j]) * (1.0 - t) + vectorOf(layers[j + 1]) * t;
                    break;
                }
            }
        }
    }
    return texels;
}

QVector<QPointF> CSceneHostState::setWinds(const QList<SVisualWind>& w)
{
    // Reset first, so an empty list leaves a calm ground wind that still has a valid unit
    // direction.
    m_groundWindDirection = QPointF(1.0, 0.0);
    m_groundWindSpeed = 0.0f;
    // Asks the layers, not the texels: with layers at 600, 700 and 900, the one at 700 reaches no
    // texel but still counts.
    m_anyWind = std::any_of(w.begin(), w.end(), [](const SVisualWind& layer) { return layer.speed > 0.0f; });
    if (w.isEmpty())
        return {};
    const QVector<QPointF> texels = windTexels(w);
    const QPointF ground = texels.first();
    const double speed = std::hypot(ground.x(), ground.y());
    m_groundWindSpeed = float(speed);
    // A zero or non-finite speed cannot be normalised; the direction then stays at (1, 0).
    if (speed != 0.0 && std::isfinite(speed))
        m_groundWindDirection = ground / speed;
    return texels;
}

void CSceneHostState::setClouds(const QList<SVisualCloud>& c)
{
    // Ids run from -100 + 0 to -100 + 98 = -2. A hundredth entry would take -1, the fog's id.
    const int entries = std::min<int>(int(c.size()), kMaxCloudEntries);
    if (c.size() > kMaxCloudEntries && !m_cloudEntriesLogged) {
        qWarning() << "cloud list of" << c.size() << "layers: only the first" << kMaxCloudEntries
                   << "stand in the object table";
        m_cloudEntriesLogged = true;
    }
    {
        QWriteLocker lock(&m_state->lock);
        // Counts the old list, so this has to run before m_clouds is replaced; otherwise a shorter
        // new list would leave old entries behind.
        const int previous = std::min<int>(int(m_clouds.size()), kMaxCloudEntries);
        for (int i = 0; i < previous; ++i)
            m_state->objects.remove(-100 + i);
    }
    m_clouds = c;
    // Searches the whole list, so the special cloud may lie beyond the layers that get table
    // entries.
    m_specialCloud = -1;
    for (int i = 0; i < c.size(); ++i) {
        if (c[i].cloudType() == 14) {
            m_specialCloud = i;
            break;
        }
    }
    if (c.isEmpty())
        return;
    QWriteLocker lock(&m_state->lock);
    for (int i = 0; i < entries; ++i)
        placeWeatherEntry(m_state, -100 + i, c[i].latitude, c[i].longitude);
}

// All fogs are stored, but only the first gets a table entry. The old entry is removed first, so
// the new one starts from defaults. The changed flag stays set until clearFogChanged.
void CSceneHostState::setFogs(const QList<SVisualFog>& f)
{
    m_fogs = f;
    m_fogChanged = true;
    QWriteLocker lock(&m_state->lock);
    m_state->objects.remove(-1);
    if (!f.isEmpty())
        placeWeatherEntry(m_state, -1, f.first().latitude, f.first().longitude);
}

void CSceneHostState::setVisualMode(const SVisualMode& m)
{
    // A change of either bit stores the switch again, though its value comes from bit 28 alone. A
    // mode that changes neither leaves the process-wide value as it is, even if another instance
    // set it.
    constexpr quint32 kSwitchBits = (1u << 19) | (1u << 28);
    if ((m.flags & kSwitchBits) != (m_visualMode.flags & kSwitchBits))
        gPlainColor.store((m.flags >> 28) & 1u, std::memory_order_relaxed);
    m_visualMode = m;
}

CSceneHostState::STrackSettings CSceneHostState::setTrackSettings(qulonglong n, const SVisualObjectTrackSettings& s)
{
    STrackSettings settings;
    // Copies the raw bytes 8 to 11 without conversion, so this and the read of byte 4 depend on
    // the struct's memory layout.
    std::memcpy(&settings.word, reinterpret_cast<const char*>(&s) + 8, 4);
    settings.flag = (reinterpret_cast<const quint8*>(&s)[4] & 1u) != 0;
    m_trackSettings.insert(qint64(n), settings);
    return settings;
}

// In the flags, bit 0 hides the frame, bits 1-10 hold the width and bits 11-20 the height, each up
// to 1023. For example 0x78280 is a shown frame of 320 x 240.
void CSceneHostState::setVideoFrame(qulonglong n, const SVisualObjectVideoFrameSettings& s, const QByteArray& f)
{
    const int width = int((s.flags >> 1) & 0x3FFu);
    const int height = int((s.flags >> 11) & 0x3FFu);
    CObjectAnnotations::SVideoFrame frame;
    frame.shown = (s.flags & 1u) == 0;
    frame.colour = QColor(QRgb(s.colour & 0xFFFFFFu));
    if (width > 0 && height > 0) {
        // Four bytes per pixel: 320 x 240 needs 307200 bytes. Longer data is accepted and the rest
        // ignored.
        if (f.size() >= qsizetype(width) * height * 4) {
            const QImage image(reinterpret_cast<const uchar*>(f.constData()), width, height, width * 4,
                               QImage::Format_ARGB32);
            // The QImage only wraps the bytes of f; the deep copy keeps the pixmap independent of
            // that buffer.
            frame.frame = QPixmap::fromImage(image.copy());
        } else {
            if (!m_shortVideoFrameLogged)
                qWarning() << "video frame of object" << n << ":" << f.size() << "bytes for" << width << "x" << height
                           << "pixels; stored without an image (further ones are not logged)";
            m_shortVideoFrameLogged = true;
        }
    }
    // Stored even without an image, so the shown flag and colour still take effect.
    m_annotations.setVideoFrame(n, frame);
}

void CSceneHostState::setStars(const QList<SStarData>& s)
{
    // Also set by an empty list, which tells "no stars" apart from "nothing received yet".
    m_starsReceived = true;
    m_stars = s;
}

// An empty description is ignored; it does not delete the stored one.
void CSceneHostState::setObjectXml(ushort type, const QString& xml)
{
    if (xml.isEmpty())
        return;
    // A description beyond the bounds is refused before it is parsed, as one that would make the store too large;
    // an earlier description of the type stays.
    QString reason;
    // The description being replaced is taken off the total first: 1000 characters stored, 200 of
    // them for this type, and a new text of 300 make 1100.
    const qint64 stored = m_objectXmlChars - m_objectXml.value(type).size() + xml.size();
    if (!objectfields::withinBounds(xml, &reason) || stored > kMaxObjectXmlChars) {
        if (reason.isEmpty())
            reason = QStringLiteral("the descriptions would hold more than %1 characters").arg(kMaxObjectXmlChars);
        if (!m_objectXmlRefusedLogged)
            qWarning().noquote() << QStringLiteral("object description of type %1 refused: %2 (further refusals "
                                                   "are not logged)")
                                        .arg(type)
                                        .arg(reason);
        m_objectXmlRefusedLogged = true;
        return;
    }
    m_objectXmlChars = stored;
    m_objectXml.insert(type, xml);
    // Parsed at once, so that packets with object id 0 find the template's fields to decode with.
    SObjectValueSet& set = m_typeTemplates[type];
    objectfields::parse(xml, set.fields, set.values);
}

void CSceneHostState::setObjectAnimation(const SVisualObjectHead& h, const QByteArray& p)
{
    const auto xml = m_objectXml.constFind(h.modelType);
    if (xml == m_objectXml.constEnd())
        return;
    // Templates belong to this class, so this path needs no table lock.
    if (h.objectId == 0) {
        SObjectValueSet& set = m_typeTemplates[h.modelType];
        objectfields::decode(p.constData(), int(p.size()), set.fields, set.values);
        return;
    }
    // Held until the decoding is done, because the entry lives in the shared table.
    QWriteLocker lock(&m_state->lock);
    const qint64 id = qint64(h.objectId);
    auto entry = m_state->objects.find(id);
    if (entry == m_state->objects.end()) {
        // Only new ids are turned away by a full table; objects already in it keep receiving
        // values.
        if (m_state->objects.size() >= SSharedCameraState::kMaxObjects) {
            if (!m_objectTableFullLogged)
                qWarning() << "animation packet: the object table holds" << m_state->objects.size()
                           << "objects; packets of new objects are dropped";
            m_objectTableFullLogged = true;
            return;
        }
        entry = m_state->objects.insert(id, SVisualObjectEntry());
    }
    // Parsed on the object's first packet only. An object that already has fields keeps them when
    // its type later gets a new description.
    if (entry->valueFields.isEmpty())
        objectfields::parse(*xml, entry->valueFields, entry->values);
    objectfields::decode(p.constData(), int(p.size()), entry->valueFields, entry->values);
}

// Builds a separate hash and leaves out types whose templates hold no values.
QHash<quint16, QHash<QString, float>> CSceneHostState::typeTemplateValues() const
{
    QHash<quint16, QHash<QString, float>> values;
    for (auto it = m_typeTemplates.constBegin(); it != m_typeTemplates.constEnd(); ++it)
        if (!it->values.isEmpty())
            values.insert(it.key(), it->values);
    return values;
}
