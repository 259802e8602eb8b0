/*
 * Turns the model, mesh, light and object type data of a server answer into entries of the shared
 * resource tables. The setters take their items one by one, each under a write lock or slot
 * writer, read and check the data first and store it after that. A bad item is logged and dropped
 * while the rest of the list goes on. Meshes, lights and object types set their loaded flag last,
 * so a dropped item can be delivered again. Materials get their textures through a cache with a
 * lock of its own.
 */
#include "scene3d/core/CModelResources.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/GLCurrent.h"
#include "scene3d/core/ObjectPartRecords.h"
#include "scene3d/core/TileObjectResources.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace
{
// What the texture creators receive for a texture record's data. Level 0 of an image asked to be taken to linear
// colours is converted here, unless the GPU format decodes sRGB itself.
STextureDescription describe(const STextureData& data)
{
    STextureDescription d;
    d.width = quint16(data.width);
    d.height = quint16(data.height);
    quint32 extra = texflags::kSharedShape;
    if (data.levelCount == 0)
        extra |= texflags::kGenerateMipmaps;
    if (data.compressedTexels)
        extra |= texflags::kCompressed;
    d.flags = texflags::make(data.layers, data.wrapS, data.wrapT, data.formatIndex, 0, extra);
    d.levels = data.levelCount;
    for (int i = 0; i < data.levels.size(); ++i) {
        d.levelData.append(data.levels[i]);
        d.levelSizes.append(qMakePair(data.levelSizes[i].width(), data.levelSizes[i].height()));
    }
    d.tableData = data.stochasticTable;
    d.vectorData = data.stochasticVectors;
    const bool srgb = textureRecordIsSrgb(data.formatIndex);
    // Compressed levels are left alone because their bytes are blocks and not the RGBA pixels the
    // loop below works on.
    if (data.linearize && !srgb && !d.levelData.isEmpty() && !d.levelData[0].isEmpty() && !data.compressedTexels) {
        QByteArray& level = d.levelData[0];
        // Layers lie one after another with 4 bytes a pixel: at 256 x 256 a layer takes 262144
        // bytes, so layer 2 starts at byte 524288. The loop ends before a layer that the data does
        // not hold in full, and the 64-bit type keeps these products from overflowing.
        const qint64 layerBytes = qint64(data.width) * data.height * 4;
        for (int layer = 0; layer < data.layers && (layer + 1) * layerBytes <= level.size(); ++layer) {
            // The image wraps the layer's bytes without copying them, so changes to its pixels
            // land in the level itself. The call to data() detaches the byte array first, which
            // leaves the caller's texture record unconverted.
            QImage image(reinterpret_cast<uchar*>(level.data()) + layer * layerBytes, data.width, data.height,
                         data.width * 4, QImage::Format_RGBA8888);
            linearizeImage(image, srgb);
        }
    }
    return d;
}

QString dropped(const char* what, int index, const QString& reason)
{
    return QStringLiteral("%1 %2 dropped: %3").arg(QLatin1String(what)).arg(index).arg(reason);
}
} // namespace

CModelResources::CModelResources(CResourceTables& tables) : m_tables(tables)
{}

// Stores models whole or not at all up to the point of writing: one unreadable material drops the
// complete model, and nothing has been reserved by then. Textures are created only after the slots
// are reserved, so a rejected model costs no GL objects.
void CModelResources::setModelResources(const SIdBlobList16& models)
{
    for (const auto& item : models) {
        const int slot = item.first;
        CModelSlotWriter writer(m_tables, slot);
        if (writer.skip())
            continue;
        // Everything of the model is read and checked before a slot, a texture or a record is touched.
        QVector<SMaterialRecord> records;
        QString error;
        QString warnings;
        if (!readModelData(item.second, records, &error)) {
            qWarning().noquote() << dropped("model at material slot", slot, error);
            continue;
        }
        QVector<SAssembledMaterial> materials(records.size());
        bool ok = true;
        // Stops at the first failure, so the error logged below is that material's. The byte
        // budget is handed over by address and carries over from one material, and one model, to
        // the next.
        for (int i = 0; i < records.size() && ok; ++i)
            ok = assembleMaterial(records[i], materials[i], &error, &warnings, m_maxTextureBytes, &m_answerBytesLeft);
        if (!ok) {
            qWarning().noquote() << dropped("model at material slot", slot, error);
            continue;
        }
        if (!warnings.isEmpty())
            qWarning().noquote() << QStringLiteral("model at material slot %1: %2").arg(slot).arg(warnings);
        if (!writer.reserve(materials.size()))
            continue;
        for (int i = 0; i < materials.size(); ++i) {
            // A model's materials take consecutive slots: a model at slot 40 with three materials
            // covers 40, 41 and 42. This slot, not the model's, goes into the texture cache key.
            const int materialSlot = slot + i;
            SMaterialRecords r = buildMaterialRecords(
                materials[i], i, materials.size(),
                [this, materialSlot](quint8 kind, const SMaterialPropertyEntry& entry, bool stochastic) {
                    return getMaterialTextures(materialSlot, kind, entry, stochastic);
                });
            // The stochastic record is appended first because its index has to be in the GPU
            // record before that is written.
            if (r.stochastic)
                r.gpu.stochasticIndex = m_tables.appendStochasticMaterial(r.stochasticRecord);
            if (!writer.writeMaterial(i, r.gpu, r.entry))
                break;
        }
        // Also reached when writing a material failed and the loop was left early.
        writer.finish();
    }
}

QList<STextureItem> CModelResources::getMaterialTextures(int slot, quint8 kind, const SMaterialPropertyEntry& entry,
                                                         bool stochastic)
{
    // The low 8 bits hold the kind and the bits above them the slot, so slot 5 with kind 3 gives 5
    // * 256 + 3 = 1283, and no two kinds of a slot share a key.
    const quint32 key = (quint32(slot) << 8) | kind;
    // Held for writing from the lookup to the insert. With a read lock for the lookup alone, two
    // threads could both miss the key and create the same textures twice.
    QWriteLocker lock(&m_textureCacheLock);
    const auto known = m_textureCache.constFind(key);
    if (known != m_textureCache.constEnd())
        return known.value();
    QList<STextureItem> items;
    const STextureDescription description = describe(entry.texture);
    const SBindlessTexture texture = createBindlessTexture(description);
    // The order is fixed: the image itself comes first, followed for stochastic materials by the
    // table and then the vectors. A caller gets one item or three.
    items.append(STextureItem{texture.handle, texture.texture});
    if (stochastic) {
        const SBindlessTexture table = createTextureStochastic(description);
        items.append(STextureItem{table.handle, table.texture});
        const SBindlessTexture vectors = createTextureVectors(description);
        items.append(STextureItem{vectors.handle, vectors.texture});
    }
    m_textureCache.insert(key, items);
    return items;
}

void CModelResources::setMeshResources(const SIdBlobList16& meshes)
{
    for (const auto& item : meshes) {
        const int index = item.first;
        // The lock lives until the end of the iteration and so spans the loaded check, the append
        // and the setting of the flag. Two deliveries of one mesh therefore cannot both append its
        // vertices; the later one finds it loaded and is skipped.
        TEntryWriteLock<SMeshEntry> lock = m_tables.lockMeshForWrite(index);
        if (!lock.isValid() || lock.entry().loaded)
            continue;
        SObjectMesh mesh;
        QString error;
        if (!readObjectMesh(item.second, mesh, &error)) {
            qWarning().noquote() << dropped("mesh", index, error);
            continue;
        }
        if (mesh.positions.size() > 65535)
            qDebug() << "meshes should contain no more than 65535 vertices";
        static_assert(sizeof(SMeshTriangle) == 3 * sizeof(CResourceTables::PoolIndex),
                      "mesh triangles are stored in the pool's index width");
        CResourceTables::SMeshData data;
        const float bboxMin[3] = {mesh.bboxMin.x(), mesh.bboxMin.y(), mesh.bboxMin.z()};
        const float bboxMax[3] = {mesh.bboxMax.x(), mesh.bboxMax.y(), mesh.bboxMax.z()};
        for (int i = 0; i < 3; ++i) {
            data.box.min[i] = bboxMin[i];
            data.box.max[i] = bboxMax[i];
        }
        // These are pointers into the vectors of mesh, not copies. The mesh has to stay alive and
        // unchanged until appendMesh returns.
        data.positions = reinterpret_cast<const float*>(mesh.positions.constData());
        data.normals = reinterpret_cast<const float*>(mesh.normals.constData());
        data.texCoords = reinterpret_cast<const float*>(mesh.texCoords.constData());
        data.triangles = reinterpret_cast<const CResourceTables::PoolIndex*>(mesh.triangles.constData());
        data.vertexCount = mesh.positions.size();
        data.triangleCount = mesh.triangles.size();
        qint32 baseVertex = 0;
        qint32 firstIndex = 0;
        // On failure the entry keeps its old values and stays unloaded. On success the two offsets
        // tell where the mesh begins in the shared pools, and the entry needs both to find it
        // again.
        if (!m_tables.appendMesh(index, data, &baseVertex, &firstIndex))
            continue;
        SMeshEntry& entry = lock.entry();
        for (int i = 0; i < 3; ++i) {
            entry.bboxMin[i] = bboxMin[i];
            entry.bboxMax[i] = bboxMax[i];
        }
        entry.baseVertex = baseVertex;
        entry.firstIndex = firstIndex;
        entry.ranges = QList<SMeshRange>(mesh.ranges.cbegin(), mesh.ranges.cend());
        entry.loaded = 1;
    }
}

// Reads a light and its distributions, converts them, uploads the distribution texture if there is
// one, and then writes the GPU record and the table entry. The order matters because the record
// carries the texture's handle.
void CModelResources::setLightResources(const SIdBlobList16& lights)
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    for (const auto& item : lights) {
        const int index = item.first;
        TEntryWriteLock<SLightEntry> lock = m_tables.lockLightForWrite(index); // 819 and above: "cannot add new Light"
        if (!lock.isValid() || lock.entry().loaded)
            continue;
        SLightRecord record;
        QVector<SLightDistribution> distributions;
        QString error;
        // Distribution mode 1 reads one distribution, 2 and 3 two in a row.
        if (!readLightRecord(item.second, record, &error)
            || !readLightDistributions(record.distributionData, qMin(record.distributionMode(), 2), distributions,
                                       &error)) {
            qWarning().noquote() << dropped("light", index, error);
            continue;
        }
        SLightConversion light = convertLight(record, distributions);

        bindless::PooledTexture distribution;
        // A light without distribution layers, or a call without a current context, goes on with
        // an empty texture; its record and entry are still written.
        if (light.distributionLayers > 0 && gl) {
            bindless::PoolSampling sampling;
            sampling.minFilter = GL_LINEAR;
            sampling.magFilter = GL_LINEAR;
            distribution = bindless::createPooledTexture(GL_TEXTURE_1D_ARRAY, 1, GL_R16F, kLightDistributionTexels, 1,
                                                         light.distributionLayers, sampling);
            // In a 1D array texture the second dimension counts layers, so a single 2D upload
            // covers them together: one row of kLightDistributionTexels floats for each layer.
            if (distribution.view)
                gl->glTextureSubImage2D(distribution.view, 0, 0, 0, kLightDistributionTexels, light.distributionLayers,
                                        GL_RED, GL_FLOAT, light.distributionTexels.constData());
            light.gpu.distribution = distribution.handle;
        }
        // Until the entry below takes over the texture, this function owns it. When the record
        // cannot be written, no entry will refer to the texture, so it is released here or it
        // would leak.
        if (!m_tables.writeLightRecord(index, light.gpu)) {
            if (distribution.view)
                bindless::releasePooledTexture(distribution.view);
            continue;
        }
        SLightEntry& entry = lock.entry();
        for (int i = 0; i < 3; ++i) {
            entry.bboxMin[i] = light.boxMin[i];
            entry.bboxMax[i] = light.boxMax[i];
        }
        entry.record = record;
        // The handle serves for sampling, while the view is the name needed to release the texture
        // later, so the entry keeps both.
        entry.distributionHandle = distribution.handle;
        entry.distributionTexture = distribution.view;
        entry.loaded = 1;
    }
}

namespace
{
// Object types as the tile delivers them, either way: each type's parts read by `read` (false with a reason for a
// bad one); a type already loaded keeps its first delivery.
template <typename TList, typename TRead>
void setObjectTypes(CResourceTables& tables, const TList& types, TRead read)
{
    // Shared by both delivery forms, which differ only in the read function. Parts are collected
    // in a local list, so a type that fails halfway leaves nothing behind in its entry.
    for (const auto& item : types) {
        const int typeId = item.first;
        TEntryWriteLock<STileResourceEntry> lock = tables.lockTileResourceForWrite(typeId);
        if (!lock.isValid() || lock.entry().loaded)
            continue;
        QList<SObjectPart> parts;
        QString error;
        if (!read(item.second, parts, &error)) {
            qWarning().noquote() << dropped("object type", typeId, error);
            continue;
        }
        // Done before the parts enter the table, so that a reader of a loaded type finds its
        // transforms already computed.
        computePivotTransforms(parts);
        lock.entry().parts.append(parts);
        lock.entry().loaded = 1;
    }
}
} // namespace

// Takes object types as raw records. Entries with the animation id are filtered out first, since
// otherwise they would be parsed as parts and could occupy a type's entry.
void CModelResources::setObjectTypeResources(const SIdBlobList16& types)
{
    // The tile's animation descriptions share the list; they are no type (the scene's tile-cache update reads them).
    SIdBlobList16 typeRecords;
    typeRecords.reserve(types.size());
    for (const auto& item : types)
        if (item.first != kTileAnimationEntry)
            typeRecords.append(item);
    setObjectTypes(m_tables, typeRecords, [](const QByteArray& records, QList<SObjectPart>& parts, QString* error) {
        return readObjectPartRecords(records, parts, error);
    });
}

// Takes object types whose instances are already decoded. It fills the same table as the raw form,
// so whichever form delivers a type first wins.
void CModelResources::setObjectTypeInstances(const QVector<QPair<quint16, QVector<SObjectInstance>>>& types)
{
    setObjectTypes(m_tables, types,
                   [](const QVector<SObjectInstance>& instances, QList<SObjectPart>& parts, QString* error) {
                       return readObjectPartInstances(instances, parts, error);
                   });
}
