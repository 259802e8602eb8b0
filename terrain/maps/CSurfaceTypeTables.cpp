/*
 * Copies the region, water, road and marking descriptions of decoded vector tiles into four mapped
 * GPU tables, each entry at the index its key gives. create() has to come first, since update()
 * passes over a table without a mapped pointer, and the bind methods then hand ranges of the same
 * buffers to the drawing code. Material texture handles take two paths: those of regions and water
 * bottoms become resident during update(), while those of roads and markings gather in sets until
 * one of the two resident calls is made. release() empties tables, counts, hash and sets together.
 */
#include "terrain/maps/CSurfaceTypeTables.h"

#include "scene3d/core/CResourceTables.h"

#include "app/GLCurrent.h"
#include "app/SGLExtensionTable.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

using namespace surfacemap;

namespace
{
// Checks a key against its table; logs and refuses a key past it.
bool keyFits(const char* table, int key, int capacity)
{
    // The capacity itself is already outside: a table of 256 entries takes key 255 and refuses
    // 256.
    if (key < capacity)
        return true;
    qWarning().noquote() << QStringLiteral("surface tables: %1 key %2 outside the table of %3 entries, dropped")
                                .arg(QLatin1String(table))
                                .arg(key)
                                .arg(capacity);
    return false;
}

void logBadRecord(const char* table, int key, const QString& reason)
{
    qWarning().noquote()
        << QStringLiteral("surface tables: %1 %2 dropped: %3").arg(QLatin1String(table)).arg(key).arg(reason);
}

void makeMaterialResident(int material)
{
    // A negative index stands for no material, so there is no model entry to read.
    if (material < 0)
        return;
    QSet<quint64> handles;
    readModelEntry(material).collectTextureHandles(handles);
    makeHandlesResident(handles);
}

void bindRange(GLenum target, GLuint binding, GLuint buffer, int count, int recordSize)
{
    // OpenGL rejects a buffer range of size zero, so an empty table leaves the binding point as it
    // was.
    if (count <= 0 || buffer == 0)
        return;
    // The range starts at 0 and covers whole records: three regions of 64 bytes bind bytes 0 to
    // 191.
    if (QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions())
        f->glBindBufferRange(target, binding, buffer, 0, GLsizeiptr(count) * recordSize);
}
} // namespace

void makeHandlesResident(const QSet<quint64>& handles)
{
    // Without bindless texture support in the current context the call does nothing.
    SGLExtensionTable* ext = currentGLExtensions();
    if (!ext || !ext->glMakeTextureHandleResidentARB || !ext->glIsTextureHandleResidentARB)
        return;
    // Making a handle resident twice is an OpenGL error, so its state is asked first; 0 is no
    // handle.
    for (quint64 handle : handles)
        if (handle != 0 && !ext->glIsTextureHandleResidentARB(handle))
            ext->glMakeTextureHandleResidentARB(handle);
}

CSurfaceTypeTables::~CSurfaceTypeTables()
{
    // The tables are GL objects, so the context must be current here unless release() has emptied
    // them earlier.
    release();
}

bool CSurfaceTypeTables::create()
{
    bool ok = m_regions.create(kRegionTableSize * int(sizeof(SResourceRegionBlock)));
    // The call stands before "&& ok" so that each table is still tried after an earlier one has
    // failed.
    ok = m_water.create(kWaterTableSize * int(sizeof(SWaterBlock))) && ok;
    ok = m_roads.create(kRoadTableSize * int(sizeof(SRoadBlock))) && ok;
    ok = m_markings.create(kMarkingTableSize * int(sizeof(SRoadMarkingBlock))) && ok;
    // Records name roads and markings by their keys, which may come before (or without) their descriptions: every
    // entry starts as "none" (no materials), which the programs draw as nothing.
    if (m_roads.pointer)
        std::fill_n(m_roads.data<SRoadBlock>(), kRoadTableSize, SRoadBlock{});
    if (m_markings.pointer) {
        SRoadMarkingBlock none;
        // The material index sits in the upper 16 bits of this field, where update() reads it back
        // with a shift by 16.
        none.materialIndexType = quint32(kNoMaterial) << 16;
        std::fill_n(m_markings.data<SRoadMarkingBlock>(), kMarkingTableSize, none);
    }
    return ok;
}

void CSurfaceTypeTables::release()
{
    m_regions.release();
    m_water.release();
    m_roads.release();
    m_markings.release();
    // With the counts at 0, bindRegions() and bindWater() bind nothing until new records arrive.
    m_regionCount = m_waterCount = m_roadCount = m_markingCount = 0;
    m_regionHash.clear();
    m_roadHandles.clear();
    m_markingHandles.clear();
}

void CSurfaceTypeTables::update(const SVector3DTile& tile)
{
    QString error;
    if (m_regions.pointer) {
        for (const auto& entry : regionList(tile)) {
            if (!keyFits("region", entry.first, kRegionTableSize))
                continue;
            SResourceRegionBlock& block = m_regions.data<SResourceRegionBlock>()[entry.first];
            SResourceRegionBlock parsed = block;
            // Parsing fills a copy, and the mapped entry is written only on success, so a bad
            // record leaves the earlier description in use.
            if (!parseRegionRecord(entry.second, &parsed, &error)) {
                logBadRecord("region", entry.first, error);
                continue;
            }
            // The count follows the highest key, not the number of records: keys 2 and 7 alone
            // give 8, and the entries between them are bound as well.
            m_regionCount = std::max(m_regionCount, int(entry.first) + 1);
            block = parsed;
            for (int i = 0; i < 7; ++i)
                makeMaterialResident(parsed.splattingMaterials[i]);
            for (int i = 0; i < 3; ++i)
                makeMaterialResident(parsed.roadMarkingMaterials[i]);
            // A later record with the same region key replaces the forest and field index stored
            // before.
            m_regionHash.insert(entry.first, qMakePair(quint16(parsed.forestIndex), quint16(parsed.fieldIndex)));
        }
    }
    if (m_water.pointer) {
        for (const auto& entry : waterList(tile)) {
            if (!keyFits("water", entry.first, kWaterTableSize))
                continue;
            // Unlike regions and roads, water parsing starts from a fresh block, so nothing of the
            // entry's earlier content reaches the parser.
            SWaterBlock parsed;
            if (!parseWaterRecord(entry.second, &parsed, &error)) {
                logBadRecord("water", entry.first, error);
                continue;
            }
            m_waterCount = std::max(m_waterCount, int(entry.first) + 1);
            m_water.data<SWaterBlock>()[entry.first] = parsed;
            makeMaterialResident(parsed.bottomMaterialIndex);
        }
    }
    if (m_roads.pointer) {
        for (const auto& entry : roadList(tile)) {
            if (!keyFits("road", entry.first, kRoadTableSize))
                continue;
            SRoadBlock& block = m_roads.data<SRoadBlock>()[entry.first];
            SRoadBlock parsed = block;
            if (!parseRoadRecord(entry.second, &parsed, &error)) {
                logBadRecord("road", entry.first, error);
                continue;
            }
            m_roadCount = std::max(m_roadCount, int(entry.first) + 1);
            block = parsed;
            readModelEntry(parsed.materialIndexAreal).collectTextureHandles(m_roadHandles);
            // A road may come without a linear material, given as a negative index. The handles
            // are only collected here; the set grows until release().
            if (parsed.materialIndexLinear >= 0)
                readModelEntry(parsed.materialIndexLinear).collectTextureHandles(m_roadHandles);
        }
    }
    if (m_markings.pointer) {
        for (const auto& entry : markingList(tile)) {
            if (!keyFits("marking", entry.first, kMarkingTableSize))
                continue;
            SRoadMarkingBlock parsed;
            if (!parseMarkingRecord(entry.second, &parsed, &error)) {
                logBadRecord("marking", entry.first, error);
                continue;
            }
            m_markingCount = std::max(m_markingCount, int(entry.first) + 1);
            m_markings.data<SRoadMarkingBlock>()[entry.first] = parsed;
            // The shift drops the type half: 0x00050002 gives material 5.
            readModelEntry(int(parsed.materialIndexType >> 16)).collectTextureHandles(m_markingHandles);
        }
    }
}

void CSurfaceTypeTables::bindRegions(GLuint binding) const
{
    bindRange(GL_SHADER_STORAGE_BUFFER, binding, m_regions.buffer, m_regionCount, int(sizeof(SResourceRegionBlock)));
}

void CSurfaceTypeTables::bindWater(GLuint binding) const
{
    bindRange(GL_UNIFORM_BUFFER, binding, m_water.buffer, m_waterCount, int(sizeof(SWaterBlock)));
}

// The road and marking programs index these tables with keys from the settings records: the whole table is bound.
void CSurfaceTypeTables::bindRoads(GLuint binding) const
{
    bindRange(GL_UNIFORM_BUFFER, binding, m_roads.buffer, kRoadTableSize, int(sizeof(SRoadBlock)));
}

void CSurfaceTypeTables::bindMarkings(GLuint binding) const
{
    bindRange(GL_UNIFORM_BUFFER, binding, m_markings.buffer, kMarkingTableSize, int(sizeof(SRoadMarkingBlock)));
}

void CSurfaceTypeTables::bindSharedMaterials()
{
    bindModelBuffer();
    bindMaterialBuffer();
}

void CSurfaceTypeTables::makeRoadHandlesResident()
{
    // This can be repeated after each update(): handles that are already resident are passed over,
    // and those added since are picked up.
    makeHandlesResident(m_roadHandles);
}

void CSurfaceTypeTables::makeMarkingHandlesResident()
{
    makeHandlesResident(m_markingHandles);
}
