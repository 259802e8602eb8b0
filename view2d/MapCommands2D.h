#pragma once

// The 2D command stream and its answers.
//
// A command block is a sequence of commands, each a big-endian int32 code and its payload, written with Qt's data
// stream (stream version Qt 5.12, big-endian, floating-point values as 8-byte doubles). There is no length field:
// the reader parses every payload to find the next code. The view answers with one block per answer, written the
// same way and starting with the int32 answer code. The view position travels as a raw 20-byte record in
// little-endian memory layout: double latitude, double longitude (degrees), float half-extent (km).
//
// Point queries go to the map servers through their workers: mode 17 (relief server) and mode 54 (topographic
// server); their bodies and answers are built and read here as well.

#include "net/MapServerModes.h"

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

class IMapCommandHandler2D;

namespace map2d
{

enum Command : qint32
{
    kSetView = 3000,
    kUpdateObjects = 3001,
    kRemoveObjects = 3002,
    kSetRoutes = 3003,
    kRemoveRoutes = 3004,
    kAppendTracks = 3005,
    kRemoveTracks = 3006,
    kClearAll = 3007,
    kSetInteractive = 3008,
    kFollowObject = 3009,
    kLayerOpacities = 3010,
    kIgnored = 3011,
    kReportView = 3020,
    kQueryHeight = 3021,
};

enum Answer : qint32
{
    kViewAnswer = 3020,
    kHeightAnswer = 3021,
    kObjectClicked = 3100,
    kObjectDragged = 3101,
    kObjectDoubleClicked = 3102,
    kObjectRightClicked = 3103,
    kMapRightClicked = 3104,
    kMapDoubleClicked = 3105,
};

// Request modes of the point queries.
constexpr uchar kHeightQueryMode = mapserver::kPointHeight;
constexpr uchar kInformationQueryMode = mapserver::kObjectInformation;

// Bytes of the raw view record (commands 3000, answer 3020) and of one raw track point.
constexpr int kRawViewBytes = 20;
// Largest range figure radius taken (km): half the Earth's circumference.
constexpr double kMaxFigureRadiusKm = 20037.5;

// How a block ended.
enum class EBlockEnd
{
    Complete,    // every byte was read
    UnknownCode, // a code outside the command table; the rest of the block was not read
    Truncated,   // the block ended inside a code or a payload; the incomplete command or entry was not applied
};

struct SBlockResult
{
    int commands = 0; // commands whose payload was read completely (entries count once per command)
    int rejected = 0; // entries or commands skipped for values out of their range
    EBlockEnd end = EBlockEnd::Complete;
    qint32 lastCode = 0; // the code that ended the block (unknown or truncated), else the last code read
};

// Decodes one block and hands each command to the handler in block order. Entry counts are never trusted:
// entries are read one by one while the block has bytes, and an entry that does not fit ends the block without
// being applied. Entries (or whole commands) with a coordinate that names no place (not finite, a latitude
// beyond +-90 degrees, a longitude beyond one turn either way), a heading or extent that is not finite, or a
// figure radius that is negative or beyond kMaxFigureRadiusKm are skipped and counted as rejected; the block
// goes on after them. Longitudes are brought into -180..180 and headings into 0..360.
SBlockResult readMapCommands2D(const QByteArray& block, IMapCommandHandler2D& handler);

// Opacity of one layer byte of command 3010: bit 0 hides the layer (0); bits 1 to 7 are the opacity in percent.
float layerOpacity(quint8 byte);

// Answer blocks.
QByteArray viewAnswer(double latitude, double longitude, float halfExtentKm);
QByteArray heightAnswer(const QString& requestId, double height);
// 3100 and 3102: the object id only.
QByteArray objectAnswer(qint32 code, const QString& id);
// 3101 and 3103: the object id and a point in degrees.
QByteArray objectPointAnswer(qint32 code, const QString& id, double latitude, double longitude);
// 3104 and 3105: a point in degrees.
QByteArray pointAnswer(qint32 code, double latitude, double longitude);

// Query bodies; the point in radians.
QByteArray heightQueryBody(double latitude, double longitude);
QByteArray informationQueryBody(double latitude, double longitude);

// A mode-17 answer: int32 count, then that many 4-byte floats. False when it is shorter than its count says.
bool readHeightAnswer(const QByteArray& answer, QVector<float>& heights);
// A mode-54 answer: one string. False when it is malformed.
bool readInformationAnswer(const QByteArray& answer, QString& text);

} // namespace map2d
