#pragma once

// The entries of the process-wide resource tables (CResourceTables): one material slot, one mesh of the mesh
// pool, one light, the part list of one object type. Member initialisers are the entries' initial values, which
// a reader gets for an entry that was never written. Lists and byte arrays are implicitly shared, so a copy made
// under the entry's lock is cheap and can be used after the lock is released.

#include "net/ObjectModelRecords.h" // SMeshRange, SLightRecord
#include "scene3d/core/SObjectPart.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QtGlobal>

#include <limits>

// One GPU texture of a material: its bindless handle and its GL name.
struct STextureItem
{
    quint64 handle = 0;
    quint32 texture = 0;
};

// One material slot.
struct SModelEntry
{
    quint8 firstAlbedoItem = 0; // index in textures of the albedo texture's first item, 255: none
    quint8 firstNormalItem = 0; // the same for the normal map
    float textureMeterSize = 0.0f;
    // Albedo, normal, emission, roughness, opacity, height, as the material has them; on the first slot of a
    // model, the textures of all of the model's materials.
    QList<STextureItem> textures;
    quint8 reserved = 0;
    quint8 loaded = 0; // 1 on a model's first slot once all of its slots are written
    quint8 alphaAsOpacity = 0;

    // Adds the handle of every texture to a set (whose owner makes them resident).
    void collectTextureHandles(QSet<quint64>& handles) const
    {
        for (const STextureItem& item : textures)
            handles.insert(item.handle);
    }
};

// One mesh of the mesh pool.
struct SMeshEntry
{
    float bboxMin[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::infinity()};
    float bboxMax[3] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()};
    qint32 baseVertex = 0; // the mesh's first vertex in the pool's vertex arrays
    qint32 firstIndex = 0; // the mesh's first index in the pool's index array
    quint8 loaded = 0;
    QList<SMeshRange> ranges;
};

// One light.
struct SLightEntry
{
    // The box the light reaches, in its model units; empty until written.
    float bboxMin[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::infinity()};
    float bboxMax[3] = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity()};
    quint8 loaded = 0;
    SLightRecord record;
    quint64 distributionHandle = 0;  // bindless handle of the distribution texture, 0: none
    quint32 distributionTexture = 0; // its GL name, 0: none
};

// The part list of one object type.
struct STileResourceEntry
{
    QList<SObjectPart> parts;
    quint8 loaded = 0;
};
