// One placed object of a 3D vector tile or of a model answer.
#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QVector>

struct SObjectInstance
{
    // Two 4x4 float matrices, column-major. On the wire each column carries only rows 0-2 (three raw floats);
    // row 3 stays (0, 0, 0, 1). A matrix the sender leaves out is the identity.
    float matrixA[16];
    float matrixB[16];
    quint8 kind = 0;
    quint8 variant = 0;
    quint8 state = 0;
    qint32 id = 0;
    qint16 param1 = 0;
    qint16 param2 = 0;
    QVector<quint32> refs; // raw 32-bit values

    SObjectInstance();

    // Smallest wire form: kind, variant, flags, id, state, param1, param2, reference count.
    static constexpr qint64 kMinWireBytes = 1 + 1 + 1 + 4 + 1 + 2 + 2 + 1;
};

// Reads one instance (flags byte: bit 0 matrix A follows, bit 1 matrix B follows). False on a malformed or
// truncated record; the stream's status then tells which.
bool readObjectInstance(QDataStream& stream, SObjectInstance& instance);

// int32 count, then that many instances. Emptied on failure.
bool readObjectInstanceList(QDataStream& stream, QVector<SObjectInstance>& list);

Q_DECLARE_METATYPE(SObjectInstance)
