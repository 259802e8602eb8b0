/*
 * Converts the header to and from its 28 wire bytes. Both directions use the same fixed offsets,
 * so a change in one must be mirrored in the other.
 */
#include "net/SMapServerHeader.h"

#include <QtEndian>

QByteArray SMapServerHeader::toBytes() const
{
    // The fields fill the array without gaps (4 + 4 + 8 + 4 + 2 + 2 + 4 = 28), so no byte is left
    // unset.
    uchar p[kBytes];
    qToLittleEndian<qint32>(clientWord0, p + 0);
    qToLittleEndian<qint32>(clientWord1, p + 4);
    qToLittleEndian<qint64>(bodyLength, p + 8);
    qToLittleEndian<qint32>(bufferCount, p + 16);
    qToLittleEndian<quint16>(mode, p + 20);
    qToLittleEndian<quint16>(status, p + 22);
    qToLittleEndian<qint32>(clientTag, p + 24);
    return QByteArray(reinterpret_cast<const char*>(p), kBytes);
}

bool SMapServerHeader::fromBytes(const QByteArray& data)
{
    // Checked before any field is written: short data leaves the header as it was.
    if (data.size() < kBytes)
        return false;
    const uchar* p = reinterpret_cast<const uchar*>(data.constData());
    clientWord0 = qFromLittleEndian<qint32>(p + 0);
    clientWord1 = qFromLittleEndian<qint32>(p + 4);
    bodyLength = qFromLittleEndian<qint64>(p + 8);
    bufferCount = qFromLittleEndian<qint32>(p + 16);
    mode = qFromLittleEndian<quint16>(p + 20);
    status = qFromLittleEndian<quint16>(p + 22);
    clientTag = qFromLittleEndian<qint32>(p + 24);
    return true;
}
