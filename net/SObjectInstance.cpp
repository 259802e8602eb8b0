/*
 * Decodes placed objects from the stream. An instance starts with two identity matrices, and its
 * flags byte decides which of them are overwritten from the wire. The list reader repeats this per
 * element and gives up the whole list at the first bad one.
 */
#include "net/SObjectInstance.h"

#include "net/StreamReading.h"

namespace
{
void setIdentity(float* m)
{
    // In a 4x4 array the diagonal sits at 0, 5, 10 and 15, the multiples of 5.
    for (int i = 0; i < 16; ++i)
        m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

bool readMatrixColumns(QDataStream& stream, float* m)
{
    uchar raw[48];
    if (!mapstream::readRaw(stream, raw, sizeof raw))
        return false;
    setIdentity(m);
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 3; ++row) {
            // For example, column 3, row 1 comes from byte (3 * 3 + 1) * 4 = 40 and goes to m[13].
            const quint32 bits = qFromLittleEndian<quint32>(raw + (column * 3 + row) * 4);
            std::memcpy(&m[column * 4 + row], &bits, 4);
        }
    }
    return true;
}
} // namespace

SObjectInstance::SObjectInstance()
{
    setIdentity(matrixA);
    setIdentity(matrixB);
}

bool readObjectInstance(QDataStream& stream, SObjectInstance& instance)
{
    instance = SObjectInstance();
    quint8 flags = 0;
    stream >> instance.kind >> instance.variant >> flags;
    if (!mapstream::ok(stream))
        return false;
    if ((flags & 1u) != 0 && !readMatrixColumns(stream, instance.matrixA))
        return false;
    if ((flags & 2u) != 0 && !readMatrixColumns(stream, instance.matrixB))
        return false;
    quint8 refCount = 0;
    stream >> instance.id >> instance.state >> instance.param1 >> instance.param2 >> refCount;
    if (!mapstream::checkCount(stream, refCount, 4))
        return false;
    instance.refs.resize(refCount);
    for (auto& ref : instance.refs)
        mapstream::readRawU32(stream, ref);
    // The loop ignores the results of its reads, so the stream status is checked once here. Only
    // refs is emptied; the other fields keep what was read.
    if (!mapstream::ok(stream)) {
        instance.refs.clear();
        return false;
    }
    return true;
}

bool readObjectInstanceList(QDataStream& stream, QVector<SObjectInstance>& list)
{
    list.clear();
    qint32 count = 0;
    if (!mapstream::readCount(stream, count, SObjectInstance::kMinWireBytes))
        return false;
    list.resize(count);
    for (auto& instance : list) {
        if (!readObjectInstance(stream, instance)) {
            list.clear();
            return false;
        }
    }
    return true;
}
