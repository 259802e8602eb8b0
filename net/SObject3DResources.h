// The model record: the resources of one 3D object model as a map server or the controlling host sends them.
#pragma once

#include "net/SObjectInstance.h"

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>
#include <QPair>
#include <QVector>

// A list of (16-bit id, blob) pairs; the blobs belong to the 3D renderers that consume them.
using SIdBlobList16 = QVector<QPair<quint16, QByteArray>>;
// A list of (8-bit id, blob) pairs.
using SIdBlobList8 = QVector<QPair<quint8, QByteArray>>;

// One part of a model: two raw 32-bit values and the instances placed with it.
struct SModelPart
{
    quint32 first = 0;
    quint32 second = 0;
    QVector<SObjectInstance> instances;
};

// Six implicitly shared containers; copies share them.
struct SObject3DResources
{
    SIdBlobList16 models; // list 1
    SIdBlobList16 meshes; // list 2
    SIdBlobList16 lights; // list 3
    SIdBlobList16 list4;
    SIdBlobList16 list5;
    QVector<SModelPart> parts;

    // Wire: lists 1, 2, 3, then list 5, then list 4 (each int32 count of uint16 id + byte array), then int32 part
    // count and per part: 4 raw bytes (second), 4 raw bytes (first), instance list.
    static constexpr qint64 kMinWireBytes = 6 * 4;
};

// Reads the model record. On failure every container is left empty.
bool readObject3DResources(QDataStream& stream, SObject3DResources& resources);

// The answer of a model request (mode 66): uint16 model type, int32 model subtype, uint8 present flag, then the
// model record when the flag is not 0.
struct SModelAnswer
{
    quint16 type = 0;
    qint32 subtype = 0;
    bool present = false;
    SObject3DResources resources;
};

// Reads a whole mode-66 answer body. False when it is malformed or truncated.
bool readModelAnswer(const QByteArray& body, SModelAnswer& answer);

// The body of a model request (mode 66): uint16 model type, int32 model subtype.
QByteArray writeModelRequest(quint16 type, qint32 subtype);

Q_DECLARE_METATYPE(SObject3DResources)
