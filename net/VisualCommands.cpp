/*
 * Describes each command's payload as a short list of items and measures payloads from that
 * description without decoding them. Two tables computed at compile time from kCommands serve the
 * look-ups: one maps codes to table rows, the other holds the payload size where it is constant.
 * findCommand yields the shape, skipPayload walks its items through a reader, and holdsQuit
 * combines both to step over a whole datagram. A new command needs a row in kCommands; the two
 * derived tables then follow by themselves.
 */
#include "net/VisualCommands.h"

#include "net/CCommandBlockReader.h"
#include "net/VisualTypes.h"

#include <QtEndian>

#include <cstring>

namespace visualcmd
{
namespace
{

constexpr SItem raw(int size)
{
    return {Item::Raw, size};
}
constexpr SItem list(int size)
{
    return {Item::RawList, size};
}
constexpr SItem u16{Item::UInt16, 2};
constexpr SItem u32{Item::UInt32, 4};
constexpr SItem u64{Item::UInt64, 8};
// The size stays 0 for the kinds below because their length comes from the stream, not from the
// table.
constexpr SItem bytes{Item::CountedBytes, 0};
constexpr SItem strings{Item::StringList, 0};
constexpr SItem byteArray{Item::ByteArray, 0};
constexpr SItem figures{Item::Figures, 0};

// The header spells the size out as 20 + 48, so a change to either record has to be matched there.
static_assert(kObjectUpdateBytes == int(sizeof(SVisualObjectHead) + sizeof(SVisualObjectState)), "object update");

// Every command of the stream with its payload; a query's answer address is uint16 port, uint32 IPv4 address.
constexpr SCommandShape kCommands[] = {
    {Quit, "quit", {}},
    {CameraPose, "camera pose", {raw(sizeof(SVisualCameraPose)), list(kObjectUpdateBytes)}},
    {Screen, "screen", {raw(sizeof(SVisualScreen))}},
    {Time, "time", {raw(sizeof(SVisualTime))}},
    {Atmosphere, "atmosphere", {raw(sizeof(SVisualAtmosphere))}},
    {Wind, "wind", {list(sizeof(SVisualWind))}},
    {Cloud, "cloud", {list(sizeof(SVisualCloud))}},
    {Fog, "fog", {list(sizeof(SVisualFog))}},
    {PlacedObject, "placed object", {raw(sizeof(SVisualPlacedObject))}},
    {PlacedObjectOnTerrain, "placed object on the terrain", {raw(sizeof(SVisualPlacedObject))}},
    {ObjectAnimation, "object animation", {raw(sizeof(SVisualObjectHead)), bytes}},
    {ObjectLabel, "object label", {u64, strings, raw(sizeof(SVisualObjectLabelSettings))}},
    {ObjectTrack,
     "object track",
     {u64, list(sizeof(SVisualObjectTrackPoint)), raw(sizeof(SVisualObjectTrackSettings))}},
    {LookAtPose, "look-at pose", {raw(sizeof(SVisualLookAtPose)), list(kObjectUpdateBytes)}},
    {ObjectUpdates, "object updates", {list(kObjectUpdateBytes)}},
    {ChannelOffsets, "channel offsets", {raw(sizeof(SVisualChannelOffsets))}},
    {VisualMode, "visual mode", {raw(sizeof(SVisualMode))}},
    {EventLabel, "event label", {raw(sizeof(SVisualPoint)), u32, strings}},
    {SymbolLines, "symbol lines", {figures}},
    {SymbolAreas, "symbol areas", {figures}},
    {SymbolVolumes, "symbol volumes", {figures}},
    {ObjectSymbolGraphics, "object symbol graphics", {u64, raw(sizeof(SVisualObjectSymbolGraphicsSettings))}},
    {ObjectVideoFrame, "object video frame", {u64, byteArray, raw(sizeof(SVisualObjectVideoFrameSettings))}},
    {Clean, "clean", {raw(sizeof(SVisualClean))}},
    {ReadyQuery, "ready query", {u16, u32}},
    {TerrainAltitude, "terrain altitude query", {raw(sizeof(SVisualTerrainAltitudeRequest)), u16, u32}},
    {TerrainIntersection, "terrain intersection query", {raw(sizeof(SVisualTerrainIntersectionRequest)), u16, u32}},
    {CameraQuery, "camera query", {u16, u32}},
    {Statistics, "statistics query", {u16, u32}},
    // The record follows whatever the version says; only version 1 is read.
    {GlobalSettings, "global settings", {u16, raw(sizeof(GlobalVisualSettings))}},
};

// Skips an int32 count and its records. A zero or negative count has no records, so the reader
// stays just behind the count. With 68-byte records, a count of 3 skips 204 bytes.
bool skipCounted(CCommandBlockReader& in, int recordSize)
{
    qint32 n = 0;
    if (!in.readInt32(n))
        return false;
    if (n <= 0)
        return true;
    // The product is taken in 64 bits: 100,000,000 records of 68 bytes would overflow an int. Once
    // this test has passed, the int product below fits, as it is no larger than the remaining
    // bytes.
    if (qint64(n) * recordSize > qint64(in.remaining()))
        return in.markShort(); // the count runs past the block
    return in.skip(n * recordSize);
}

// Skips a string stored as a length in bytes followed by two-byte characters.
bool skipString(CCommandBlockReader& in)
{
    quint32 bytes = 0;
    if (!in.readUInt32(bytes))
        return false;
    // The null marker has no bytes after it. It must be tested first, since as a plain length it
    // is odd and would be rejected below.
    if (bytes == 0xFFFFFFFFu)
        return true;
    // An odd length cannot be made of whole two-byte characters.
    if ((bytes & 1u) != 0 || bytes > quint32(in.remaining()))
        return in.markShort();
    return in.skip(int(bytes));
}

// Moves the reader past one item; false ends the walk over the payload.
bool skipItem(CCommandBlockReader& in, const SItem& item)
{
    switch (item.kind) {
    case Item::None:
        return true;
    case Item::Raw:
    case Item::UInt16:
    case Item::UInt32:
    case Item::UInt64:
        return in.skip(item.size);
    case Item::RawList:
        return skipCounted(in, item.size);
    case Item::CountedBytes:
        return skipCounted(in, 1);
    case Item::StringList: {
        quint32 count = 0;
        if (!in.readUInt32(count))
            return false;
        // Each string takes at least its four length bytes, so a count that cannot fit is refused
        // before the loop starts.
        if (quint64(count) * 4u > quint64(in.remaining()))
            return in.markShort();
        for (quint32 i = 0; i < count; ++i)
            if (!skipString(in))
                return false;
        return true;
    }
    case Item::ByteArray: {
        quint32 length = 0;
        if (!in.readUInt32(length))
            return false;
        if (length == 0xFFFFFFFFu)
            return true;
        if (length > quint32(in.remaining()))
            return in.markShort();
        return in.skip(int(length));
    }
    case Item::Figures: {
        qint32 n = 0;
        if (!in.readInt32(n))
            return false;
        // Each figure takes at least its point count, colour and text length.
        if (n > 0 && qint64(n) * 12 > qint64(in.remaining()))
            return in.markShort();
        // The order is the wire order: points, colour, text. A figure with 2 points and a
        // 3-character text takes 4 + 40 + 4 + 4 + 6 = 58 bytes.
        for (qint32 i = 0; i < n; ++i)
            if (!skipCounted(in, int(sizeof(SVisualPoint))) || !in.skip(4) || !skipString(in))
                return false;
        return true;
    }
    }
    // Reached only for a kind outside the enum; failing stops the walk at an item of unknown
    // length.
    return false;
}

// The command of each code from 1000 to 1103 by its index in kCommands (-1: none), so that a look-up takes no
// search: the receiver measures every command of every datagram it reads.
struct SCodeIndex
{
    static constexpr qint32 kFirst = 1000;
    static constexpr qint32 kLast = 1103;
    qint8 index[kLast - kFirst + 1] = {};
    constexpr SCodeIndex()
    {
        // Gaps such as 1004 must keep -1; a 0 left there would point to row 0, the quit command.
        for (qint8& i : index)
            i = -1;
        // Wind, code 1009, is row 5, so index[9] becomes 5. The qint8 entries limit the table to
        // 128 rows.
        for (int k = 0; k < int(sizeof(kCommands) / sizeof(kCommands[0])); ++k)
            if (kCommands[k].code >= kFirst && kCommands[k].code <= kLast)
                index[kCommands[k].code - kFirst] = qint8(k);
    }
};
constexpr SCodeIndex kCodeIndex;

constexpr int kCommandCount = int(sizeof(kCommands) / sizeof(kCommands[0]));

// The payload size of each command whose items all have a fixed size (-1 for the others), for the quick walk over
// datagrams of many small commands.
struct SFixedPayloads
{
    int bytes[kCommandCount] = {};
    constexpr SFixedPayloads()
    {
        for (int k = 0; k < kCommandCount; ++k) {
            int sum = 0;
            for (const SItem& item : kCommands[k].items) {
                const bool fixed = item.kind == Item::None || item.kind == Item::Raw || item.kind == Item::UInt16
                                   || item.kind == Item::UInt32 || item.kind == Item::UInt64;
                // One variable item makes the whole sum unusable. The mark is -1 because 0 is a
                // real size, that of a quit. The ready query, with a uint16 and a uint32, gets 6.
                if (!fixed) {
                    sum = -1;
                    break;
                }
                sum += item.size;
            }
            bytes[k] = sum;
        }
    }
};
constexpr SFixedPayloads kFixedPayloads;

} // namespace

// Returns a pointer into kCommands, which holdsQuit relies on to compute the row number.
const SCommandShape* findCommand(qint32 code)
{
    if (code >= SCodeIndex::kFirst && code <= SCodeIndex::kLast) {
        const int k = kCodeIndex.index[code - SCodeIndex::kFirst];
        return k < 0 ? nullptr : &kCommands[k];
    }
    // Codes outside the indexed range, such as 0, 2001 and 2002, are found by this short search.
    for (const SCommandShape& c : kCommands)
        if (c.code == code)
            return &c;
    return nullptr;
}

// Walks the bytes command by command, because four zero bytes may just as well lie inside a
// payload. Only a zero code at a command boundary counts.
bool holdsQuit(const uchar* bytes, int size)
{
    // A quit is four zero bytes: bytes without such a run hold none (a quick look at a flood's large datagrams).
    static const char kZeros[4] = {0, 0, 0, 0};
    if (size < 4 || !memmem(bytes, size_t(size), kZeros, sizeof kZeros))
        return false;
    int at = 0;
    while (at < size) {
        if (size - at < 4)
            return false;
        const qint32 code = qFromBigEndian<qint32>(bytes + at);
        // Tested before the look-up, since a quit has its own row with an empty payload and would
        // otherwise be stepped over like any other command.
        if (code == Quit)
            return true;
        const SCommandShape* shape = findCommand(code);
        if (!shape)
            return false;
        // The same row number indexes both tables.
        const int fixed = kFixedPayloads.bytes[shape - kCommands];
        if (fixed >= 0) {
            // Four code bytes are known to be present here, so the right side cannot be negative.
            // A ready query advances by 4 + 6 = 10 bytes.
            if (fixed > size - at - 4)
                return false; // cut short
            at += 4 + fixed;
            continue;
        }
        // The reader starts behind the code, so its final position is the payload's length.
        CCommandBlockReader in(bytes + at + 4, size - at - 4);
        if (!skipPayload(in, *shape))
            return false;
        at += 4 + in.position();
    }
    return false;
}

bool skipPayload(CCommandBlockReader& in, const SCommandShape& shape)
{
    // Rows with fewer than four items end in None items, which skip nothing.
    for (const SItem& item : shape.items)
        if (!skipItem(in, item))
            return false;
    return true;
}

} // namespace visualcmd
