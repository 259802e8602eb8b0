// The 3D command stream's wire format in one place: the command codes, the payload shape of every command and
// the codes of the UDP answers. The controller's decoder and the UDP receiver both look a command up here and
// measure its payload by its shape before they read or pass on any of it.
//
// Payload items are read with a big-endian data stream (Qt 5.12 forms for strings, string lists and byte
// arrays); raw records are copied byte for byte (little-endian, packed; their layouts are in VisualTypes.h).
#pragma once

#include <QtGlobal>

class CCommandBlockReader;

namespace visualcmd
{

enum Code : qint32
{
    Quit = 0,
    CameraPose = 1000,
    Screen = 1001,
    Time = 1002,
    Atmosphere = 1003,
    Wind = 1009,
    Cloud = 1010,
    Fog = 1011,
    PlacedObject = 1012,
    PlacedObjectOnTerrain = 1013,
    ObjectAnimation = 1014,
    ObjectLabel = 1016,
    ObjectTrack = 1017,
    LookAtPose = 1018,
    ObjectUpdates = 1019,
    ChannelOffsets = 1020,
    VisualMode = 1021,
    EventLabel = 1022,
    SymbolLines = 1023,
    SymbolAreas = 1024,
    SymbolVolumes = 1025,
    ObjectSymbolGraphics = 1026,
    ObjectVideoFrame = 1028,
    Clean = 1030,
    ReadyQuery = 1100,
    TerrainAltitude = 1101,
    TerrainIntersection = 1102,
    CameraQuery = 1103, // answered by the UDP receiver itself
    Statistics = 2001,
    GlobalSettings = 2002
};

// Codes of the answer datagrams: a big-endian int32 code, then the payload.
enum Answer : qint32
{
    AnswerReady = 1100,      // int8 scene-ready flag
    AnswerTerrain = 1102,    // raw SVisualTerrainAnswer
    AnswerCameraPose = 1103, // raw SVisualCameraPose
    AnswerStatistics = 2001, // raw SGPUStatisticsAnswer
    AnswerDamaged = 1015     // raw little-endian 64-bit object id
};

// The only version of the global settings (command 2002) whose record is read.
constexpr quint16 kGlobalSettingsVersion = 1;

enum class Item : quint8
{
    None,
    Raw,    // a raw record of `size` bytes
    UInt16, // stream integers
    UInt32,
    UInt64,
    RawList,      // int32 count, then that many raw records of `size` bytes (a negative count: none)
    CountedBytes, // int32 count, then that many bytes (a negative count: none)
    StringList,   // uint32 count, then that many strings
    ByteArray,    // uint32 length (0xFFFFFFFF: null), then the bytes
    Figures       // int32 count, then per figure: a RawList of 20-byte points, uint32 colour, string text
};

struct SItem
{
    Item kind = Item::None;
    int size = 0;
};

struct SCommandShape
{
    qint32 code = 0;
    const char* name = "";
    SItem items[4];
};

// The command of this code, or null for a code outside the stream (which ends a block).
const SCommandShape* findCommand(qint32 code);

// Reads past one payload of the shape. False when it is cut short by the end of the block, or when one of its
// counts promises more than the block holds; the reader is then at the block's end.
bool skipPayload(CCommandBlockReader& in, const SCommandShape& shape);

// Whether the bytes, read from their start as whole commands, hold a quit (code 0) at a command boundary before
// an unknown code or a command cut short ends them: what decoding them on their own would take as command 0. The
// UDP receiver asks it of every datagram, also of those it cannot decode under a flood.
bool holdsQuit(const uchar* bytes, int size);

// Bytes of one object update (head and state) in commands 1000, 1018 and 1019.
constexpr int kObjectUpdateBytes = 20 + 48;

} // namespace visualcmd
