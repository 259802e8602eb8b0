#pragma once

#include "net/SObject3DResources.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/ModelResourceRecords.h"

#include <QHash>
#include <QReadWriteLock>

// The three writers that turn the model, mesh and light items of object and tile answers into entries of the shared
// tables and records of their GPU buffers, with the material textures they share. Resource thread only, with its
// context current; the same writers serve both kinds of answer, in the order models, meshes, lights.
//
// A record that cannot be read (one that does not hold together, see net/ObjectModelRecords.h) is
// dropped whole with one log line; its entry stays not loaded and nothing of it is allocated or uploaded. An item
// whose index is outside its table or buffer (a model whose slots would run past slot 511, a mesh index of 16384
// or more, a light index of 819 or more) is refused the same way, and a stochastic material beyond the 256 records
// of its buffer is drawn without stochastic sampling.
class CModelResources
{
public:
    explicit CModelResources(CResourceTables& tables = resourceTables());
    CModelResources(const CModelResources&) = delete;
    CModelResources& operator=(const CModelResources&) = delete;

    // Material slots: item id = first slot of the model, data = the model data.
    void setModelResources(const SIdBlobList16& models);
    // Mesh entries and the mesh pool: item id = mesh index, data = the mesh data.
    void setMeshResources(const SIdBlobList16& meshes);
    // Light entries and the light buffer: item id = light index, data = the light data.
    void setLightResources(const SIdBlobList16& lights);
    // Part lists of object types: item id = type id, data = the type's part records. A type already loaded is
    // left as it is; a list that cannot be read (see readObjectPartRecords) is dropped with one log line and the
    // type stays not loaded. The entry kTileAnimationEntry (the tile's animation descriptions) is no type: skipped.
    void setObjectTypeResources(const SIdBlobList16& types);
    // Part lists of object types as part instances (type id, its parts), which carry each mesh part's material
    // list: the same rules as above.
    void setObjectTypeInstances(const QVector<QPair<quint16, QVector<SObjectInstance>>>& types);

    // The textures of (slot, kind), made on the first request from the entry's texture data (with stochastic data
    // also its look-up table and its vectors) and the same items on every later one.
    QList<STextureItem> getMaterialTextures(int slot, quint8 kind, const SMaterialPropertyEntry& entry,
                                            bool stochastic);

    // Texel bytes one material texture may decode to (a test knob; the product default is
    // modelrecords::kMaxTextureBytes).
    void setMaxTextureBytes(qint64 bytes) { m_maxTextureBytes = bytes; }

    // Texel bytes the textures of one answer (an object answer, or one tile of a tile answer) may decode to
    // together: a model whose textures would pass what is left is dropped with one log line, before they are
    // decoded. beginAnswer starts the next answer's budget.
    static constexpr qint64 kDefaultAnswerBytes = qint64(192) << 20;
    void setMaxAnswerBytes(qint64 bytes) { m_maxAnswerBytes = bytes; }
    void beginAnswer() { m_answerBytesLeft = m_maxAnswerBytes; }
    qint64 answerBytesLeft() const { return m_answerBytesLeft; }

private:
    CResourceTables& m_tables;
    QHash<quint32, QList<STextureItem>> m_textureCache; // key: slot << 8 | kind
    QReadWriteLock m_textureCacheLock;
    qint64 m_maxTextureBytes = modelrecords::kMaxTextureBytes;
    qint64 m_maxAnswerBytes = kDefaultAnswerBytes;
    qint64 m_answerBytesLeft = kDefaultAnswerBytes;
};
