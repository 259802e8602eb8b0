// The building and bridge type tables of the terrain tiles: the rows the prepared tiles describe, persistently mapped
// for the building and bridge programs, what they hold, and the texture handles of the materials they name. GUI
// thread; owned by CBuildingRenderer.
#pragma once

#include "app/CPersistentBuffer.h"
#include "terrain/buildings/BuildingRecords.h"

#include <QSet>

#include <vector>

struct PreparedTileData;

class CBuildingTypeTables
{
public:
    CBuildingTypeTables();

    // Both tables, zeroed, in the current context; false when one could not be made.
    bool create();
    // The tables' buffers (the rows read so far and the material handles stay).
    void release();

    // Type descriptions of a prepared tile into the two tables; refused rows are logged.
    void updateTileCache(const PreparedTileData* data);
    void makeBuildingHandlesResident() const;
    void makeBridgeHandlesResident() const;

    int buildingTypeCount() const { return m_buildingTypeCount; }
    int bridgeTypeCount() const { return m_bridgeTypeCount; }
    const buildings::SBuildingSettings* buildingTypes() const { return m_buildingTypes.data(); }
    GLuint buildingTypeBuffer() const { return m_buildingTypeBuffer.buffer; }
    GLuint bridgeTypeBuffer() const { return m_bridgeTypeBuffer.buffer; }

private:
    CPersistentBuffer m_buildingTypeBuffer, m_bridgeTypeBuffer;
    std::vector<buildings::SBuildingSettings> m_buildingTypes;
    int m_buildingTypeCount = 0, m_bridgeTypeCount = 0;
    QSet<quint64> m_buildingHandles, m_bridgeHandles;
};
