#pragma once

#include "net/VisualTypes.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// A host-sim script: plain text, one statement per line, '#' starts a comment. "at SECONDS" sets the moment
// (from the start) of the statements after it; statements at one moment run in their order.
//
//   rate HZ                                  poses per second (default 20)
//   pose LAT LON ALT HEADING PITCH ROLL      the camera jumps there
//   fly LAT LON ALT HEADING PITCH ROLL SECONDS
//                                            the camera moves there in a straight line over SECONDS
//   time YYYY-MM-DD HH:MM:SS                 scene time (command 1002)
//   atmosphere AEROSOL                       (command 1003)
//   wind ALT SPEED DIRECTION                 one wind layer (command 1009)
//   cloud LAT LON HEIGHT TYPE [RADIUS [DEPTH [DENSITY]]]
//                                            adds a cloud (command 1010): HEIGHT metres above the terrain under
//                                            its centre, RADIUS km (a layer's range for type 14), DEPTH metres,
//                                            DENSITY percent; "clouds none" removes them all
//   mode FLAGS                               visual-mode flag word, decimal or 0x... (command 1021)
//   object ID TYPE SUBTYPE LAT LON ALT HEADING [ground]
//                                            an object sent with every pose from now on (command 1000); with
//                                            "ground" ALT counts from the terrain under it
//   remove ID                                stops sending an object
//   ready                                    readiness query (1100)
//   wait SECONDS                             asks for readiness (1100) twice a second until the view has reported
//                                            the tiles it wants for the current pose twice in a row (after at
//                                            least 2 s), or SECONDS pass; answers count once the view has taken
//                                            the pose (it answered 0, or drew two frames after the first one its
//                                            frame statistics, 2001, showed since the wait began); the later
//                                            moments of the script move by the time waited
//   altitude ID LAT LON                      terrain altitude query (1101)
//   intersect ID LAT LON ALT ANGLE1 ANGLE2   terrain intersection query (1102)
//   camera                                   camera query (1103)
//   statistics                               statistics query (2001)
//   grab FILE.png [WINDOW-NAME]              saves the view's window (or the whole display) as PNG
//   quit                                     command 0: the view ends
//   end                                      host-sim itself ends (also after the last statement and flight)
struct SHostStep
{
    enum Kind
    {
        Rate,
        Pose,
        Fly,
        Time,
        Atmosphere,
        Wind,
        Cloud,
        NoClouds,
        Mode,
        Object,
        Remove,
        Ready,
        Wait,
        Altitude,
        Intersect,
        Camera,
        Statistics,
        Grab,
        Quit,
        End
    };
    Kind kind = End;
    double at = 0.0; // seconds from the start
    int line = 0;
    SVisualCameraPose pose;  // Pose, Fly
    double seconds = 0.0;    // Fly: duration; Rate: Hz; Wait: the longest wait
    SVisualTime time;
    SVisualAtmosphere atmosphere;
    SVisualWind wind;
    SVisualCloud cloud;
    quint32 flags = 0;       // Mode
    SVisualObjectHead head;  // Object, Remove (objectId)
    SVisualObjectState state;
    SVisualTerrainAltitudeRequest altitude;
    SVisualTerrainIntersectionRequest intersection;
    QString file;            // Grab
    QString window;
};

struct SHostScript
{
    QVector<SHostStep> steps; // in the order they run
    QString error;            // "line N: ..." when the script is refused
};

// Reads a script; any unknown statement or bad value refuses the whole script with the line it is on.
SHostScript parseHostScript(const QString& text);

// Command-stream encoding: a big-endian int32 code, then the payload (big-endian stream integers, raw records byte
// for byte).
namespace hostsim
{
QByteArray command(qint32 code, const QByteArray& payload = QByteArray());
template <typename T>
QByteArray raw(const T& record)
{
    return QByteArray(reinterpret_cast<const char*>(&record), int(sizeof(T)));
}
QByteArray int32(qint32 v);
QByteArray uint16(quint16 v);
QByteArray uint32(quint32 v);
// A query's answer address: uint16 port, then the IPv4 address.
QByteArray answerAddress(quint16 port, quint32 ipv4);

// The camera pose command with the objects that travel with it.
struct SObjectUpdate
{
    SVisualObjectHead head;
    SVisualObjectState state;
};
QByteArray poseCommand(const SVisualCameraPose& pose, const QVector<SObjectUpdate>& objects);

// One line describing an answer datagram (1100, 1102, 1103, 1015, 2001), or an empty string for anything else.
QString describeAnswer(const QByteArray& datagram);

// The pose a fraction t (0..1) along a flight; the heading turns the short way round.
SVisualCameraPose interpolatePose(const SVisualCameraPose& from, const SVisualCameraPose& to, double t);
} // namespace hostsim
