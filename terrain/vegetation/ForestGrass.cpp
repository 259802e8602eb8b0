// Grass near the camera: once a frame one indirect command per visible tile of level 20 or deeper and per grass kind
// of its field types, then one multi-draw of points that the geometry stage turns into blades in the G-buffer.
#include "terrain/vegetation/CForestRenderer.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLUniforms.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/STile3D_2.h"
#include "terrain/vegetation/ForestTables.h"
#include "terrain/vegetation/TileVegetation.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

namespace forest
{
namespace
{
constexpr int kGrassColorLevel = 20;
// About 1.032. The grass program receives it once, in the setup step of grassPrograms, so a change
// has no effect on a program already set up.
constexpr float kViewportBorderFactor = 32.0f / 31.0f;
// Storage bindings of the grass pass.
constexpr int kGrassTilesBinding = 17;

// The level-18 record that carries a grass tile's vegetation lists.
const CachedTile_2* vectorDataTile(const STile3D_2& tile)
{
    // The ancestor wins when it is set; the tile's own handles are searched only without one.
    // Either way the pointer is borrowed from the tile and must not outlive it.
    if (tile.level18Ancestor)
        return tile.level18Ancestor.get();
    for (const CachedTilePtr& h : tile.handles) {
        // A handle may be null, so it is tested before its level is read.
        if (h && h->level() == CForestRenderer::kMaxVectorDataLevel)
            return h.get();
    }
    return nullptr;
}
} // namespace

// Number of instances that cover a tile. From the base level down it is one patch; each level
// above doubles the side, so a tile two levels above the base gets 4 x 4 = 16 patches.
int CForestRenderer::grassPatches(int level)
{
    if (level > kGrassBaseLevel)
        return 1;
    const int side = 1 << std::max(kGrassBaseLevel - level, 0);
    return side * side;
}

int CForestRenderer::grassPlants(int sharePercent)
{
    return plantsPerPattern(sharePercent, 1);
}

// Fills two parallel arrays: commands[n] and entries[n] describe the same draw and must keep the
// same index. The return value is the number of valid pairs, also after an overflow, so the caller
// can draw what did fit.
int CForestRenderer::buildGrassCommands(const std::vector<SGrassTile>& tiles, IndirectDrawArrays* commands,
                                        GrassInstance* entries, int capacity, bool* overflow) const
{
    int count = 0;
    *overflow = false;
    std::vector<int> fieldTypes;
    for (const SGrassTile& tile : tiles) {
        if (tile.level < kMinGrassLevel || !tile.lists)
            continue;
        // The tile's distinct field types: its regions' (a key not in the hash gives 0) and its own.
        fieldTypes.clear();
        // Without this test two regions with the same field type would draw their grass twice on
        // the tile. The first occurrence fixes the order.
        const auto add = [&](int id) {
            if (std::find(fieldTypes.begin(), fieldTypes.end(), id) == fieldTypes.end())
                fieldTypes.push_back(id);
        };
        // A copy, because key 0 is appended: a tile without regions still looks up one field type,
        // that of key 0.
        std::vector<quint16> keys = tile.lists->regionKeys;
        keys.push_back(0);
        for (quint16 key : keys)
            add(m_regionHash ? int(m_regionHash->value(key, qMakePair(quint16(0), quint16(0))).second) : 0);
        for (quint16 id : tile.lists->fieldTypes)
            add(int(id));
        const std::uint32_t patches = std::uint32_t(grassPatches(tile.level));
        for (int field : fieldTypes) {
            const SVegetationType* type = vegetationType(field);
            if (!type || type->isForest())
                continue;
            // Runs over the kinds of one field type, so that each kind takes the plants after
            // those of the kind before: with 100 and 50 plants the kinds start at 0 and 100. It
            // starts again at 0 for the next field type.
            std::uint32_t offset = 0;
            for (std::uint32_t entry : type->entries) {
                // Tested before the write, so neither array is written past its end. A list that
                // fills the capacity exactly is no overflow.
                if (count >= capacity) {
                    *overflow = true;
                    return count;
                }
                const std::uint32_t plants = std::uint32_t(grassPlants(SVegetationType::entryShare(entry)));
                IndirectDrawArrays& c = commands[count];
                c.vertexCount = plants;
                c.instanceCount = patches;
                // The first vertex of the draw: gl_VertexID starts here, which gives each kind its
                // own range of plant numbers.
                c.baseVertex = offset;
                // gl_InstanceID does not include the base instance and the draw has no vertex
                // attributes, so the field is free to carry the index of the grass kind.
                c.baseInstance = std::uint32_t(SVegetationType::entryIndex(entry));
                // Position in the visible tile list passed to buildGrass, so the entry has a
                // meaning only together with that list.
                entries[count].words[0] = std::uint32_t(tile.visibleIndex);
                entries[count].words[1] = std::uint32_t(field);
                offset += plants;
                ++count;
            }
        }
    }
    return count;
}

void CForestRenderer::buildGrass(const QVector<STile3D_2>& visibleTiles)
{
    // Cleared before any early return; otherwise renderGrass would draw the commands of an earlier
    // frame.
    m_grassCommandCount = 0;
    if (!m_initialized || !m_grassCommands.isValid() || !m_grassInstances.isValid())
        return;
    std::vector<SGrassTile> tiles;
    for (int i = 0; i < visibleTiles.size(); ++i) {
        const STile3D_2& t = visibleTiles[i];
        if (t.level < kMinGrassLevel)
            continue;
        const CachedTile_2* record = vectorDataTile(t);
        if (!record || !record->resources.forest)
            continue;
        // The index counts skipped tiles too, so it still points into visibleTiles. The lists
        // pointer is borrowed from the record and used only during this call.
        tiles.push_back({i, int(t.level), &record->resources.forest->lists});
    }
    if (tiles.empty())
        return;
    bool overflow = false;
    // Written into the buffers of the current frame slot. renderGrass draws from the same slot, so
    // m_frameSlot must not change between the two calls.
    m_grassCommandCount = buildGrassCommands(tiles, m_grassCommands.data(m_frameSlot),
                                             m_grassInstances.data(m_frameSlot), kGrassEntries, &overflow);
    // One warning for a run of overflowing frames; a frame whose commands fit arms it again.
    if (overflow && !m_grassOverflowLogged) {
        qWarning() << "Oh no! The grass buffer is too small";
        m_grassOverflowLogged = true;
    } else if (!overflow) {
        m_grassOverflowLogged = false;
    }
}

// Keeps the values that renderGrass hands to the shader, so it has to run before the draw it is
// meant for.
void CForestRenderer::setGrassFrame(bool winter, const QVector2D& windVector, float windSpeed)
{
    m_winterMode = winter;
    m_windVector = windVector;
    m_windSpeed = windSpeed;
}

void CForestRenderer::renderGrass()
{
    if (m_grassCommandCount <= 0 || !grassProgram())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    const int slot = m_frameSlot;
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    // Depth is reversed in the scene: the nearer surface has the larger value.
    f->glDepthFunc(GL_GREATER);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_CULL_FACE);
    // The canopy atlas puts m_patches[0] on this same binding, so the grass has to bind its own
    // table each time.
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPatchBinding, m_patches[1]);
    // A range of size 0 is a GL error. The early return on the command count rules it out here,
    // and the count tests below do so for the two type tables.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kGrassTilesBinding, m_grassInstances.buffers[slot], 0,
                         GLsizeiptr(m_grassCommandCount) * GLsizeiptr(sizeof(GrassInstance)));
    if (m_forestTypes.count > 0)
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kForestTypesBinding, m_forestTypes.name(), 0,
                             GLsizeiptr(m_forestTypes.count) * GLsizeiptr(sizeof(ForestBlock)));
    if (m_grassKinds.count > 0)
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kGrassKindsBinding, m_grassKinds.name(), 0,
                             GLsizeiptr(m_grassKinds.count) * GLsizeiptr(sizeof(GrassIndexes)));
    bindModelBuffer();
    bindMaterialBuffer();
    makeGrassHandlesResident();
    const GLuint p = m_programSlots.program(kGrassSlot);
    f->glUseProgram(p);
    setUniformInt(p, "winterMode", m_winterMode ? 1 : 0);
    setUniformVec2(p, "windVector", m_windVector.x(), m_windVector.y());
    setUniformFloat(p, "windSpeed", m_windSpeed);
    setUniformInt(p, "groundNormalMaps", m_groundNormalMaps ? 1 : 0);
    bindWindEmitters(p);
    // No attributes are read, but a draw still needs a vertex array object bound.
    f->glBindVertexArray(m_emptyVertexArray);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_grassCommands.buffers[slot]);
    // With an indirect buffer bound the null pointer means byte offset 0, and stride 0 means
    // tightly packed 16-byte commands.
    f->glMultiDrawArraysIndirect(GL_POINTS, nullptr, m_grassCommandCount, 0);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

std::vector<CForestRenderer::SGroupProgram> CForestRenderer::grassPrograms()
{
    using B = CShaderProgramBuilder;
    const QString deferredHeader = QStringLiteral(":/deferred_header.glsl");
    const QString materialHeader = QStringLiteral(":/materialHeader.glsl");
    const QString random = QStringLiteral(":/forestHash.glsl"); // hashes only: the grass declares its patches
    const QString fragmentDefine = QStringLiteral(":/bindlessFragment.glsl");
    B b(QStringLiteral("grass"));
    b.define("GRASS_COLOR_LEVEL", kGrassColorLevel);
    b.define("FOREST_HASH_NO_UV_BUFFER");
    b.addStage(B::Vertex, QStringLiteral(":/grass.vsh"),
               {QStringLiteral(":/drawParameters.glsl"), deferredHeader, QStringLiteral(":/waterTable.glsl"),
                QStringLiteral(":/terrain_header.glsl"), QStringLiteral(":/gl/bindless.glsl"), materialHeader, random});
    b.addStage(B::Vertex, QStringLiteral(":/colorSpaces.glsl"));
    b.addStage(B::Geometry, QStringLiteral(":/grass.gsh"), {deferredHeader, random});
    b.addStage(B::Geometry, QStringLiteral(":/particleWind.glsl"), {deferredHeader});
    b.addStage(B::Geometry, QStringLiteral(":/particleFieldBounds.glsl"));
    b.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"),
               {fragmentDefine, QStringLiteral(":/gl/bindless.glsl"), deferredHeader, materialHeader,
                QStringLiteral(":/proceduralTexturing.glsl"), QStringLiteral(":/materialFunc.glsl")});
    b.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
    b.addStage(B::Fragment, QStringLiteral(":/grass.fsh"), {fragmentDefine, deferredHeader, materialHeader});
    SGroupProgram grass{kGrassSlot,
                        {b, {}, {}, QStringLiteral("forest renderer: the grass program is missing; grass is not drawn")}};
    // These are the constants that the CPU side uses for its patch and plant counts, so both sides
    // number patches and plants alike.
    grass.request.setup = [](GLuint p) {
        setUniformInt(p, "MAX_PLANTS_PER_PATCH", kMaxPlantsPerPatch);
        setUniformInt(p, "GRASS_BASE_LEVEL", kGrassBaseLevel);
        setUniformInt(p, "UNIQUE_PATCHES", kUniquePatches);
        setUniformInt(p, "MIN_GRASS_LEVEL", kMinGrassLevel);
        setUniformInt(p, "MAX_VECTOR_DATA_LEVEL", kMaxVectorDataLevel);
        setUniformFloat(p, "VIEWPORT_BORDER_FACTOR", kViewportBorderFactor);
    };
    return {grass};
}
} // namespace forest
