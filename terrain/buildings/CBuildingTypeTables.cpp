/*
 * Turns the type descriptions carried by prepared tiles into table rows placed by type id, and
 * collects the texture handles of the materials those rows name. The buffers must be created
 * before an update for its rows to reach the programs. Tiles that describe the same id overwrite
 * each other, so the last one read counts. Building rows are also kept in ordinary memory; bridge
 * rows live only in their buffer. The handle sets grow with each update and are made resident by
 * separate calls.
 */
#include "terrain/buildings/CBuildingTypeTables.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/PreparedTileData.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

using namespace buildings;

// Full size from the start, so any id below the limit can be stored directly and the pointer from
// buildingTypes() is not moved by later updates.
CBuildingTypeTables::CBuildingTypeTables() : m_buildingTypes(size_t(kMaxBuildingTypes)) {}

bool CBuildingTypeTables::create()
{
    bool ok = m_buildingTypeBuffer.create(kMaxBuildingTypes * int(sizeof(SBuildingSettings)));
    // The call stands before "&& ok" so that the second buffer is attempted even when the first
    // failed.
    ok = m_bridgeTypeBuffer.create(kMaxBridgeTypes * int(sizeof(SBridgeSettings))) && ok;
    std::memset(m_buildingTypeBuffer.pointer, 0, size_t(m_buildingTypeBuffer.byteSize));
    std::memset(m_bridgeTypeBuffer.pointer, 0, size_t(m_bridgeTypeBuffer.byteSize));
    return ok;
}

void CBuildingTypeTables::release()
{
    m_buildingTypeBuffer.release();
    m_bridgeTypeBuffer.release();
}

void CBuildingTypeTables::updateTileCache(const PreparedTileData* data)
{
    if (!data || data->level == PreparedTileData::kNoTile)
        return;
    const SIdBlobList16& buildingList = buildingTypeList(data->vectorTile);
    const SIdBlobList16& bridgeList = bridgeTypeList(data->vectorTile);
    if (buildingList.isEmpty() && bridgeList.isEmpty())
        return;
    QSet<int> buildingMaterials, bridgeMaterials;
    int refused = 0;
    QString firstReason;
    // Counts each refusal but keeps only the first reason, so a bad tile gives one warning instead
    // of one per row.
    auto refuse = [&](quint16 id, const QString& why) {
        if (refused++ == 0)
            firstReason = QStringLiteral("type %1: %2").arg(id).arg(why);
    };
    for (const auto& item : buildingList) {
        SBuildingSettings row;
        QString error;
        // The id is the row's position in both the copy and the buffer, so this check must precede
        // the writes below.
        if (item.first >= kMaxBuildingTypes) {
            refuse(item.first, QStringLiteral("beyond the %1 rows of the building type table").arg(kMaxBuildingTypes));
            continue;
        }
        if (!parseBuildingType(item.second, &row, &error)) {
            refuse(item.first, error);
            continue;
        }
        m_buildingTypes[item.first] = row;
        if (m_buildingTypeBuffer.pointer)
            std::memcpy(m_buildingTypeBuffer.data<SBuildingSettings>() + item.first, &row, sizeof row);
        // One past the highest id seen, not the number of rows: ids 2 and 7 give 8, and the rows
        // between stay zero until described.
        m_buildingTypeCount = std::max(m_buildingTypeCount, int(item.first) + 1);
        buildingMaterials << row.roofMatIndex << row.wallMatIndex << row.bottomMatIndex;
        // The window material counts only for types with windows; otherwise its index is not
        // looked up.
        if (row.hasWindows)
            buildingMaterials << row.windowMatIndex;
    }
    for (const auto& item : bridgeList) {
        SBridgeSettings row;
        QString error;
        if (item.first >= kMaxBridgeTypes) {
            refuse(item.first, QStringLiteral("beyond the %1 rows of the bridge type table").arg(kMaxBridgeTypes));
            continue;
        }
        if (!parseBridgeType(item.second, &row, &error)) {
            refuse(item.first, error);
            continue;
        }
        if (m_bridgeTypeBuffer.pointer)
            std::memcpy(m_bridgeTypeBuffer.data<SBridgeSettings>() + item.first, &row, sizeof row);
        m_bridgeTypeCount = std::max(m_bridgeTypeCount, int(item.first) + 1);
        bridgeMaterials << row.roadMatIndex << row.supportMatIndex;
    }
    if (refused > 0)
        qWarning().noquote() << QStringLiteral("building renderer: %1 building or bridge types refused (%2)")
                                    .arg(refused)
                                    .arg(firstReason);
    for (int m : buildingMaterials)
        readModelEntry(m).collectTextureHandles(m_buildingHandles);
    for (int m : bridgeMaterials)
        readModelEntry(m).collectTextureHandles(m_bridgeHandles);
    // Zero is not a valid bindless handle, so it must not be passed on to be made resident.
    m_buildingHandles.remove(0);
    m_bridgeHandles.remove(0);
}

void CBuildingTypeTables::makeBuildingHandlesResident() const
{
    makeTextureHandlesResident(QVector<quint64>(m_buildingHandles.begin(), m_buildingHandles.end()));
    bindless::bindSlots();
}

void CBuildingTypeTables::makeBridgeHandlesResident() const
{
    makeTextureHandlesResident(QVector<quint64>(m_bridgeHandles.begin(), m_bridgeHandles.end()));
    bindless::bindSlots();
}
