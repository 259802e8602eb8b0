/*
 * Reads the variable-length items of a command block. A length or count is read first and checked
 * against the bytes left, then the bytes are copied out and the position moves past them. A failed
 * check ends in fail(), which also puts the position at the end, so a later read of one or more
 * bytes fails too.
 */
#include "net/CCommandBlockReader.h"

bool CCommandBlockReader::readBytes(qint32 n, QByteArray& out)
{
    out.clear();
    if (n < 0 || n > remaining())
        return fail();
    out = QByteArray(reinterpret_cast<const char*>(m_data + m_pos), n);
    m_pos += n;
    return true;
}

bool CCommandBlockReader::readString(QString& out)
{
    out = QString();
    quint32 bytes = 0;
    if (!readUInt32(bytes))
        return false;
    if (bytes == 0xFFFFFFFFu)
        return true; // null string
    // UTF-16 code units: an odd byte count is corrupt, as with Qt's own reader.
    if ((bytes & 1u) != 0 || bytes > quint32(remaining()))
        return fail();
    const int units = int(bytes / 2);
    out.resize(units);
    const uchar* src = m_data + m_pos;
    QChar* dst = out.data();
    for (int i = 0; i < units; ++i)
        dst[i] = QChar(qFromBigEndian<quint16>(src + 2 * i));
    m_pos += int(bytes);
    return true;
}

bool CCommandBlockReader::readStringList(QStringList& out)
{
    out.clear();
    quint32 count = 0;
    if (!readUInt32(count))
        return false;
    // Each string takes at least its 4-byte length.
    if (quint64(count) * 4u > quint64(remaining()))
        return fail();
    // The 64-bit product above keeps a count of 0x40000000 from wrapping to 0 bytes; past the
    // check the count fits an int.
    out.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QString s;
        if (!readString(s)) {
            // Strings read before the failure are discarded, so the caller gets no partial list.
            out.clear();
            return false;
        }
        out.append(s);
    }
    return true;
}

bool CCommandBlockReader::readByteArray(QByteArray& out)
{
    out = QByteArray();
    quint32 length = 0;
    if (!readUInt32(length))
        return false;
    if (length == 0xFFFFFFFFu)
        return true; // null array
    if (length > quint32(remaining()))
        return fail();
    return readBytes(qint32(length), out);
}
