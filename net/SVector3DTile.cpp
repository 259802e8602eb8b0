/*
 * Reads the vector part of a tile and hands its object lists from one tile to another. The reader
 * is one long chain of list and value reads in wire order, filling a local tile that replaces the
 * caller's only when the whole chain succeeds. hasObjects and moveVectorTileObjects work on the
 * same set of lists, so a list added to one belongs in the other too.
 */
#include "net/SVector3DTile.h"

#include "net/StreamReading.h"

namespace
{
// Reads the records as one block straight into the vector's memory, which works only because a
// record occupies exactly N bytes there.
template <int N>
bool readRawRecords(QDataStream& stream, QVector<SRawRecord<N>>& records)
{
    records.clear();
    qint32 count = 0;
    if (!mapstream::readCount(stream, count, N))
        return false;
    records.resize(count);
    if (count > 0 && !mapstream::readRaw(stream, records.data(), count * N)) {
        records.clear();
        return false;
    }
    return true;
}

bool readInstancesByType(QDataStream& stream, QVector<QPair<quint16, QVector<SObjectInstance>>>& list)
{
    // The smallest entry is a uint16 id and the int32 count of an empty instance list.
    return mapstream::readIdPairList(stream, list, 2 + 4, readObjectInstanceList);
}

// Wire size of one floating-point value. The precision set on a QDataStream applies to float and
// double alike, so even a float takes 8 bytes under double precision.
qint64 floatBytes(const QDataStream& stream)
{
    return stream.floatingPointPrecision() == QDataStream::SinglePrecision ? 4 : 8;
}

// Appends, so whatever the target list already holds stays in front. With a null target the
// entries are simply dropped; the source ends up empty either way.
template <typename List>
void moveList(List& from, List* to)
{
    if (to)
        *to += from;
    from.clear();
}
} // namespace

// Padding would make the vector's stride larger than N, and every record after the first would be
// read from the wrong place.
static_assert(sizeof(SRawRecord<33>) == 33, "raw records must be packed");
static_assert(sizeof(SRawRecord<32>) == 32, "raw records must be packed");

// field7 and the fields from field21 on do not count. After moveVectorTileObjects has emptied a
// source, this returns false for it.
bool SVector3DTile::hasObjects() const
{
    return !field2.isEmpty() || !field3.isEmpty() || !field4.isEmpty() || !field5.isEmpty() || !field6.isEmpty()
           || !field8.isEmpty() || !field9.isEmpty() || !field10.isEmpty() || !field11.isEmpty() || !field12.isEmpty()
           || !field13.isEmpty() || !field14.isEmpty() || !field15.isEmpty() || !field16.isEmpty() || !field17.isEmpty()
           || !field18.isEmpty() || !field19.isEmpty() || !field20.isEmpty();
}

bool readVector3DTile(QDataStream& stream, SVector3DTile& tile)
{
    using namespace mapstream;
    tile = SVector3DTile();
    SVector3DTile t;
    const qint64 fb = floatBytes(stream);
    stream >> t.key;
    // The order is that of the wire, not of the field numbers: field20 follows field7, field13
    // precedes field11, field17 precedes field16 and field23 precedes field22. Swapping two calls
    // would misread everything behind them.
    bool done =
        ok(stream) && readIdBlobList(stream, t.field2) && readIdBlobList(stream, t.field3)
        && readIdBlobList(stream, t.field4) && readIdBlobList(stream, t.field5) && readInstancesByType(stream, t.field6)
        && readRawRecords(stream, t.field7) && readIdBlobList(stream, t.field20) && readValueList(stream, t.field8, 4)
        && readIdBlobList(stream, t.field9) && readIdBlobList(stream, t.field10) && readIdBlobList(stream, t.field13)
        && readIdBlobList(stream, t.field11) && readIdBlobList(stream, t.field12) && readIdBlobList(stream, t.field14)
        && readIdBlobList(stream, t.field15) && readIdBlobList(stream, t.field17) && readIdBlobList(stream, t.field16)
        && readIdBlobList(stream, t.field18) && readIdBlobList(stream, t.field19) && readByteArray(stream, t.field21)
        && readIdBlobList(stream, t.field23) && readIdBlobList(stream, t.field22)
        && readValueList(stream, t.field24, fb) && readValueList(stream, t.field26, fb)
        && readValueList(stream, t.field27, fb) && readValueList(stream, t.field28, 1)
        && readRawRecords(stream, t.field25) && readRawRecords(stream, t.field29) && readRawRecords(stream, t.field30)
        && readRawFloat(stream, t.field36);
    // These four values are on the wire only when field36 is positive. Otherwise they keep their
    // defaults and the next bytes already belong to field34. Here too field39 comes before
    // field38.
    if (done && t.field36 > 0.0f) {
        done = readRawFloat(stream, t.field37) && readRawFloat(stream, t.field39) && readRawFloat(stream, t.field38)
               && readRawFloat(stream, t.field40);
    }
    done = done && readRawFloat(stream, t.field34) && readRawFloat(stream, t.field35)
           && readValueList(stream, t.field31, 2) && readValueList(stream, t.field32, 2)
           && readValueList(stream, t.field33, 2);
    if (done)
        tile = t;
    return done;
}

void moveVectorTileObjects(SVector3DTile& source, SVector3DTile* target)
{
    // Moving a tile onto itself would append each list to itself and then clear it, losing all
    // objects.
    if (target == &source)
        return;
    moveList(source.field2, target ? &target->field2 : nullptr);
    moveList(source.field3, target ? &target->field3 : nullptr);
    moveList(source.field4, target ? &target->field4 : nullptr);
    moveList(source.field5, target ? &target->field5 : nullptr);
    moveList(source.field6, target ? &target->field6 : nullptr);
    moveList(source.field8, target ? &target->field8 : nullptr);
    moveList(source.field9, target ? &target->field9 : nullptr);
    moveList(source.field10, target ? &target->field10 : nullptr);
    moveList(source.field11, target ? &target->field11 : nullptr);
    moveList(source.field12, target ? &target->field12 : nullptr);
    moveList(source.field13, target ? &target->field13 : nullptr);
    moveList(source.field14, target ? &target->field14 : nullptr);
    moveList(source.field15, target ? &target->field15 : nullptr);
    moveList(source.field16, target ? &target->field16 : nullptr);
    moveList(source.field17, target ? &target->field17 : nullptr);
    moveList(source.field18, target ? &target->field18 : nullptr);
    moveList(source.field19, target ? &target->field19 : nullptr);
    moveList(source.field20, target ? &target->field20 : nullptr);
}
