/*
 * Turns vegetation byte blobs of a vector tile into typed records and id lists, and writes the id
 * lists back. The fixed-size records go through le16, which pads short input with zeros, while the
 * species stream is read node by node through readNode. The tile's own lists pass through readIds
 * on the way in and writeIds on the way out. Readers keep what they could decode and report
 * incomplete input by their result or a log line, so the caller decides whether to use it.
 */
#include "terrain/vegetation/VegetationRecords.h"

#include <QDataStream>
#include <QDebug>

#include <algorithm>

namespace forest
{
namespace
{
constexpr quint16 kMaxTypeId = 255; // vegetation type ids index 256-entry tables

// Keeps the first occurrence of each value, so the list has no duplicates and stays in stream
// order. *dropped is added to and *odd is only ever set to true, so one pair of them can serve
// several blocks.
std::vector<quint16> readIds(const QByteArray& bytes, bool typeIds, int* dropped, bool* odd)
{
    std::vector<quint16> ids;
    if (bytes.size() % 2 != 0)
        *odd = true;
    const int n = bytes.size() / 2;
    ids.reserve(size_t(n));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (int i = 0; i < n; ++i) {
        const quint16 v = quint16(p[2 * i] | (p[2 * i + 1] << 8));
        // Bytes 2C 01 give 300, which is dropped as a type id but kept as a region key. Repeats of
        // a dropped id are counted again, because this test comes before the duplicate search.
        if (typeIds && v > kMaxTypeId) {
            ++*dropped;
            continue;
        }
        if (std::find(ids.begin(), ids.end(), v) == ids.end())
            ids.push_back(v);
    }
    return ids;
}

QByteArray writeIds(const std::vector<quint16>& ids)
{
    QByteArray out;
    out.reserve(int(ids.size() * 2));
    for (quint16 v : ids) {
        out.append(char(v & 0xFF));
        out.append(char(v >> 8));
    }
    return out;
}
// Bytes past the end count as 0, so offset 4 of a 5-byte record gives the low byte alone.
quint16 le16(const QByteArray& bytes, int offset)
{
    const auto byte = [&](int i) { return i < bytes.size() ? quint16(quint8(bytes[i])) : quint16(0); };
    return quint16(byte(offset) | (byte(offset + 1) << 8));
}

float readFloat(QDataStream& in)
{
    double v = 0.0;
    in >> v;
    return float(v);
}

bool readBool(QDataStream& in)
{
    quint8 v = 0;
    in >> v;
    return v != 0;
}

void readAngles(QDataStream& in, float (&a)[3])
{
    for (float& v : a)
        v = readFloat(in);
}

// One node record with the defaults of a new node; false when the stream ended inside it.
bool readNode(QDataStream& in, STreeNode& n)
{
    qint32 childCount = 0;
    in >> n.key >> n.parent >> childCount;
    if (in.status() != QDataStream::Ok || childCount < 0)
        return false;
    // Each child key takes 4 bytes: a count beyond what is left ends the record.
    const qint64 left = in.device() ? in.device()->bytesAvailable() : 0;
    // Must come before the resize, since the count is read from the stream: with 20 bytes left, 5
    // keys pass and 6 end the record. The product is 64-bit so that a large count cannot overflow
    // it.
    if (qint64(childCount) * 4 > left)
        return false;
    n.children.resize(size_t(childCount));
    for (std::int32_t& c : n.children)
        in >> c;
    in >> n.kind >> n.count;
    n.coordMin = readFloat(in);
    n.coordMax = readFloat(in);
    n.lengthRelative = readBool(in);
    n.length = readFloat(in);
    n.radiusRelative = readBool(in);
    n.radiusStart = readFloat(in);
    n.radiusEnd = readFloat(in);
    readAngles(in, n.angleMin);
    readAngles(in, n.angleMax);
    in >> n.segments >> n.radialSegments;
    n.jitter = readFloat(in);
    n.bend = readFloat(in);
    in >> n.splitCount;
    n.splitAt = readFloat(in);
    in >> n.splitGenerations;
    readAngles(in, n.splitAngleMin);
    readAngles(in, n.splitAngleMax);
    in >> n.law;
    // QDataStream keeps its first error, so this one test covers every read since the last check.
    return in.status() == QDataStream::Ok;
}
} // namespace

bool readTreeResource(const QByteArray& bytes, STreeResourceRecord* record)
{
    record->species = le16(bytes, 0);
    record->trunkMaterial = le16(bytes, 2);
    record->branchMaterial = le16(bytes, 4);
    record->autumnBranchMaterial = le16(bytes, 6);
    record->winterBranchMaterial = le16(bytes, 8);
    return bytes.size() >= kTreeResourceBytes;
}

bool readGrassKind(const QByteArray& bytes, SGrassKindRecord* record)
{
    record->shapeIndex = le16(bytes, 0);
    record->textureIndex = le16(bytes, 2);
    return bytes.size() >= kGrassKindBytes;
}

bool readTreeSpecies(const QByteArray& bytes, STreeSpeciesRecord* record)
{
    *record = STreeSpeciesRecord();
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_5_12);
    in.setByteOrder(QDataStream::BigEndian);
    // readFloat extracts doubles; in single precision the stream would take only 4 bytes for each
    // and shift every later field.
    in.setFloatingPointPrecision(QDataStream::DoublePrecision);
    qint32 seed = 0;
    qint32 count = 0;
    in >> seed >> count;
    record->seed = std::uint32_t(seed);
    if (in.status() != QDataStream::Ok)
        return false;
    bool complete = count >= 0 && count <= kMaxSpeciesNodes;
    // A count of 5000 reads up to 4096 nodes and a count of -1 reads none; both return false.
    const int wanted = std::clamp(count, 0, kMaxSpeciesNodes);
    for (int i = 0; i < wanted; ++i) {
        qint32 key = 0;
        in >> key;
        STreeNode node;
        if (in.status() != QDataStream::Ok || !readNode(in, node))
            return false;
        // Replaces the key that readNode took from inside the record.
        node.key = key;
        record->nodes.push_back(std::move(node));
    }
    return complete;
}

STileVegetationLists readTileVegetation(const SVector3DTile& t)
{
    STileVegetationLists lists;
    int dropped = 0;
    int unknown = 0;
    bool odd = false;
    // When a key occurs twice its last block wins, because each case assigns the whole list.
    for (const auto& block : tileVegetationData(t)) {
        switch (block.first) {
        case MappedForestTypesKey:
            lists.forestTypes = readIds(block.second, true, &dropped, &odd);
            break;
        case FieldTypesKey:
            lists.fieldTypes = readIds(block.second, true, &dropped, &odd);
            break;
        case RegionKeysKey:
            lists.regionKeys = readIds(block.second, false, &dropped, &odd);
            break;
        default:
            ++unknown;
            break;
        }
    }
    if (dropped > 0 || unknown > 0 || odd)
        qWarning().nospace() << "tile vegetation of tile " << t.key << ": " << dropped
                             << " type ids above 255 dropped, " << unknown << " unknown blocks skipped"
                             << (odd ? ", a block of odd length cut" : "");
    return lists;
}

// Replaces whatever field 20 held, blocks with unknown keys included. There is no range check
// here, so a type id above 255 is written but dropped when read back.
void setTileVegetation(SVector3DTile& t, const STileVegetationLists& lists)
{
    t.field20.clear();
    if (!lists.forestTypes.empty())
        t.field20.append({quint8(MappedForestTypesKey), writeIds(lists.forestTypes)});
    if (!lists.fieldTypes.empty())
        t.field20.append({quint8(FieldTypesKey), writeIds(lists.fieldTypes)});
    if (!lists.regionKeys.empty())
        t.field20.append({quint8(RegionKeysKey), writeIds(lists.regionKeys)});
}

} // namespace forest
