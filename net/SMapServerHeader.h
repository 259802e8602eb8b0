// The 28-byte header before every map-server request and answer. Every field is little-endian.
#pragma once

#include <QByteArray>
#include <QtGlobal>

struct SMapServerHeader
{
    qint32 clientWord0 = 0; // offset 0
    qint32 clientWord1 = 0; // offset 4
    qint64 bodyLength = 0;  // offset 8: body size in bytes (an answer: the total of all its buffers)
    qint32 bufferCount = 0; // offset 16: 0 no body, 1 one buffer, anything else a list of buffers
    quint16 mode = 0;       // offset 20
    quint16 status = 0;     // offset 22: 0 success, 128 the application must quit, else failure
    qint32 clientTag = 0;   // offset 24

    static constexpr int kBytes = 28;

    // Status of an answer that asks the application to quit.
    static constexpr quint16 kStatusQuit = 128;

    QByteArray toBytes() const;
    // Fills the header from the first kBytes bytes of data; false when data is shorter.
    bool fromBytes(const QByteArray& data);
};
