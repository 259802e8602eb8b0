#pragma once

#include "terrain/maps/SurfaceData.h"

#include "app/CPersistentBuffer.h"

#include <QHash>
#include <QPair>
#include <QSet>

// The type descriptions that many tiles share, kept in four persistently mapped GPU tables: regions (256 x 64 bytes,
// storage binding 9), water bodies (256 x 16, uniform binding 12), roads and markings (4096 x 16 each, uniform
// binding 11 during their passes). An entry is written at the index its key gives; a table's count is the largest
// index written plus one and never shrinks. Alongside: the region hash (region key -> forest and field index) and the
// texture handles of the road and marking materials.
//
// GUI thread only, with the view's context current: the tables are written here and read by the GPU work the same
// thread issues afterwards.
class CSurfaceTypeTables
{
public:
    CSurfaceTypeTables() = default;
    ~CSurfaceTypeTables();
    CSurfaceTypeTables(const CSurfaceTypeTables&) = delete;
    CSurfaceTypeTables& operator=(const CSurfaceTypeTables&) = delete;

    // Creates and maps the four tables (write, persistent, coherent); false when one could not be made (logged).
    bool create();
    void release();

    // Takes a tile's region, water, road and marking lists into the tables, in that order. A key outside its table
    // or a record that does not parse is dropped with one log line; materials of regions and water bottoms get their
    // texture handles made resident, road and marking materials go to their handle sets.
    void update(const SVector3DTile& tile);

    // Binds the used part of the region and water tables (count x record size from offset 0; nothing while the
    // table is empty) and the whole road and marking tables, whose unsent entries read as "none".
    void bindRegions(GLuint binding = 9) const;
    void bindWater(GLuint binding = 12) const;
    void bindRoads(GLuint binding = 11) const;
    void bindMarkings(GLuint binding = 11) const;
    // Binds the shared material table (uniform 9) and the stochastic materials (storage 31) of the resource tables.
    static void bindSharedMaterials();
    // Makes the road or marking materials' handles resident (they stay resident).
    void makeRoadHandlesResident();
    void makeMarkingHandlesResident();

    int regionCount() const { return m_regionCount; }
    int waterCount() const { return m_waterCount; }
    int roadCount() const { return m_roadCount; }
    int markingCount() const { return m_markingCount; }
    GLuint regionBuffer() const { return m_regions.buffer; }
    GLuint waterBuffer() const { return m_water.buffer; }
    GLuint roadBuffer() const { return m_roads.buffer; }
    GLuint markingBuffer() const { return m_markings.buffer; }
    const surfacemap::SResourceRegionBlock& region(int i) const
    {
        return m_regions.data<surfacemap::SResourceRegionBlock>()[i];
    }
    const surfacemap::SWaterBlock& water(int i) const { return m_water.data<surfacemap::SWaterBlock>()[i]; }
    const surfacemap::SRoadBlock& road(int i) const { return m_roads.data<surfacemap::SRoadBlock>()[i]; }
    const surfacemap::SRoadMarkingBlock& marking(int i) const
    {
        return m_markings.data<surfacemap::SRoadMarkingBlock>()[i];
    }

    // Region key -> (forest index, field index).
    const QHash<quint16, QPair<quint16, quint16>>& regionHash() const { return m_regionHash; }
    const QSet<quint64>& roadHandles() const { return m_roadHandles; }
    const QSet<quint64>& markingHandles() const { return m_markingHandles; }

private:
    CPersistentBuffer m_regions;
    CPersistentBuffer m_water;
    CPersistentBuffer m_roads;
    CPersistentBuffer m_markings;
    int m_regionCount = 0;
    int m_waterCount = 0;
    int m_roadCount = 0;
    int m_markingCount = 0;
    QHash<quint16, QPair<quint16, quint16>> m_regionHash;
    QSet<quint64> m_roadHandles;
    QSet<quint64> m_markingHandles;
};

// Makes every handle of a set resident where it is not yet (through the current extension table).
void makeHandlesResident(const QSet<quint64>& handles);
