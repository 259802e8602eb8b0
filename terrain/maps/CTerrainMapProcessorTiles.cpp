// The surface maps of one tile, made in steps: the tile in progress, its steps and what each step gives back to
// the frame (CTerrainMapProcessor::continueTile).
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/TerrainMapGL.h"
#include "terrain/maps/TerrainMapTileWork.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/IViewer.h"

#include "geo/CGeoProjection.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

using namespace surfacemap;

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

void setState(CachedTile_2* tile, quint32 bit, bool on)
{
    if (on)
        tile->flags |= bit;
    else
        tile->flags &= ~bit;
}
} // namespace

void CTerrainMapProcessor::uploadOptionalMask(GLTexture& texture, SGLBuffer& buffer)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (buffer.name == 0) {
        texture.reset();
        return;
    }
    if (buffer.byteSize < quint32(kTarget * kTarget)) {
        qWarning() << "surface maps: a mask image of" << buffer.byteSize << "bytes is too short; ignored";
        deleteBuffer(buffer);
        texture.reset();
        return;
    }
    if (!texture.isValid()) {
        texture = makeTexture2D(GL_R8, kTarget, 1, GL_LINEAR, GL_LINEAR, true);
    } else {
        f->glInvalidateTexImage(texture, 0);
    }
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer.name);
    f->glTextureSubImage2D(texture, 0, 0, 0, kTarget, kTarget, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
}

// --- one tile ------------------------------------------------------------------------------------------------------

bool CTerrainMapProcessor::isTileInProgress(const STile3D_2& tile, const PreparedTileData* data) const
{
    return m_work && m_work->cached == tile.tile().get() && m_work->data == data;
}

const CachedTile_2* CTerrainMapProcessor::tileInProgress() const
{
    return m_work ? m_work->cached : nullptr;
}

void CTerrainMapProcessor::abandonTile()
{
    // The scratch targets keep what the steps drew; the next tile's steps clear or overwrite what they read.
    m_work.reset();
    m_context = SSurfacePassContext();
}

void CTerrainMapProcessor::processTile(const STile3D_2& tile, PreparedTileData* data, CForestRenderer* forest,
                                       CObjectRenderer* objects, CBuildingRenderer* buildings)
{
    abandonTile();
    continueTile(tile, data, [] { return true; }, forest, objects, buildings);
}

bool CTerrainMapProcessor::continueTile(const STile3D_2& tile, PreparedTileData* data,
                                        const std::function<bool()>& more, CForestRenderer* forest,
                                        CObjectRenderer* objects, CBuildingRenderer* buildings)
{
    CachedTile_2* cached = tile.tile().get();
    if (!m_initialized || !data || !cached) {
        abandonTile();
        return true;
    }
    if (cached->slot < 0 || cached->slot >= m_parameters.layerCount) {
        qWarning() << "surface maps: tile" << tile.key() << "has no layer of the" << m_parameters.layerCount
                   << "map layers (slot" << cached->slot << "); not processed";
        abandonTile();
        return true;
    }
    m_forest = forest;
    m_objects = objects;
    m_buildings = buildings;
    if (m_viewer)
        m_viewer->makeCurrent();
    if (!gl()) {
        abandonTile();
        return true;
    }
    // Tiles below level 18 draw from the surface data of their level-18 ancestor; when that changed since the tile
    // started (the ancestor left the cache or came again), the tile starts over.
    const bool ancestorData = tile.level > kOwnDataLevel;
    PreparedTileData* passData =
        !ancestorData ? data : (tile.level18Ancestor ? tile.level18Ancestor->preparedData : nullptr);
    if (m_work && (m_work->cached != cached || m_work->data != data || m_work->passData != passData))
        abandonTile();
    if (!m_work) {
        m_work = std::make_unique<STileWork>();
        m_work->cached = cached;
        m_work->data = data;
        m_work->passData = passData;
        m_work->ancestorData = ancestorData;
        // Arrays that lack a layer the tile uses grow one a step (growing all of them at once held a frame for a
        // second on a software rasteriser).
        m_work->arrayLayers = tileArrayLayers(tile);
        if (m_work->arrayLayers <= m_maps.allocatedLayers())
            m_work->next = StepUploads;
    }
    bool ran = false;
    do {
        ran = runTileStep(tile, data);
    } while (ran && m_work->next != StepCount && more());
    if (m_work->next != StepCount)
        return false;
    abandonTile();
    return true;
}

const char* CTerrainMapProcessor::stepName(ETileStep step)
{
    static const char* const kNames[StepCount] = {"arrays",    "uploads", "passes", "masks",  "materials",
                                                  "colour",    "splatting", "store", "forest", "heights"};
    return step >= 0 && step < StepCount ? kNames[step] : "none";
}

CTerrainMapProcessor::ETileStep CTerrainMapProcessor::stepAfter(ETileStep step) const
{
    const SWorkFlags& flags = m_work->flags;
    const bool passes = flags.lights || flags.maskWork || flags.colourWork || flags.materialWork || flags.buildingMask;
    if (step == StepArrays && m_maps.allocatedLayers() < m_work->arrayLayers)
        return StepArrays;
    if (step == StepSplatting && m_work->splatRow < kTarget)
        return StepSplatting;
    for (int s = int(step) + 1; s < StepCount; ++s) {
        switch (ETileStep(s)) {
        case StepPasses:
            // Every tile: the region target it clears and draws is what the splatting and the tree generation read,
            // also for a tile that has nothing else (else it would read the regions of the tile made before it).
            return StepPasses;
        case StepMasks:
            if (passes && flags.maskWork)
                return StepMasks;
            break;
        case StepMaterials:
            if (passes && flags.materialWork)
                return StepMaterials;
            break;
        case StepColour:
            if (passes && flags.colourWork)
                return StepColour;
            break;
        default:
            return ETileStep(s);
        }
    }
    return StepCount;
}

bool CTerrainMapProcessor::runTileStep(const STile3D_2& tile, PreparedTileData* data)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    STileWork& w = *m_work;
    const ETileStep step = w.next;
    m_lastStep = step;
    GLDebugGroup group("surface maps: tile step");
    if (step == StepArrays) {
        m_maps.growNext(w.arrayLayers);
        w.next = stepAfter(step);
        return true;
    }
    reserveTileLayers(tile);

    // What the frame has bound and set is given back after the step.
    GLint drawFb = 0, readFb = 0, viewport[4] = {};
    f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFb);
    f->glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFb);
    f->glGetIntegerv(GL_VIEWPORT, viewport);
    // The frame's own state goes back after the step as well: a step may end in the middle of the passes' state
    // (a colour mask of one channel, max blending, no depth test), which the next frame must not draw with. So do
    // its vertex array and program: the overlay's painter sets up attributes on whatever vertex array is bound, and
    // would change the passes' own vertex layouts between two steps.
    SPassState frameState;
    frameState.take(f);
    GLint frameVertexArray = 0, frameProgram = 0;
    f->glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &frameVertexArray);
    f->glGetIntegerv(GL_CURRENT_PROGRAM, &frameProgram);
    if (w.stateTaken)
        w.state.put(f);

    // The passes' context: the same for every step of the tile.
    processGeoProjection().setZone(tile.face);
    SSurfacePassContext& ctx = m_context;
    ctx = SSurfacePassContext();
    ctx.processor = this;
    ctx.tile = &tile;
    ctx.data = w.passData;
    ctx.layer = tile.tile()->slot;
    ctx.forest = m_forest;
    ctx.objects = m_objects;
    ctx.buildings = m_buildings;
    if (step != StepUploads) {
        m_currentSource = w.source;
        ctx.source = w.source;
        ctx.flags = w.flags;
    }

    bool ran = true;
    switch (step) {
    case StepUploads:
        uploadTileImages(tile, data);
        beginTileMaps(tile);
        break;
    case StepPasses:
    case StepMasks:
    case StepMaterials:
    case StepColour:
        renderPassStep(tile, step);
        break;
    case StepSplatting:
        ran = renderSplattingStep();
        break;
    case StepStore:
        storeTileMaps(tile);
        break;
    case StepForest:
        generateForest();
        break;
    case StepHeights:
        f->glUseProgram(0);
        f->glBindVertexArray(0);
        f->glDisable(GL_BLEND);
        computeTileHeights(tile, data);
        // The images stay in their buffers until the tile is finished: a tile started again uploads them again.
        for (int b : {PreparedTileData::BlockABuffer, PreparedTileData::BlockBBuffer,
                      PreparedTileData::SeasonBlockBuffer})
            deleteBuffer(data->buffers[size_t(b)]);
        break;
    case StepArrays: // grown above
    case StepCount:
        break;
    }
    if (ran)
        w.next = stepAfter(step);

    if (w.next != StepCount) {
        w.state.take(f);
        w.stateTaken = true;
    }
    frameState.put(f);
    f->glBindVertexArray(GLuint(frameVertexArray));
    f->glUseProgram(GLuint(frameProgram));
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(drawFb));
    f->glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFb));
    f->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    return ran;
}

void CTerrainMapProcessor::uploadTileImages(const STile3D_2& tile, PreparedTileData* data)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    CachedTile_2* cached = tile.tile().get();
    const int layer = cached->slot;

    // The raster image, 32-bit pixels 0xAARRGGBB as the resource thread decoded them, taken as RGBA: the byte
    // order of the map servers' raster images puts blue where the decoder puts red, as in the 2D view.
    SGLBuffer& raster = data->buffers[PreparedTileData::BlockABuffer];
    if (raster.name != 0) {
        if (raster.byteSize >= quint32(kTarget * kTarget * 4)) {
            m_maps.invalidateLayer(RasterMap, layer);
            f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, raster.name);
            f->glTextureSubImage3D(m_maps[RasterMap], 0, 0, 0, layer, kTarget, kTarget, 1, GL_RGBA,
                                   GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
            f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        } else {
            qWarning() << "surface maps: a raster image of" << raster.byteSize << "bytes is too short; ignored";
            deleteBuffer(raster);
        }
    }
    uploadOptionalMask(cached->resources.forestMask, data->buffers[PreparedTileData::BlockBBuffer]);
    uploadOptionalMask(cached->resources.secondMask, data->buffers[PreparedTileData::SeasonBlockBuffer]);

    f->glInvalidateTexImage(m_heightTarget, 0);

    STileBlock block;
    block.childLayer = layer;
    const CachedTilePtr& parent = tile.handles[1];
    block.parentLayer = tile.level > 0 && parent && parent->slot >= 0 ? parent->slot : 0;
    block.x0 = qint32(tile.x);
    block.y0 = qint32(tile.y);
    block.level = tile.level;
    block.zeroBits = zeroBits(tile.level);
    block.hasWater = (cached->contentFlags & 0x80u) ? 1 : 0;
    const SGLBuffer& relief = data->buffers[PreparedTileData::HeightGridBuffer];
    block.hasResidual = relief.name != 0 && relief.byteSize >= quint32(kGridSize * kGridSize * 4) ? 1 : 0;
    f->glInvalidateBufferData(m_tileBlock);
    f->glNamedBufferSubData(m_tileBlock, 0, sizeof block, &block);
    m_lastTileBlock = block;

    f->glLogicOp(GL_OR);
    f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glEnable(GL_FRAMEBUFFER_SRGB);
    f->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    f->glClearDepth(0.0);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_DEPTH_TEST);
}

void CTerrainMapProcessor::beginTileMaps(const STile3D_2& tile)
{
    STileWork& w = *m_work;
    CachedTile_2* cached = tile.tile().get();
    const int layer = cached->slot;
    const int level = tile.level;
    PreparedTileData* data = w.passData;

    w.source = w.ancestorData ? dataSource(level, tile.x, tile.y) : SDataSource();
    m_currentSource = w.source;
    SSurfacePassContext& ctx = m_context;
    ctx.source = w.source;

    SWorkInputs in;
    if (data)
        in.counts = data->surfaceCommandCounts;
    in.level = level;
    in.ownData = !w.ancestorData;
    const CachedTile_2* forestSource = tile.sourceB.get();
    in.forestSource = forestSource && forestSource->resources.forestMask.isValid();
    in.forestBumpSwitch = m_forestBumpSwitch;
    in.buildingRecords = m_content && m_content->hasBuildingRecords(ctx);
    const SWorkFlags flags = computeWorkFlags(in);
    w.flags = flags;
    ctx.flags = flags;

    // Layers whose content only some tiles have.
    setState(cached, HasLightMap, flags.lights);
    m_maps.invalidateLayer(LightMap, layer);
    if (m_forestBumpSwitch) {
        setState(cached, HasBumpMap, flags.bump);
        m_maps.invalidateLayer(BumpMap, layer);
    }
    setState(cached, HasWaterHeight, flags.water);
    m_maps.invalidateLayer(WaterHeightMap, layer);
    if (!flags.water)
        m_maps.clearLayer(WaterHeightMap, layer);
    setState(cached, MaskFilled, flags.maskWork);
    setState(cached, MapsRendered, true);

    if (!flags.maskWork)
        m_maps.clearLayer(SurfaceMask, layer);
    if (!flags.materialWork)
        m_maps.clearLayer(MaterialMap, layer);
}

void CTerrainMapProcessor::renderPassStep(const STile3D_2& tile, ETileStep step)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    STileWork& w = *m_work;
    const SWorkFlags& flags = w.flags;
    PreparedTileData* data = w.passData;
    CachedTile_2* cached = tile.tile().get();
    const int layer = cached->slot;
    const int level = tile.level;
    SSurfacePassContext& ctx = m_context;
    const auto has = [data](int type) { return data && data->surfaceCommandCounts[size_t(type)] > 0; };

    GLDebugGroup group("surface maps: passes");
    if (step == StepPasses) {
        f->glClearTexImage(m_maskTarget, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        if (flags.materialWork)
            f->glClearTexImage(m_materialTarget, 0, GL_RGBA_INTEGER, GL_UNSIGNED_BYTE, nullptr);
    }
    // What every vector pass reads besides its own inputs: the vertex block, the shared material tables, the field
    // materials and the forest types (bound again by each step: a frame may have drawn since the last).
    const GLuint vertices = data ? data->buffers[PreparedTileData::SurfaceVertexBuffer].name : 0;
    if (vertices)
        attachVertexBuffer(vertices);
    f->glDisable(GL_STENCIL_TEST);
    CSurfaceTypeTables::bindSharedMaterials();
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 30, m_noFieldMaterials);
    m_vegetationInputs = m_content && m_content->bindVegetationInputs(ctx);

    switch (step) {
    case StepPasses:
        // A tile whose light map cannot be drawn (no footprints yet) shows none rather than an old layer.
        if (flags.lights && !(m_content && m_content->renderLightMap(ctx))) {
            setState(cached, HasLightMap, false);
            m_maps.clearLayer(LightMap, layer);
        }

        f->glClearTexImage(m_regionTarget, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
        if (has(Regions) && useProgram(RegionMapProgram)) {
            f->glBindFramebuffer(GL_FRAMEBUFFER, m_regionFb);
            f->glViewport(0, 0, kTarget, kTarget);
            f->glDisable(GL_BLEND);
            setVectorUniforms(RegionMapProgram, false, 0.0f);
            drawType(Regions, data);
        }

        if (flags.buildingMask) {
            f->glClearTexImage(m_buildingMaskTarget, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
            if (useProgram(BuildingMaterialMapProgram)) {
                f->glBindFramebuffer(GL_FRAMEBUFFER, m_buildingMaskFb);
                f->glViewport(0, 0, kTarget, kTarget);
                f->glDisable(GL_BLEND);
                setVectorUniforms(BuildingMaterialMapProgram, false, 0.0f);
                drawType(Buildings, data);
            }
        }
        break;
    case StepMasks:
        renderMaskPasses(flags, data, level, layer);
        break;
    case StepMaterials:
        renderMaterialPasses(flags, data, level);
        break;
    case StepColour:
        renderColourPasses(tile, flags, data, level, w.ancestorData);
        break;
    default:
        break;
    }

    if (vertices)
        attachVertexBuffer(0);
}

bool CTerrainMapProcessor::renderSplattingStep()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    STileWork& w = *m_work;
    const SWorkFlags& flags = w.flags;
    // The program is chosen with the first band from the materials the tables name now, and kept for the tile's
    // other bands. Materials that came since the tile was handed over may call for the program with the material
    // library while it is on its way: the step waits for it.
    if (w.splatProgram < 0)
        w.splatProgram = splattingProgramFor(groundMaterialsConstant());
    if (askForProgram(w.splatProgram) == CPreparedProgramSlots::EState::Coming)
        return false;
    // Splatting composes the tile; its outputs go into the layers in the next step.
    SSplattingInputs inputs;
    inputs.colour = flags.colourWork ? m_splatColour.id() : 0;
    inputs.normal = flags.colourWork && m_normalMapSwitch ? m_splatNormal.id() : 0;
    inputs.surfaceData = flags.colourWork && m_surfaceDataSwitch ? m_splatData.id() : 0;
    inputs.mask = flags.maskWork ? m_maskTarget.id() : 0;
    inputs.material = flags.materialWork ? m_materialTarget.id() : 0;
    inputs.height = m_heightTarget;
    inputs.standIns = {m_splatColour.id(), m_splatNormal.id(), m_splatData.id(), m_maskTarget.id(),
                       m_materialTarget.id()};
    // One band of rows a step; a splatting that does not draw its first band draws none.
    const int rows = std::clamp(m_parameters.splattingRowsPerStep, 1, kTarget);
    m_context.splatFirstRow = w.splatRow;
    m_context.splatRows = rows;
    m_context.splattingProgram = m_programs.program(w.splatProgram);
    SSplattingOutputs outputs;
    const bool drawn = m_content && m_content->renderSplatting(m_context, inputs, &outputs);
    if (w.splatRow == 0) {
        w.splatted = drawn;
        w.outputs = outputs;
    }
    w.splatRow = w.splatted ? w.splatRow + rows : kTarget;
    if (w.splatRow >= kTarget)
        for (GLuint t : {m_splatColour.id(), m_splatNormal.id(), m_splatData.id()})
            if (t)
                f->glInvalidateTexImage(t, 0);
    return true;
}

void CTerrainMapProcessor::storeTileMaps(const STile3D_2& tile)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    STileWork& w = *m_work;
    const SWorkFlags& flags = w.flags;
    const int layer = tile.tile()->slot;
    const bool splatted = w.splatted;
    const SSplattingOutputs& outputs = w.outputs;

    m_maps.invalidateLayer(ColorMap, layer);
    if (splatted && outputs.colour)
        if (const GLuint blocks = m_content->compressColorBC3(outputs.colour))
            m_maps.copyIntoLayer(blocks, ColorMap, layer, 0, 0, kTarget / 4, kTarget / 4);

    // A layer is invalidated only where new content replaces it: a layer cleared above keeps its zeros.
    if (flags.maskWork) {
        m_maps.invalidateLayer(SurfaceMask, layer);
        m_maps.copyIntoLayer(m_maskTarget, SurfaceMask, layer, 0, 0, kTarget, kTarget);
    }
    if (flags.materialWork) {
        m_maps.invalidateLayer(MaterialMap, layer);
        m_maps.copyIntoLayer(m_materialTarget, MaterialMap, layer, kMaterialBorder, kMaterialBorder,
                      kTarget - 2 * kMaterialBorder, kTarget - 2 * kMaterialBorder);
    }
    if (m_normalMapSwitch) {
        m_maps.invalidateLayer(NormalMap, layer);
        if (splatted && outputs.normal)
            if (const GLuint blocks = m_content->compressNormalBC5(outputs.normal))
                m_maps.copyIntoLayer(blocks, NormalMap, layer, 0, 0, kTarget / 4, kTarget / 4);
        if (splatted && outputs.surfaceData) {
            f->glNamedFramebufferTexture(m_blitFb[0], GL_COLOR_ATTACHMENT0, outputs.surfaceData, 0);
            f->glNamedFramebufferTextureLayer(m_blitFb[1], GL_COLOR_ATTACHMENT0, m_maps[SurfaceMask], 0, layer);
            f->glBlitNamedFramebuffer(m_blitFb[0], m_blitFb[1], 0, 0, kTarget, kTarget, 0, 0, kTarget, kTarget,
                                      GL_COLOR_BUFFER_BIT, GL_LINEAR);
        }
    }
    if (m_surfaceDataSwitch) {
        m_maps.invalidateLayer(SurfaceDataMap, layer);
        if (splatted && outputs.surfaceDataOut)
            m_maps.copyIntoLayer(outputs.surfaceDataOut, SurfaceDataMap, layer, 0, 0, kTarget, kTarget);
    }
}

void CTerrainMapProcessor::generateForest()
{
    STileWork& w = *m_work;
    const SWorkFlags& flags = w.flags;
    m_tables.bindRegions(9);
    if (m_content)
        m_content->generateTileForest(m_context, flags.buildingMask ? m_buildingMaskTarget.id() : 0,
                                      flags.maskWork ? m_maskTarget.id() : 0,
                                      flags.materialWork ? m_materialTarget.id() : 0, m_regionTarget);
    // The tree generation reads the material target: it is dropped only now.
    if (flags.materialWork)
        gl()->glInvalidateTexImage(m_materialTarget, 0);
    gl()->glInvalidateTexImage(m_maskTarget, 0);
}
