// Tree instances per tile and the frame's forest lists: generateTileForest plants a tile's trees on the GPU into its
// instance image (treeTile.csh), gatherTiles sorts the visible forest tiles into the point-sprite, triple and shadow
// lists with one draw command each (treeTileBufferCounter.csh), generateTrees turns the instances of the nearest
// tiles into near trees (tree.csh). The CPU never waits for the GPU here: fences are only tested.
#include "terrain/vegetation/CForestRenderer.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLUniforms.h"
#include "app/SGLExtensionTable.h"
#include "terrain/vegetation/ForestTables.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

namespace forest
{
// ---------------------------------------------------------------- CPU twins of ":/forestHash.glsl"

std::uint32_t wangHash(std::uint32_t seed)
{
    // The multiplications rely on unsigned arithmetic wrapping modulo 2^32; signed integers would
    // overflow with undefined behaviour here.
    seed = (seed ^ 61u) ^ (seed >> 16u);
    seed *= 9u;
    seed = seed ^ (seed >> 4u);
    seed *= 0x27d4eb2du;
    seed = seed ^ (seed >> 15u);
    return seed;
}

// Hashing y before the xor makes the order of the pair count: a plain x ^ y would give (1, 2) and
// (2, 1) the same value, and 0 for every pair with x == y.
std::uint32_t randomFromUint2(std::uint32_t x, std::uint32_t y)
{
    return wangHash(x ^ wangHash(y + 0x9E3779B9u));
}

float floatConstruct(std::uint32_t m)
{
    // Builds a float in [0, 1) from bits: 23 hashed bits become the mantissa under the exponent of
    // 1.0, which gives a value in [1, 2), and 1 is subtracted. Mantissa 0x400000 gives 0x3FC00000
    // = 1.5, so the result is 0.5.
    m = wangHash(m);
    m &= 0x007FFFFFu;
    m |= 0x3F800000u;
    float f;
    std::memcpy(&f, &m, sizeof f);
    return f - 1.0f;
}

SPlantSlot plantSlot(std::uint32_t instance, int tileLevel, std::uint32_t x0, std::uint32_t y0)
{
    // An instance number is patch * kMaxPlantsPerPatch + plant, with the patches numbered row by
    // row in a square of 2^S by 2^S cells. On a level 16 tile S is 2, so patch 6 lies in column 6
    // & 3 = 2 and row 6 >> 2 = 1.
    SPlantSlot s;
    const int S = CForestRenderer::kForestBaseLevel - tileLevel;
    const std::uint32_t patch = instance / std::uint32_t(kMaxPlantsPerPatch);
    s.patchCellX = int(patch & ((1u << S) - 1u));
    s.patchCellY = int(patch >> S);
    // The hash takes the patch's cell on the level 18 grid, so a patch gets the same hash
    // whichever tile level it is planted from. Column 5 at level 16 with patch column 2 gives (5
    // << 2) + 2 = 22, the same as column 22 at level 18, where S is 0.
    const std::uint32_t h = randomFromUint2((x0 << S) + std::uint32_t(s.patchCellX), (y0 << S) + std::uint32_t(s.patchCellY));
    s.patchUsed = h % std::uint32_t(kUniquePatches);
    // The patch hash shifts the plant the patch starts with; the modulo keeps m below
    // kMaxPlantsPerPatch.
    s.m = (instance + h) % std::uint32_t(kMaxPlantsPerPatch);
    s.uvIndex = wangHash(s.patchUsed * std::uint32_t(kMaxPlantsPerPatch) + s.m)
                % std::uint32_t(kUniquePatches * kMaxPlantsPerPatch);
    // One draw f gives both the scale, between 0.6 and 1.0, and randomIndex, so the two are tied:
    // f = 0.5 gives scale 0.8 and index 32768. The turn, in radians, hashes a shifted index so
    // that it does not follow the scale.
    const float f = floatConstruct(s.uvIndex);
    s.scale = 1.0f - 0.4f * f;
    s.turn = 6.283185307f * floatConstruct(s.uvIndex + 0x51EDu);
    s.randomIndex = std::uint32_t(std::lround(f * 65535.0f));
    return s;
}

float forestPixelSize(float radius, float distance, float nearPlane, float projectionScaleY, float viewportHeight)
{
    // Half the viewport height turns the projected size, where the screen spans 2 units, into
    // pixels: radius 5 at distance 100 with projection scale 1 and 1000 lines gives 25. The
    // distance is held at the near plane or beyond, which keeps a tree at the eye from dividing by
    // zero.
    return radius / std::max(distance, nearPlane) * projectionScaleY * 0.5f * viewportHeight;
}

float forestImposterLod(float imposterTextureSize, float pixelSize)
{
    // The lod is 0 when the tree covers as many pixels as the texture has texels, and falls by 1
    // each time the pixel size doubles. A 256 texture at 512 pixels gives -1, which isNearTreeLod
    // takes as a near tree; at 256 pixels it gives 0, an imposter. The lower limit keeps the
    // logarithm finite for a size of 0.
    return std::log2(imposterTextureSize / std::max(pixelSize, 1e-30f));
}

int forestPatchesOfLevel(int level)
{
    if (level < CForestRenderer::kForestMinLevel || level > CForestRenderer::kForestBaseLevel)
        return 0;
    // Each level up doubles the patches along both sides: level 18 has 1, level 16 has 16 and
    // level 13 has 1024, which is kInstanceImageRows. The 0 for other levels makes
    // generateTileForest return early.
    return 1 << (2 * (CForestRenderer::kForestBaseLevel - level));
}

// ---------------------------------------------------------------- GL helpers

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// The planting constants the tree-tile and near-tree programs share (set on the context that linked them).
void setPlantingConstants(GLuint program)
{
    using R = CForestRenderer;
    // plantSlot computes with the same patch and plant constants, so a value changed for one side
    // alone would make the CPU layout differ from the GPU's.
    setUniformInt(program, "vertexHandleLayerSize", R::kVertexHandleLayerSize);
    setUniformInt(program, "MAX_VECTOR_DATA_LEVEL", R::kMaxVectorDataLevel);
    setUniformInt(program, "MAX_PLANTS_PER_PATCH", kMaxPlantsPerPatch);
    setUniformInt(program, "UNIQUE_PATCHES", kUniquePatches);
    setUniformInt(program, "FOREST_BASE_LEVEL", R::kForestBaseLevel);
    setUniformInt(program, "orderedNoiseSize", R::kOrderedNoiseSize);
}

// Instance images are read with texelFetch only: one size and format for every tile, so that on the substitute
// they all live in one pool.
SForestTexture makeInstanceImage(bool* pooledOut)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SForestTexture out;
    *pooledOut = bindless::substituteActive();
    // Integer textures cannot be filtered linearly; with a linear filter the image would count as
    // incomplete.
    bindless::PoolSampling sampling;
    sampling.minFilter = GL_NEAREST;
    sampling.magFilter = GL_NEAREST;
    if (bindless::substituteActive()) {
        const bindless::PooledTexture pooled = bindless::createPooledTexture(
            GL_TEXTURE_2D, 1, GL_R32UI, CForestRenderer::kVertexHandleLayerSize, kInstanceImageRows, 1, sampling);
        out.texture = pooled.view;
        out.handle = pooled.handle;
        return out;
    }
    GLuint t = 0;
    f->glCreateTextures(GL_TEXTURE_2D, 1, &t);
    f->glTextureStorage2D(t, 1, GL_R32UI, CForestRenderer::kVertexHandleLayerSize, kInstanceImageRows);
    // The sampling state has to be complete before the handle is taken below, because a texture
    // with a bindless handle no longer accepts parameter changes.
    f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    SGLExtensionTable* ext = currentGLExtensions();
    out.texture = t;
    // Without the bindless extension the handle stays 0 and the texture can still be bound by
    // name, as generateTrees does.
    out.handle = ext && ext->glGetTextureHandleARB ? ext->glGetTextureHandleARB(t) : 0;
    // A shader may use the handle only while it is resident; STileForest makes it non-resident
    // again before the texture is deleted.
    if (out.handle && ext->glMakeTextureHandleResidentARB)
        ext->glMakeTextureHandleResidentARB(out.handle);
    return out;
}

bool hasCounter(const STileForest& tile)
{
    // Both are set together in generateTileForest. The size check also matters for the callers,
    // which pass counterBytes to glBindBufferRange, where a size of 0 is an error.
    return tile.counterBytes > 0 && tile.counterBuffer.isValid();
}

int roundHalfUp(double v)
{
    return int(std::floor(v + 0.5));
}
} // namespace

// ---------------------------------------------------------------- set-up

std::vector<CForestRenderer::SGroupProgram> CForestRenderer::tileGroupPrograms()
{
    using B = CShaderProgramBuilder;
    // Each entry pairs a program slot with its shader stages, the constants to set on the program,
    // and the message for a missing program. The counter program has no constants here because
    // gatherTiles sets its uniforms itself.
    const QString hash = QStringLiteral(":/forestHash.glsl");
    const auto missing = [](const char* name) {
        return QStringLiteral("forest renderer: program %1 is missing; its pass is skipped").arg(QLatin1String(name));
    };
    std::vector<SGroupProgram> out;
    {
        B b(QStringLiteral("treeTile"));
        b.addStage(B::Compute, QStringLiteral(":/treeTile.csh"), {hash});
        out.push_back({slotOf(ProgramTreeTile), {b, setPlantingConstants, {}, missing("treeTile")}});
    }
    {
        B b(QStringLiteral("treeTileBufferCounter"));
        b.addStage(B::Compute, QStringLiteral(":/treeTileBufferCounter.csh"));
        out.push_back({slotOf(ProgramTreeTileCounter), {b, {}, {}, missing("treeTileBufferCounter")}});
    }
    {
        B b(QStringLiteral("tree"));
        b.addStage(B::Compute, QStringLiteral(":/tree.csh"),
                   {QStringLiteral(":/deferred_header.glsl"), QStringLiteral(":/frameTileBlock.glsl"),
                    QStringLiteral(":/plantResources.glsl"), hash});
        // The size is copied into the lambda, so the stored set-up does not refer back to the
        // renderer. generateTrees sets this uniform again on every run, which picks up a later
        // change.
        const int imposterTextureSize = m_imposterTextureSize;
        const auto setup = [imposterTextureSize](GLuint p) {
            setPlantingConstants(p);
            setUniformInt(p, "MAX_TREE_COUNT", kMaxTreeCount);
            setUniformInt(p, "IMPOSTER_TEXTURE_SIZE", imposterTextureSize);
        };
        out.push_back({slotOf(ProgramNearTrees), {b, setup, {}, missing("tree")}});
    }
    return out;
}

void CForestRenderer::releaseTileResources()
{
    // Only the programs and the frame's counts go here; instance images and counters belong to
    // each STileForest and are released there. The counts are zeroed because they describe lists
    // that the released programs filled.
    for (const int slot : slotsOfGroup(GroupTile))
        m_programSlots.releaseSlot(slot);
    m_tileListCounts.fill(0);
    m_nearTreeTiles = 0;
    m_nearTreeDrawBound = 0;
}

bool CForestRenderer::fencePassed(GLsync fence)
{
    // A poll function, when set, replaces the GL query entirely.
    if (m_fencePoll)
        return m_fencePoll(fence);
    // A failed test (a fence that is not one) counts as passed, so that the tile is not held for ever.
    return gl()->glClientWaitSync(fence, 0, 0) != GL_TIMEOUT_EXPIRED;
}

// ---------------------------------------------------------------- generation

void CForestRenderer::generateTileForest(STileForest& tile, const SForestTileSource& source, GLuint buildingMask,
                                         GLuint surfaceMask, GLuint materialMap, GLuint regionMap)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The steps depend on their order: counter and image first, then bindings and uniforms, one
    // dispatch per planted entry, and the fence last. The tile's density map must be rendered
    // before the call; without it, or at a level without patches, the record stays as it was.
    const int L = source.level;
    const int P = forestPatchesOfLevel(L);
    if (!f || !m_initialized || P == 0 || tile.densityMap == 0)
        return;
    const GLuint program = tileProgram(ProgramTreeTile);
    if (!program)
        return;

    // Counter: created once, cleared for every generation.
    if (!hasCounter(tile)) {
        GLBuffer buffer = GLBuffer::create();
        // Persistent storage lets the mapping stay open while the GPU writes the counter, and the
        // storage has to allow every flag the mapping asks for. Coherent means the CPU needs no
        // explicit flush or remapping to see the new count.
        const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
        f->glNamedBufferStorage(buffer, 8, nullptr, flags);
        void* mapped = f->glMapNamedBufferRange(buffer, 0, 8, flags);
        // On failure the record gets no counter, so hasCounter stays false, both frame passes skip
        // the tile, and the next generation tries again.
        if (!buffer.isValid() || !mapped) {
            qWarning() << "forest renderer: the counter of a forest tile cannot be made; the tile has no trees";
            return;
        }
        tile.counterBuffer = std::move(buffer);
        tile.counterBytes = 8;
        tile.treesOnTile = static_cast<const volatile std::uint32_t*>(mapped);
    }
    // Null data clears to zero. This has to come before the dispatches, which all add to the same
    // counter; otherwise the trees of the previous generation would be counted too.
    f->glClearNamedBufferData(tile.counterBuffer, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    tile.fence.reset();
    // The image is the same size at every level: a tile made again keeps its own.
    if (!tile.instanceImage) {
        bool pooled = false;
        const SForestTexture image = makeInstanceImage(&pooled);
        // This flag chooses the way the image is released, through the pool or by deleting the
        // texture, so it must be stored along with the image.
        tile.instanceImagePooled = pooled && image.texture != 0;
        tile.instanceImage = image.texture;
        tile.instanceHandle = image.handle;
    }
    if (!tile.instanceImage) {
        qWarning() << "forest renderer: no instance image for a forest tile of level" << L << "; it has no trees";
        return;
    }

    // A missing map is passed as name 0, which leaves its unit empty; the has... uniforms below
    // tell the shader which of them are there.
    f->glBindTextureUnit(19, buildingMask);
    f->glBindTextureUnit(20, surfaceMask);
    f->glBindTextureUnit(25, materialMap);
    f->glBindTextureUnit(11, tile.densityMap);
    f->glBindTextureUnit(30, regionMap);
    f->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, tile.counterBuffer);
    f->glBindImageTexture(0, tile.instanceImage, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPatchBinding, m_patches[0]);

    f->glUseProgram(program);
    setUniformInt(program, "tileLevel", L);
    // The number of levels from the tile up to its density parent: a level 17 tile with a level 15
    // parent gives 2. A parent deeper than the tile is held at 0.
    setUniformInt(program, "forestParentLod", std::max(0, L - int(tile.densityParentLevel)));
    setUniformInt(program, "x0", int(source.x));
    setUniformInt(program, "y0", int(source.y));
    setUniformInt(program, "hasBuildingMask", buildingMask ? 1 : 0);
    setUniformInt(program, "hasSurfaceMask", surfaceMask ? 1 : 0);
    setUniformInt(program, "hasMaterialMap", materialMap ? 1 : 0);

    const TreeResourceBlock* resources = m_treeResources.data<TreeResourceBlock>();
    const int resourceCount = resources ? m_treeResources.count : 0;
    float maxHeight = 0.0f, maxRadius = 0.0f;
    // Resource 0 gives the starting maxima, so with resources loaded the tile has bounds even if
    // all its entries are skipped below.
    if (resourceCount > 0) {
        maxHeight = 2.0f * resources[0].vertRadius;
        maxRadius = resources[0].horRadius;
    }

    // One forest type: each entry (resource, share) over every patch of the tile.
    const auto plant = [&](int typeId, const SVegetationType& type, bool wild) {
        // Wild forests ignore the type's own order and are planted as order 1, with 64 plants per
        // patch instead of 16.
        const int order = wild ? 1 : type.order;
        const int q = order == 1 ? 64 : 16;
        int offset = 0;
        for (std::uint32_t entry : type.entries) {
            const int r = SVegetationType::entryIndex(entry);
            // The percentage becomes plants per patch: 25 of 64 gives 16, and 30 of 16 gives 4.8,
            // rounded to 5. A small share can vanish: 3 of 16 gives 0.48, so 0, and the entry is
            // passed over.
            const int n = roundHalfUp(SVegetationType::entryShare(entry) * q * 0.01);
            if (r >= resourceCount) {
                qWarning() << "forest renderer: forest type" << typeId << "names tree resource" << r
                           << "which is not loaded; the entry is skipped";
                continue;
            }
            if (n <= 0)
                continue;
            maxHeight = std::max(maxHeight, 2.0f * resources[r].vertRadius);
            maxRadius = std::max(maxRadius, resources[r].horRadius);
            const int invocations = n * P;
            setUniformInt(program, "wildForest", wild ? 1 : 0);
            setUniformInt(program, "numTrees", n);
            setUniformInt(program, "treeIndex", r);
            setUniformInt(program, "forestOrder", order);
            setUniformInt(program, "forestType", typeId);
            setUniformInt(program, "instanceOffset", offset);
            setUniformInt(program, "quantity", q);
            setUniformInt(program, "numInvocations", invocations);
            // Rounds up to whole groups of 32: 5 plants on 4 patches are 20 invocations and take
            // one group. numInvocations passes on the exact number, since the last group may be
            // only partly needed.
            f->glDispatchCompute(GLuint((invocations + 31) / 32), 1, 1);
            // The next dispatch goes on counting from here, so it must see the increments of this
            // one.
            f->glMemoryBarrier(GL_ATOMIC_COUNTER_BARRIER_BIT);
            // Entries take consecutive plant ranges in a patch: shares 50, 30 and 20 of 64 give
            // 32, 19 and 13 plants at offsets 0, 32 and 51. A skipped entry does not move the
            // offset, so it leaves no gap.
            offset += n;
        }
    };

    // Forests mapped on the tile.
    for (std::uint16_t id : tile.lists.forestTypes) {
        const SVegetationType* type = vegetationType(id);
        if (type && type->isForest())
            plant(id, *type, false);
    }
    // Wild forests: the forest types of the tile's regions (and of region 0).
    std::vector<std::uint16_t> keys = tile.lists.regionKeys;
    keys.push_back(0);
    std::set<int> wildTypes;
    for (std::uint16_t key : keys) {
        // A region without an entry in the hash falls back to forest type 0. The set plants a type
        // once per tile even if several regions share it: keys 7 and 9 both leading to type 4 give
        // one planting, not two on the same patches.
        int forestIndex = 0;
        if (m_regionHash) {
            const auto it = m_regionHash->constFind(key);
            if (it != m_regionHash->constEnd())
                forestIndex = it->first;
        }
        if (wildTypes.insert(forestIndex).second) {
            const SVegetationType* type = vegetationType(forestIndex);
            if (type && type->isForest())
                plant(forestIndex, *type, true);
        }
    }

    tile.maxTreeHeight = float(maxHeight / kEarthRadiusMetres);
    tile.maxTreeRadius = float(maxRadius / kEarthRadiusMetres);
    // The results are used in several ways afterwards, each with its own bit: the image by texel
    // fetch, the counter as a uniform block and through the CPU mapping, and both again by a later
    // generation.
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT | GL_UNIFORM_BARRIER_BIT
                       | GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    // Inserted after the last dispatch, so once it has passed, treesOnTile holds the final count.
    tile.fence = GLFence::insert(false);
    f->glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32UI);
    f->glUseProgram(0);
}

// ---------------------------------------------------------------- the frame's lists

void CForestRenderer::gatherTiles(const std::vector<SForestTileEntry>& visibleTiles)
{
    // Cleared before the early returns, so that a frame without tiles or without the program does
    // not keep the previous frame's lists.
    m_tileListCounts.fill(0);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_initialized || visibleTiles.empty())
        return;
    const GLuint program = tileProgram(ProgramTreeTileCounter);
    if (!program)
        return;
    // Dropping the old contents lets the driver hand out fresh storage instead of waiting for
    // draws that still read last frame's commands.
    for (auto& commands : m_tileCommands)
        if (commands.buffer)
            f->glInvalidateBufferData(commands.buffer);
    f->glUseProgram(program);
    const GLint indexLocation = f->glGetUniformLocation(program, "tileIndirectIndex");
    const GLint maxLocation = f->glGetUniformLocation(program, "maxTreesOnTile");

    struct SList
    {
        EForestTileList list;
        int minLevel;
        int maxLevel;
        const char* message;
    };
    // The first two lists share no level, but the shadow list overlaps both: a level 16 tile is a
    // point sprite and a shadow tile, a level 18 tile a triple and a shadow tile. The level ranges
    // include both ends.
    static const SList kLists[ForestTileListCount] = {
        {PointSpriteList, kForestMinLevel, kForestBaseLevel - 1, "Oh no! The point sprite tile buffer is too small"},
        {TripleList, kForestBaseLevel, kForestBaseLevel, "Oh no! The triple sprite tile buffer is too small"},
        {ShadowList, kMinShadowLevel, kForestBaseLevel, "Oh no! The shadow tile buffer is too small"}};

    for (const SList& l : kLists) {
        int& count = m_tileListCounts[l.list];
        TreeTileIndex* entries = m_tileLists[l.list].data(m_frameSlot);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kTreeTileBinding, m_tileCommands[l.list].buffer);
        for (const SForestTileEntry& e : visibleTiles) {
            STileForest* tile = e.forest;
            if (e.level < l.minLevel || e.level > l.maxLevel || !tile || !hasCounter(*tile))
                continue;
            // A full list drops the remaining tiles for this list only; the other lists are still
            // filled.
            if (count >= kTileListCapacity) {
                qWarning() << l.message;
                break;
            }
            // A passed fence is dropped, so from here on an invalid fence means that the count may
            // be read. While it is still pending the tile is listed anyway, since the GPU takes
            // the count from the buffer itself.
            if (tile->fence.isValid() && fencePassed(tile->fence))
                tile->fence.reset();
            // Generation has finished without a tree, so the image is freed. The counter stays,
            // which brings the tile back here on later frames, where releasing again does nothing.
            if (!tile->fence.isValid() && (!tile->treesOnTile || *tile->treesOnTile == 0)) {
                tile->releaseInstanceImage();
                continue;
            }
            if (!tile->instanceImage || !entries)
                continue;
            f->glUniform1i(indexLocation, count);
            // The largest count the tile's image can hold, one row of texels per patch: with rows
            // of 64, level 18 gives 64 and level 17 gives 256.
            f->glUniform1ui(maxLocation,
                            GLuint(kVertexHandleLayerSize * std::max(forestPatchesOfLevel(e.level), 1)));
            f->glBindBufferRange(GL_UNIFORM_BUFFER, kTileCounterBinding, tile->counterBuffer, 0, tile->counterBytes);
            f->glDispatchCompute(1, 1, 1);
            // Command and entry share the same index, so count may only advance after both are
            // written; a tile skipped above leaves no hole in either.
            TreeTileIndex& entry = entries[count];
            entry.vertexHandle = tile->instanceHandle;
            entry.tileIndex = e.tileIndex;
            entry.order = 1;
            ++count;
        }
    }
    // One barrier after the loops is enough, as each dispatch is given its own command index; it
    // has to precede the indirect draws that read the commands.
    f->glMemoryBarrier(GL_COMMAND_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    f->glUseProgram(0);
}

void CForestRenderer::generateTrees(const std::vector<SForestTileEntry>& visibleTiles, bool winterMode,
                                    bool plainColour)
{
    // Reset before the early returns, so that a skipped pass leaves no near trees to draw.
    m_nearTreeTiles = 0;
    m_nearTreeDrawBound = 0;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_initialized || plainColour || m_forestTypes.count == 0 || m_meshes.count == 0 || visibleTiles.empty())
        return;
    const GLuint program = tileProgram(ProgramNearTrees);
    if (!program)
        return;

    for (GLuint b : {m_trunkCommands.buffer.id(), m_leafCommands.buffer.id(), m_nearTrees.buffer.id()})
        if (b)
            f->glInvalidateBufferData(b);
    // Zeroed once per frame and not per tile, because the trees of all near tiles go into one
    // shared buffer.
    f->glClearNamedBufferData(m_nearTreeCounter.buffer, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    f->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, m_nearTreeCounter.buffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kNearTreeBinding, m_nearTrees.buffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kNearTrunkBinding, m_trunkCommands.buffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kNearLeafBinding, m_leafCommands.buffer);
    // The ranges cover just the records in use. A size of 0 would be an error, which the check for
    // empty tables at the top rules out.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kForestTypesBinding, m_forestTypes.name(), 0,
                         GLsizeiptr(m_forestTypes.count) * GLsizeiptr(sizeof(ForestBlock)));
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kMeshBinding, m_meshes.name(), 0,
                         GLsizeiptr(m_meshes.count) * GLsizeiptr(sizeof(MeshBlock)));
    // The uniform tables are bound whole (the blocks declare every record); the pass checks indices against the
    // records in use.
    f->glBindBufferBase(GL_UNIFORM_BUFFER, kTreeResourcesBinding, m_treeResources.name());
    f->glBindBufferBase(GL_UNIFORM_BUFFER, kImposterMaterialsBinding, m_imposterMaterials.name());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPatchBinding, m_patches[0]);

    f->glUseProgram(program);
    setUniformInt(program, "winterMode", winterMode ? 1 : 0);
    setUniformInt(program, "treeResourceCount", m_treeResources.count);
    setUniformInt(program, "IMPOSTER_TEXTURE_SIZE", m_imposterTextureSize);
    const GLint tileLocation = f->glGetUniformLocation(program, "tileIndex");

    for (const SForestTileEntry& e : visibleTiles) {
        STileForest* tile = e.forest;
        if (e.level != kForestBaseLevel || !tile || !hasCounter(*tile))
            continue;
        // The same fence and count rules as in gatherTiles, repeated here so that this pass does
        // not depend on the other having run first.
        if (tile->fence.isValid() && fencePassed(tile->fence))
            tile->fence.reset();
        if (!tile->fence.isValid() && (!tile->treesOnTile || *tile->treesOnTile == 0)) {
            tile->releaseInstanceImage();
            continue;
        }
        if (!tile->instanceImage)
            continue;
        f->glBindTextureUnit(kInstanceImageUnit, tile->instanceImage);
        f->glBindBufferRange(GL_UNIFORM_BUFFER, kTileCounterBinding, tile->counterBuffer, 0, tile->counterBytes);
        f->glUniform1i(tileLocation, e.tileIndex);
        f->glDispatchCompute(1, 1, 1);
        // Tiles append through the shared counter, so the next dispatch must see where this one
        // stopped.
        f->glMemoryBarrier(GL_ATOMIC_COUNTER_BARRIER_BIT);
        ++m_nearTreeTiles;
        // The CPU does not read the near-tree counter back, so the bound grows by
        // kNearTreesPerTile for each dispatched tile and stops at kMaxTreeCount.
        m_nearTreeDrawBound = std::min(m_nearTreeDrawBound + kNearTreesPerTile, kMaxTreeCount);
    }
    f->glMemoryBarrier(GL_COMMAND_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT);
    f->glBindTextureUnit(kInstanceImageUnit, 0);
    f->glUseProgram(0);
}
} // namespace forest
