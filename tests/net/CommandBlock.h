// Builds 3D command blocks as the host writes them: big-endian codes and counts, raw records as they lie in memory.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QString>
#include <QStringList>

// Each call appends one field to a single byte array and returns the block, so a chain of calls
// spells out the fields in wire order. data() gives what has been written so far.
class Block
{
public:
    Block() : m_out(&m_bytes, QIODevice::WriteOnly) { m_out.setVersion(QDataStream::Qt_5_12); }
    Block& i32(qint32 v)
    {
        m_out << v;
        return *this;
    }
    Block& u16(quint16 v)
    {
        m_out << v;
        return *this;
    }
    Block& u32(quint32 v)
    {
        m_out << v;
        return *this;
    }
    Block& u64(quint64 v)
    {
        m_out << v;
        return *this;
    }
    Block& str(const QString& s)
    {
        m_out << s;
        return *this;
    }
    Block& strings(const QStringList& l)
    {
        m_out << l;
        return *this;
    }
    template <typename T>
    Block& raw(const T& r)
    {
        // Copies sizeof(T) bytes as they stand, padding included and with no length in front, so T
        // must be trivially copyable.
        m_out.writeRawData(reinterpret_cast<const char*>(&r), sizeof(T));
        return *this;
    }
    Block& bytes(const QByteArray& b)
    {
        m_out.writeRawData(b.constData(), b.size());
        return *this;
    }
    const QByteArray& data() const { return m_bytes; }

private:
    // Declared before m_out, which keeps a pointer to it.
    QByteArray m_bytes;
    QDataStream m_out;
};
