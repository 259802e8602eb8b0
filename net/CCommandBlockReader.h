#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtEndian>
#include <QtGlobal>

#include <cstring>
#include <type_traits>

// Reads one command block: big-endian stream integers, Qt's stream forms of strings, string lists and byte
// arrays (stream version 5.12), and raw little-endian records copied byte for byte.
//
// Every read either delivers the whole item or fails and leaves the reader "short": a command that fails a
// read was cut off by the end of the block (or announces more than the block holds) and must not be applied.
// Counts are checked against the bytes left before anything is allocated.
class CCommandBlockReader
{
public:
    explicit CCommandBlockReader(const QByteArray& block)
        : m_data(reinterpret_cast<const uchar*>(block.constData())), m_size(block.size())
    {}
    CCommandBlockReader(const uchar* data, int size) : m_data(data), m_size(size < 0 ? 0 : size) {}

    bool atEnd() const { return m_pos >= m_size; }
    bool isShort() const { return m_short; }
    int position() const { return m_pos; }
    int remaining() const { return m_size - m_pos; }

    bool readInt32(qint32& v) { return readBig(v); }
    bool readUInt32(quint32& v) { return readBig(v); }
    bool readUInt16(quint16& v) { return readBig(v); }
    bool readInt64(qint64& v) { return readBig(v); }
    bool readUInt64(quint64& v) { return readBig(v); }
    bool readInt8(qint8& v) { return readBig(v); }

    // A raw record: sizeof(T) bytes copied as they are.
    template <typename T>
    bool readRaw(T& record)
    {
        static_assert(std::is_trivially_copyable<T>::value, "raw records are plain bytes");
        if (!take(int(sizeof(T))))
            return false;
        std::memcpy(static_cast<void*>(&record), m_data + m_pos - int(sizeof(T)), sizeof(T));
        return true;
    }

    // n raw records; a negative count reads nothing, a count beyond the bytes left fails.
    template <typename T>
    bool readRawVector(qint32 n, QVector<T>& out)
    {
        out.clear();
        if (n <= 0)
            return true;
        if (qint64(n) * qint64(sizeof(T)) > qint64(remaining()))
            return fail();
        out.resize(n);
        std::memcpy(static_cast<void*>(out.data()), m_data + m_pos, size_t(n) * sizeof(T));
        m_pos += n * int(sizeof(T));
        return true;
    }

    // Raw bytes of a given length (no length prefix).
    bool readBytes(qint32 n, QByteArray& out);
    // Qt stream forms.
    bool readString(QString& out);
    bool readStringList(QStringList& out);
    bool readByteArray(QByteArray& out);

    // Pointer to the bytes not yet read.
    const uchar* current() const { return m_data + m_pos; }
    bool skip(int n) { return take(n); }
    // For a caller that finds a count running past the block: the reader becomes short; returns false.
    bool markShort() { return fail(); }

private:
    bool fail()
    {
        m_short = true;
        m_pos = m_size;
        return false;
    }
    bool take(int n)
    {
        if (n < 0 || n > m_size - m_pos)
            return fail();
        m_pos += n;
        return true;
    }
    template <typename T>
    bool readBig(T& v)
    {
        if (!take(int(sizeof(T))))
            return false;
        v = qFromBigEndian<T>(m_data + m_pos - int(sizeof(T)));
        return true;
    }

    const uchar* m_data = nullptr;
    int m_size = 0;
    int m_pos = 0;
    bool m_short = false;
};
