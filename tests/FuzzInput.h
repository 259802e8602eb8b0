#pragma once

// Splits a fuzzer's input into the pieces a target needs: bytes, small numbers and lengths taken from the front, the
// rest at the end. Taking more than is left gives what is left (or zeros).

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>

class CFuzzInput
{
public:
    CFuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t left() const { return m_size - m_at; }
    bool empty() const { return m_at >= m_size; }

    quint8 u8() { return empty() ? 0 : m_data[m_at++]; }
    quint16 u16() { return quint16(u8() | (quint16(u8()) << 8)); }
    quint32 u32() { return quint32(u16()) | (quint32(u16()) << 16); }
    // n bytes (fewer when fewer are left), as a copy.
    QByteArray bytes(size_t n)
    {
        n = n < left() ? n : left();
        QByteArray out(reinterpret_cast<const char*>(m_data + m_at), int(n));
        m_at += n;
        return out;
    }
    // A piece whose length (at most maxLength) is the next byte pair.
    QByteArray piece(size_t maxLength) { return bytes(u16() % (maxLength + 1)); }
    QByteArray rest() { return bytes(left()); }
    // count values of T copied from the input (zeros once it runs out).
    template <typename T, typename Vector>
    void fill(Vector& out, int count)
    {
        out.resize(count);
        for (int i = 0; i < count; ++i) {
            const QByteArray b = bytes(sizeof(T));
            T value{};
            std::memcpy(&value, b.constData(), size_t(b.size()));
            out[i] = value;
        }
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};
