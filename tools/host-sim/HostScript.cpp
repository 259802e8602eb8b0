/*
 * Turns the text of a host script into a list of timed steps, and builds and describes the
 * datagrams exchanged with the visual program. parseHostScript() cuts each line into words, finds
 * the statement in a fixed table and lets an SLineReader consume the values; the first bad line
 * discards the whole script. The hostsim functions are independent of the parser: the builders put
 * a big-endian code before a payload, describeAnswer() goes the other way and gives one line of
 * text, and interpolatePose() yields the poses between two given ones. Apart from the constant
 * keyword table, no state is kept between calls.
 */
#include "HostScript.h"

#include "net/VisualCommands.h"

#include <QDataStream>
#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <QtEndian>

#include <cmath>
#include <cstring>

namespace
{
// Reads the values of one line from left to right; next starts at 1 because word 0 is the
// statement. An error is never cleared, so a caller may read all its values unchecked and test
// error once at the end. Until then the values may be meaningless.
struct SLineReader
{
    QStringList words;
    int next = 1;
    QString error;

    double number()
    {
        if (next >= words.size()) {
            error = QStringLiteral("a value is missing");
            return 0.0;
        }
        bool ok = false;
        const double v = words[next++].toDouble(&ok);
        if (!ok || !std::isfinite(v))
            error = QStringLiteral("\"%1\" is not a number").arg(words[next - 1]);
        return v;
    }
    quint64 unsignedNumber(quint64 max)
    {
        if (next >= words.size()) {
            error = QStringLiteral("a value is missing");
            return 0;
        }
        bool ok = false;
        // Base 0 follows the C notation: "0x1F" is 31 and "010" is octal 8.
        const quint64 v = words[next++].toULongLong(&ok, 0);
        if (!ok || v > max)
            error = QStringLiteral("\"%1\" is not a whole number up to %2").arg(words[next - 1]).arg(max);
        return v;
    }
    bool inRange(double v, double lo, double hi, const char* what)
    {
        // The limits are inclusive. An earlier error is kept, and the result tells whether the
        // line is free of errors so far, not just whether this value fits.
        if (error.isEmpty() && (v < lo || v > hi))
            error = QStringLiteral("%1 %2 is outside [%3, %4]").arg(QLatin1String(what)).arg(v).arg(lo).arg(hi);
        return error.isEmpty();
    }
    void pose(SVisualCameraPose& p)
    {
        p.latitude = number();
        p.longitude = number();
        p.altitude = float(number());
        p.heading = float(number());
        p.pitch = float(number());
        p.roll = float(number());
        inRange(p.latitude, -90, 90, "latitude");
        inRange(p.longitude, -180, 180, "longitude");
    }
};

// Keys are in lower case because the parser lowers the statement before the lookup. "at" is absent
// since it produces no step, and "clouds" stands for the two-word form "clouds none".
const QHash<QString, SHostStep::Kind>& keywords()
{
    static const QHash<QString, SHostStep::Kind> k = {
        {"rate", SHostStep::Rate},         {"pose", SHostStep::Pose},
        {"fly", SHostStep::Fly},           {"time", SHostStep::Time},
        {"atmosphere", SHostStep::Atmosphere}, {"wind", SHostStep::Wind},
        {"cloud", SHostStep::Cloud},       {"clouds", SHostStep::NoClouds},
        {"mode", SHostStep::Mode},         {"object", SHostStep::Object},
        {"remove", SHostStep::Remove},     {"ready", SHostStep::Ready},
        {"wait", SHostStep::Wait},
        {"altitude", SHostStep::Altitude}, {"intersect", SHostStep::Intersect},
        {"camera", SHostStep::Camera},     {"statistics", SHostStep::Statistics},
        {"grab", SHostStep::Grab},         {"quit", SHostStep::Quit},
        {"end", SHostStep::End}};
    return k;
}
} // namespace

// All or nothing: the result holds either each step in script order or no steps and an error
// naming the line, counted from 1. Blank and comment lines yield no step but do count as lines.
SHostScript parseHostScript(const QString& text)
{
    SHostScript script;
    // The current moment holds for all statements up to the next "at": after "at 5" both a pose
    // and a mode get 5. It starts at 0, so a negative first moment is refused; repeating the same
    // moment is allowed.
    double at = 0.0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int n = 0; n < lines.size(); ++n) {
        QString lineText = lines[n];
        // A '#' starts a comment anywhere in the line, even inside a word, so a grab file name
        // cannot contain one.
        const int hash = lineText.indexOf(QLatin1Char('#'));
        if (hash >= 0)
            lineText.truncate(hash);
        SLineReader r;
        // Splitting at any white space also removes the carriage return of a line that ends in CR
        // LF.
        r.words = lineText.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (r.words.isEmpty())
            continue;
        const QString keyword = r.words[0].toLower();
        const auto refuse = [&](const QString& why) {
            script.steps.clear();
            script.error = QStringLiteral("line %1: %2").arg(n + 1).arg(why);
            return script;
        };
        if (keyword == QLatin1String("at")) {
            const double t = r.number();
            if (r.error.isEmpty() && t < at)
                r.error = QStringLiteral("moments must not go back (%1 after %2)").arg(t).arg(at);
            if (r.error.isEmpty() && r.next != r.words.size())
                r.error = QStringLiteral("too many values");
            if (!r.error.isEmpty())
                return refuse(r.error);
            at = t;
            continue;
        }
        const auto kind = keywords().constFind(keyword);
        if (kind == keywords().constEnd())
            return refuse(QStringLiteral("unknown statement \"%1\"").arg(r.words[0]));

        SHostStep s;
        s.kind = *kind;
        s.at = at;
        s.line = n + 1;
        switch (s.kind) {
        case SHostStep::Rate:
            // The field seconds serves three statements: it holds the rate here, the duration of a
            // fly and the length of a wait.
            s.seconds = r.number();
            r.inRange(s.seconds, 1, 200, "rate");
            break;
        case SHostStep::Pose:
            r.pose(s.pose);
            break;
        case SHostStep::Fly:
            r.pose(s.pose);
            s.seconds = r.number();
            // The lower limit keeps a duration of zero out, whereas a wait may be 0.
            r.inRange(s.seconds, 0.001, 86400, "duration");
            break;
        case SHostStep::Wait:
            s.seconds = r.number();
            r.inRange(s.seconds, 0, 86400, "wait");
            break;
        case SHostStep::Time: {
            const QString date = r.next < r.words.size() ? r.words[r.next++] : QString();
            const QString clock = r.next < r.words.size() ? r.words[r.next++] : QString();
            const QDate d = QDate::fromString(date, QStringLiteral("yyyy-MM-dd"));
            // The format follows the clock text: "12:30:05.250" is read with milliseconds and
            // gives 5.25 seconds. A missing word leaves an empty string, which is no valid date or
            // time and so ends in the error below.
            const QTime t = QTime::fromString(clock, clock.contains(QLatin1Char('.')) ? QStringLiteral("HH:mm:ss.zzz")
                                                                                      : QStringLiteral("HH:mm:ss"));
            if (!d.isValid() || !t.isValid() || d.year() > 65535 || d.year() < 1)
                r.error = QStringLiteral("a time is YYYY-MM-DD HH:MM:SS");
            s.time.year = quint16(d.year());
            s.time.month = quint8(d.month());
            s.time.day = quint8(d.day());
            s.time.hour = quint8(t.hour());
            s.time.minute = quint8(t.minute());
            s.time.seconds = float(t.second() + t.msec() / 1000.0);
            break;
        }
        case SHostStep::Atmosphere:
            s.atmosphere.aerosol = float(r.number());
            break;
        case SHostStep::Wind:
            s.wind.altitude = float(r.number());
            s.wind.speed = float(r.number());
            s.wind.direction = float(r.number());
            break;
        case SHostStep::Cloud:
            s.cloud.latitude = r.number();
            s.cloud.longitude = r.number();
            s.cloud.height = float(r.number());
            // The type takes the low 10 bits of the word and the optional density the bits above
            // them: type 5 with density 50 gives 5 + 50 * 1024 = 51205. The limit 0x3FF keeps the
            // type out of the density bits.
            s.cloud.typeWord = quint32(r.unsignedNumber(0x3FF));
            r.inRange(s.cloud.latitude, -90, 90, "latitude");
            r.inRange(s.cloud.longitude, -180, 180, "longitude");
            // Optional: the radius (or a layer's range) in km, the depth in metres and the density in percent.
            if (r.next < r.words.size()) {
                s.cloud.value24 = float(r.number());
                r.inRange(s.cloud.value24, 0, 20000, "radius");
            }
            if (r.next < r.words.size()) {
                // The optional values go by position, so a depth needs a radius before it. The
                // bytes of the float are copied unchanged into value20; an assignment could
                // convert the number instead.
                const float depth = float(r.number());
                r.inRange(depth, 0, 100000, "depth");
                std::memcpy(&s.cloud.value20, &depth, sizeof depth);
            }
            if (r.next < r.words.size())
                s.cloud.typeWord |= quint32(r.unsignedNumber(100)) << 10;
            break;
        case SHostStep::NoClouds:
            if (r.next >= r.words.size() || r.words[r.next++].toLower() != QLatin1String("none"))
                r.error = QStringLiteral("\"clouds none\" is the only form");
            break;
        case SHostStep::Mode:
            s.flags = quint32(r.unsignedNumber(0xFFFFFFFFu));
            break;
        case SHostStep::Object:
            s.head.objectId = r.unsignedNumber(~quint64(0));
            s.head.modelType = quint16(r.unsignedNumber(0xFFFF));
            s.head.modelSubtype = quint16(r.unsignedNumber(0xFFFF));
            s.state.latitude = r.number();
            s.state.longitude = r.number();
            s.state.altitude = float(r.number());
            s.state.heading = float(r.number());
            r.inRange(s.state.latitude, -90, 90, "latitude");
            r.inRange(s.state.longitude, -180, 180, "longitude");
            // "ground": the altitude counts from the terrain under the object.
            if (r.next < r.words.size()) {
                if (r.words[r.next++].toLower() == QLatin1String("ground"))
                    s.state.flags |= SVisualObjectState::TerrainRelative;
                else
                    r.error = QStringLiteral("\"%1\" after the heading: only \"ground\" may follow")
                                  .arg(r.words[r.next - 1]);
            }
            break;
        case SHostStep::Remove:
            s.head.objectId = r.unsignedNumber(~quint64(0));
            break;
        case SHostStep::Altitude:
            s.altitude.requestId = quint32(r.unsignedNumber(0xFFFFFFFFu));
            s.altitude.latitude = r.number();
            s.altitude.longitude = r.number();
            r.inRange(s.altitude.latitude, -90, 90, "latitude");
            r.inRange(s.altitude.longitude, -180, 180, "longitude");
            break;
        case SHostStep::Intersect:
            s.intersection.requestId = quint32(r.unsignedNumber(0xFFFFFFFFu));
            s.intersection.latitude = r.number();
            s.intersection.longitude = r.number();
            s.intersection.altitude = float(r.number());
            s.intersection.angle1 = float(r.number());
            s.intersection.angle2 = float(r.number());
            r.inRange(s.intersection.latitude, -90, 90, "latitude");
            r.inRange(s.intersection.longitude, -180, 180, "longitude");
            break;
        case SHostStep::Grab:
            if (r.next >= r.words.size()) {
                r.error = QStringLiteral("grab needs a file name");
                break;
            }
            // The file name is one word; the remaining words form the window text, joined by
            // single spaces, so runs of spaces shrink to one. Setting next to the end keeps the
            // check for surplus words from refusing them.
            s.file = r.words[r.next++];
            if (r.next < r.words.size())
                s.window = r.words.mid(r.next).join(QLatin1Char(' '));
            r.next = r.words.size();
            break;
        default:
            break;
        }
        // Catches surplus words for all statements, including those without values that reach the
        // default case: "quit now" is refused.
        if (r.error.isEmpty() && r.next != r.words.size())
            r.error = QStringLiteral("too many values");
        if (!r.error.isEmpty())
            return refuse(r.error);
        script.steps.append(s);
    }
    return script;
}

namespace hostsim
{
// Writes the number big-endian whatever the byte order of the machine, as do the two functions
// below.
QByteArray int32(qint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray uint16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray uint32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray command(qint32 code, const QByteArray& payload) { return int32(code) + payload; }

// Six bytes without padding: the port in two, then the address in four.
QByteArray answerAddress(quint16 port, quint32 ipv4) { return uint16(port) + uint32(ipv4); }

QByteArray poseCommand(const SVisualCameraPose& pose, const QVector<SObjectUpdate>& objects)
{
    // The count comes before the objects, each of which follows as head and then state; without
    // objects the payload ends in a count of 0.
    QByteArray payload = raw(pose) + int32(objects.size());
    for (const SObjectUpdate& o : objects)
        payload += raw(o.head) + raw(o.state);
    return command(visualcmd::CameraPose, payload);
}

namespace
{
// Accepts only a datagram of exactly the code plus one T, and leaves out untouched otherwise.
// memcpy is used because the record starts at offset 4, which need not be aligned for T. The bytes
// are taken as they are, so T must be trivially copyable and laid out like the datagram.
template <typename T>
bool readRecord(const QByteArray& datagram, T& out)
{
    if (datagram.size() != 4 + int(sizeof(T)))
        return false;
    std::memcpy(&out, datagram.constData() + 4, sizeof(T));
    return true;
}
} // namespace

QString describeAnswer(const QByteArray& datagram)
{
    // Too short to hold a code, so the result is an empty string. A known code with an unexpected
    // size instead leaves the switch and gets the "not understood" line at the end.
    if (datagram.size() < 4)
        return QString();
    const qint32 code = qFromBigEndian<qint32>(datagram.constData());
    switch (code) {
    case visualcmd::AnswerReady:
        if (datagram.size() == 5)
            return QStringLiteral("answer 1100 ready=%1").arg(int(quint8(datagram[4])));
        break;
    case visualcmd::AnswerTerrain: {
        SVisualTerrainAnswer a;
        if (readRecord(datagram, a))
            return QStringLiteral("answer 1102 id=%1 lat=%2 lon=%3 height=%4 surface=%5 valid=%6")
                .arg(a.requestId)
                .arg(a.latitude, 0, 'f', 7)
                .arg(a.longitude, 0, 'f', 7)
                .arg(double(a.height), 0, 'f', 2)
                .arg(a.surfaceFlag)
                .arg(a.valid);
        break;
    }
    case visualcmd::AnswerCameraPose: {
        SVisualCameraPose p;
        if (readRecord(datagram, p))
            return QStringLiteral("answer 1103 lat=%1 lon=%2 alt=%3 heading=%4 pitch=%5 roll=%6")
                .arg(p.latitude, 0, 'f', 7)
                .arg(p.longitude, 0, 'f', 7)
                .arg(double(p.altitude), 0, 'f', 2)
                .arg(double(p.heading), 0, 'f', 2)
                .arg(double(p.pitch), 0, 'f', 2)
                .arg(double(p.roll), 0, 'f', 2);
        break;
    }
    case visualcmd::AnswerStatistics:
        // Little-endian: the frame's GUI-thread, GPU and interval times (float ms), a flag word, the frame's number.
        if (datagram.size() == 4 + int(sizeof(SGPUStatisticsAnswer))) {
            const char* p = datagram.constData() + 4;
            const auto ms = [p](int at) {
                // The bits are read as an integer first, which puts the little-endian bytes in the
                // machine's order, and only then copied into a float.
                const quint32 bits = qFromLittleEndian<quint32>(p + at);
                float value;
                std::memcpy(&value, &bits, 4);
                return double(value);
            };
            const quint32 flags = qFromLittleEndian<quint32>(p + 12);
            return QStringLiteral("answer 2001 frame=%1 frame_ms=%2 gpu_ms=%3 interval_ms=%4%5")
                .arg(qFromLittleEndian<quint32>(p + 16))
                .arg(ms(0), 0, 'f', 1)
                .arg(ms(4), 0, 'f', 1)
                .arg(ms(8), 0, 'f', 1)
                .arg(flags & 1u ? QStringLiteral(" starting") : QString());
        }
        break;
    case visualcmd::AnswerDamaged:
        // 12 bytes are the 4 of the code and the 8 of a little-endian object id.
        if (datagram.size() == 12) {
            quint64 id = 0;
            std::memcpy(&id, datagram.constData() + 4, 8);
            return QStringLiteral("answer 1015 object=%1").arg(qFromLittleEndian(id));
        }
        break;
    default:
        break;
    }
    return QStringLiteral("answer %1 of %2 bytes (not understood)").arg(code).arg(datagram.size());
}

SVisualCameraPose interpolatePose(const SVisualCameraPose& from, const SVisualCameraPose& to, double t)
{
    t = qBound(0.0, t, 1.0);
    const auto lerp = [t](double a, double b) { return a + (b - a) * t; };
    const auto angle = [t](double a, double b) {
        // Takes the shorter way round: from 350 to 10 the difference -340 becomes 20, so t = 0.5
        // gives 360, not 180. The result is not folded back, so a heading may leave the range of
        // its two ends.
        double d = std::fmod(b - a, 360.0);
        if (d > 180.0)
            d -= 360.0;
        else if (d < -180.0)
            d += 360.0;
        return a + d * t;
    };
    SVisualCameraPose p = to;
    p.latitude = lerp(from.latitude, to.latitude);
    p.longitude = angle(from.longitude, to.longitude);
    // Going from 170 to -170, t = 0.75 gives 185, which becomes -175. One correction is enough:
    // with a start within 180 degrees of zero and a step of at most 180, the sum stays within 360.
    if (p.longitude > 180.0)
        p.longitude -= 360.0;
    else if (p.longitude < -180.0)
        p.longitude += 360.0;
    p.altitude = float(lerp(from.altitude, to.altitude));
    p.heading = float(angle(from.heading, to.heading));
    // Pitch and roll are blended as plain numbers, so a roll from 170 to -170 passes through 0.
    p.pitch = float(lerp(from.pitch, to.pitch));
    p.roll = float(lerp(from.roll, to.roll));
    return p;
}
} // namespace hostsim
