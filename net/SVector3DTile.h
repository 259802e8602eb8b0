// One 3D vector tile as the vector map server (or the controlling host) delivers it.
//
// A key and 39 further items. The fields are numbered in record order; their meaning belongs to the terrain,
// building, vegetation and object code that consumes them, this record only carries them. On the wire the items
// come in a different order (see readVector3DTile). A value type: copies share the containers.
#pragma once

#include "net/SObject3DResources.h"
#include "net/SObjectInstance.h"

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>
#include <QPair>
#include <QVector>

#include <array>
#include <limits>

// A fixed-size record copied raw from the wire.
template <int N>
struct SRawRecord
{
    std::array<char, N> bytes{};
};

struct SVector3DTile
{
    qint64 key = 0;                                                     // 1
    SIdBlobList16 field2, field3, field4, field5;                       // 2-5
    QVector<QPair<quint16, QVector<SObjectInstance>>> field6;           // 6: instances by object type
    QVector<SRawRecord<33>> field7;                                     // 7
    QVector<QPair<qint16, qint16>> field8;                              // 8
    SIdBlobList16 field9, field10, field11, field12;                    // 9-12
    SIdBlobList8 field13;                                               // 13
    SIdBlobList16 field14, field15, field16, field17, field18, field19; // 14-19
    SIdBlobList8 field20;                                               // 20
    QByteArray field21;                                                 // 21
    SIdBlobList8 field22, field23;                                      // 22-23
    QVector<float> field24;                                             // 24
    QVector<SRawRecord<32>> field25;                                    // 25
    QVector<float> field26, field27;                                    // 26-27
    QVector<quint8> field28;                                            // 28
    QVector<SRawRecord<32>> field29, field30;                           // 29-30
    QVector<qint16> field31, field32, field33;                          // 31-33
    float field34 = std::numeric_limits<float>::infinity();             // 34 (raw)
    float field35 = -std::numeric_limits<float>::infinity();            // 35 (raw)
    float field36 = 0.0f; // 36: F (raw); 37-40 carry values only when F > 0
    float field37 = 0.0f, field38 = 0.0f, field39 = 0.0f, field40 = 0.0f; // 37-40 (raw)

    // Key, 29 counted items of at least 4 bytes, F, fields 34-35, three counted int16 lists.
    static constexpr qint64 kMinWireBytes = 8 + 29 * 4 + 4 + 8 + 3 * 4;

    // True when at least one object list (fields 2-6 and 8-20) holds an element.
    bool hasObjects() const;
};

// Reads one record in wire order:
//  1 key; 2-5 fields 2-5; 6 field 6 (int32 n, n x (uint16 type, instance list)); 7 field 7 (int32 n, n x 33 raw);
//  8 field 20; 9 field 8; 10-11 fields 9-10; 12 field 13; 13-14 fields 11-12; 15-16 fields 14-15; 17 field 17;
//  18 field 16; 19-20 fields 18-19; 21 field 21; 22 field 23; 23 field 22; 24 field 24; 25-26 fields 26-27;
//  27 field 28; 28 field 25; 29-30 fields 29-30; 31 F (field 36); when F > 0: 32 field 37, 33 field 39,
//  34 field 38, 35 field 40; then fields 34-35 raw; then fields 31-33.
// Float lists use the stream's floating-point precision (8 bytes per value at the default precision). On failure
// the record is left default.
bool readVector3DTile(QDataStream& stream, SVector3DTile& tile);

// Appends every object list of source (fields 2-6 and 8-20) to the same list of target, when given, and then
// empties the source's object lists; every other field stays.
void moveVectorTileObjects(SVector3DTile& source, SVector3DTile* target);

Q_DECLARE_METATYPE(SVector3DTile)
