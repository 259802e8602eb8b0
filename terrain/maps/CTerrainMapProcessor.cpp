/*
 * Sets up and keeps the GL objects with which terrain tiles get their surface maps, decides which
 * programs a tile has to wait for, and answers height queries on the GPU. The constructor settles
 * the parameters; initialize() then queries the memory tier first, because its switches decide
 * which arrays, targets and programs are made. A tile passes tileProgramsReady(), and its arrays
 * are deepened by the reserve methods up to the layers it reads. Height queries share one mapped
 * buffer and a pool of slots: dispatch takes a slot and a fence, and read or cancel gives both
 * back. releaseGL() drops everything and allows another initialize().
 */
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceContent.h"
#include "terrain/maps/TerrainMapGL.h"
#include "terrain/maps/TerrainMapTileWork.h"

#include "app/DiagnosticsLog.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/STileExchange.h"

#include "app/CSetUpEventPump.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"

#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

using namespace surfacemap;

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}
} // namespace

CTerrainMapProcessor::CTerrainMapProcessor(const GlobalVisualSettings* settings)
    : CTerrainMapProcessor(settings, SParameters())
{}

CTerrainMapProcessor::CTerrainMapProcessor(const GlobalVisualSettings* settings, SParameters parameters)
    : m_settings(settings), m_parameters(std::move(parameters))
{
    // At least one layer, which also keeps the bounds of the clamp in createArrays() in order.
    m_parameters.layerCount = std::max(1, m_parameters.layerCount);
    if (!m_parameters.gpuMemoryKiB)
        m_parameters.gpuMemoryKiB = [] { return qint64(queryTotalGpuMemoryKb()); };
    // Polls a fence with a timeout of one nanosecond, so the caller hardly waits. A timeout, a
    // failed wait or a missing context all count as not signalled. No flush is requested, so the
    // fence relies on its commands being flushed elsewhere.
    m_fencePoll = [](void* sync) {
        QOpenGLFunctions_4_5_Compatibility* f = gl();
        if (!f)
            return false;
        const GLenum r = f->glClientWaitSync(static_cast<GLsync>(sync), 0, 1);
        return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
    };
    // The process-wide projection converts tile corners: octahedral faces on WGS 84.
    CGeoProjection& projection = processGeoProjection();
    projection.ellipsoid().setKind(CEllipsoid::WGS84);
    projection.setProjection(CGeoProjection::Octahedral, QPointF(), QPointF(), 1.0);
}

CTerrainMapProcessor::~CTerrainMapProcessor()
{
    // GL objects must be deleted in the context they were made in, and another one may be current
    // when the processor goes away.
    if (m_viewer && m_initialized) {
        m_viewer->makeCurrent();
        releaseGL();
    }
}

void CTerrainMapProcessor::queryMemoryTier()
{
    const qint64 kib = m_parameters.gpuMemoryKiB ? m_parameters.gpuMemoryKiB() : 0;
    m_memoryGiB = surfacemap::gpuMemoryGiB(kib);
    qCDebug(lcStartupDiagnostics) << "surface maps: GPU memory" << m_memoryGiB << "GB";
    // The tier only ever turns switches off; one that is already off stays off on a large GPU too.
    // This has to run before the arrays, targets and programs are made, as they read the switches.
    if (!isHighMemoryTier(kib)) {
        m_normalMapSwitch = false;
        m_surfaceDataSwitch = false;
        m_forestBumpSwitch = false;
    }
}

void CTerrainMapProcessor::initialize(IContextProvider* view)
{
    // A second call does nothing until releaseGL() has reset the flag.
    if (m_initialized)
        return;
    m_view = view;
    m_viewer = viewerOf(view);
    // Without a viewer the context that is current at the call is used.
    if (m_viewer)
        m_viewer->makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The initialised flag stays false here, so a later call with a working context can still
    // succeed.
    if (!f) {
        qWarning() << "surface maps: no OpenGL 4.5 context for the map processor";
        return;
    }
    GLDebugGroup group("surface maps: initialise");
    // The memory tier decides the quality switches. The sparse-buffer loader is not called: nothing here uses its
    // result, and on a context without the extension it would only put up a warning box.
    queryMemoryTier();

    m_tileBlock = GLBuffer::create();
    // Created without content; the dynamic flag allows later updates through buffer sub-data
    // calls.
    f->glNamedBufferStorage(m_tileBlock, sizeof(STileBlock), nullptr, GL_DYNAMIC_STORAGE_BIT);

    m_noFieldMaterials = GLBuffer::create();
    // One record with 65535 in both places, which means no field material and no mask material.
    // The buffer is made without flags, so its content stays fixed.
    const qint32 noFieldMaterials[2] = {65535, 65535};
    f->glNamedBufferStorage(m_noFieldMaterials, sizeof noFieldMaterials, noFieldMaterials, 0);

    m_queryBuffer = GLBuffer::create();
    // The mapping stays open while the GPU writes into the buffer. It is not coherent, so each
    // dispatch needs the client-mapped barrier before its fence.
    const GLbitfield queryFlags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT;
    f->glNamedBufferStorage(m_queryBuffer, kQuerySlots * 8, nullptr, queryFlags);
    // Each slot has 8 bytes, two floats: the height and a flag value.
    m_queryResults = static_cast<const float*>(f->glMapNamedBufferRange(m_queryBuffer, 0, kQuerySlots * 8, queryFlags));
    // With no mapping the pointer stays null, and dispatchHeightQuery() turns every query away.
    if (!m_queryResults)
        qWarning() << "surface maps: the height query buffer cannot be mapped; queries are off";
    m_freeSlots.clear();
    for (int i = 0; i < kQuerySlots; ++i)
        m_freeSlots.insert(i);

    // The steps take seconds on a software renderer: a view's set-up lets a window close in between.
    createArrays();
    CSetUpEventPump::pump();
    // Must come before createTargets(), which copies this texture's name into the shared target
    // list.
    m_heightTarget = makeTexture2D(GL_R32F, kGridSize, 1, GL_LINEAR, GL_LINEAR, true);
    buildPrograms();
    CSetUpEventPump::pump();
    createTargets();
    createLayouts();
    CSetUpEventPump::pump();
    loadMaskTextures();
    CSetUpEventPump::pump();
    if (!m_tables.create())
        qWarning() << "surface maps: the type tables could not be made";
    // Set last. Until then bindMaps(), reserveLayers(), updateTileCache() and the height queries
    // return without doing anything, and program() asks for no build.
    m_initialized = true;
}

void CTerrainMapProcessor::createArrays()
{
    // Starts with fewer layers than the limit where asked: 64 wanted with a limit of 32 gives 32,
    // and 0 gives 1.
    const int layers = std::clamp(m_parameters.initialLayers, 1, m_parameters.layerCount);
    m_maps.create(layers, m_normalMapSwitch, m_forestBumpSwitch, m_surfaceDataSwitch);
}

void CTerrainMapProcessor::limitLayerCount(int count)
{
    // The limit can only be lowered, and only before the set-up, because the arrays are made and
    // grown against it.
    if (m_initialized)
        return;
    m_parameters.layerCount = std::max(1, std::min(m_parameters.layerCount, count));
}

namespace
{
// The depth the arrays grow to for count layers: doubled from the depth they have, capped at the layer count.
int grownDepth(int allocated, int count, int layerCount)
{
    // A request beyond the limit is cut first, otherwise the doubling below could never reach it.
    count = std::min(count, layerCount);
    if (count <= allocated)
        return allocated;
    int layers = std::max(1, allocated);
    // With 48 layers allocated, 100 needed and a limit of 120, the depth goes to 96 and then to
    // 120 instead of 192.
    while (layers < count)
        layers = std::min(layerCount, layers * 2);
    return layers;
}

// The tile's own layer and those its passes read: its ancestors' (heights, materials) and its sources'.
int highestTileLayer(const STile3D_2& tile)
{
    // Stays -1 when the tile has no cached layer, which the callers turn into a need for 0 layers,
    // so nothing grows.
    int highest = -1;
    for (const CachedTilePtr& handle : tile.handles)
        if (handle)
            highest = std::max(highest, handle->slot);
    for (const CachedTilePtr* source : {&tile.level18Ancestor, &tile.sourceA, &tile.sourceB, &tile.sourceS})
        if (*source)
            highest = std::max(highest, (*source)->slot);
    return highest;
}
} // namespace

void CTerrainMapProcessor::reserveLayers(int count)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!m_initialized || !f)
        return;
    // The arrays are grown only when the new depth is larger; a call for layers that exist costs
    // no GL work.
    const int layers = grownDepth(m_maps.allocatedLayers(), count, m_parameters.layerCount);
    if (layers > m_maps.allocatedLayers())
        m_maps.grow(layers);
}

void CTerrainMapProcessor::reserveTileLayers(const STile3D_2& tile)
{
    // Slots count from 0, so slot 5 needs six layers.
    reserveLayers(highestTileLayer(tile) + 1);
}

int CTerrainMapProcessor::tileArrayLayers(const STile3D_2& tile) const
{
    // Gives the depth that reserveTileLayers() would grow to, but touches no array.
    return grownDepth(m_maps.allocatedLayers(), highestTileLayer(tile) + 1, m_parameters.layerCount);
}

void CTerrainMapProcessor::createTargets()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Integer targets are read with texelFetch; nearest filters keep them complete.
    m_maskTarget = makeTexture2D(GL_RGBA8, kTarget, 1, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, false);
    m_materialTarget = makeTexture2D(GL_RGBA8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false);
    m_waterClassTarget = makeTexture2D(GL_RG8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false);
    m_waterHeightTarget = makeTexture2D(GL_RG32F, kTarget, 3, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, true);
    m_depthStencilTarget = makeTexture2D(GL_DEPTH24_STENCIL8, kTarget, 1, GL_NEAREST, GL_NEAREST, false);
    m_buildingMaskTarget = makeTexture2D(GL_R8, kTarget, 1, GL_LINEAR, GL_LINEAR, false);
    m_regionTarget = makeTexture2D(GL_R8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false);
    m_lightTarget = makeTexture2D(GL_RGBA16F, kTarget, 1, GL_LINEAR, GL_LINEAR, false);
    m_splatColour = makeTexture2D(GL_SRGB8_ALPHA8, kSplatTarget, 1, GL_LINEAR, GL_LINEAR, true);
    // With the switch off the texture stays empty and its name in the target list is 0.
    if (m_normalMapSwitch)
        m_splatNormal = makeTexture2D(GL_RG16F, kSplatTarget, 1, GL_LINEAR, GL_LINEAR, true);
    if (m_surfaceDataSwitch)
        m_splatData = makeTexture2D(GL_RGBA8, kSplatTarget, 1, GL_LINEAR, GL_LINEAR, true);

    m_materialFb = GLFramebuffer::create();
    for (GLFramebuffer& fb : m_blitFb)
        fb = GLFramebuffer::create();
    m_maskFb = GLFramebuffer::create();
    m_lightFb = GLFramebuffer::create();
    m_buildingMaskFb = GLFramebuffer::create();
    m_regionFb = GLFramebuffer::create();
    m_buildingMapFb = GLFramebuffer::create();

    f->glNamedFramebufferTexture(m_materialFb, GL_COLOR_ATTACHMENT0, m_materialTarget, 0);
    // The material target hangs on this framebuffer and on the material framebuffer, so drawing
    // through one changes what the other holds.
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT0, m_maskTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT1, m_materialTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT2, m_waterClassTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT3, m_waterHeightTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_DEPTH_STENCIL_ATTACHMENT, m_depthStencilTarget, 0);
    // The water heights are attached as a fourth colour but are not among the draw buffers, so
    // nothing is written to them through this framebuffer until the draw buffers are changed.
    const GLenum maskBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    f->glNamedFramebufferDrawBuffers(m_maskFb, 3, maskBuffers);
    f->glNamedFramebufferTexture(m_lightFb, GL_COLOR_ATTACHMENT0, m_lightTarget, 0);
    f->glNamedFramebufferTexture(m_buildingMaskFb, GL_COLOR_ATTACHMENT0, m_buildingMaskTarget, 0);
    f->glNamedFramebufferTexture(m_regionFb, GL_COLOR_ATTACHMENT0, m_regionTarget, 0);
    // Only the framebuffers that have their attachments by now are checked; the blit and
    // building-map ones are still empty.
    checkFramebuffer(m_materialFb, "material");
    checkFramebuffer(m_maskFb, "mask");
    checkFramebuffer(m_lightFb, "light");
    checkFramebuffer(m_buildingMaskFb, "building mask");
    checkFramebuffer(m_regionFb, "region");

    // The building map's targets get their storage from the building-map pass, which knows their size.
    m_buildingMapHeight = GLTexture::create(GL_TEXTURE_2D);
    m_buildingMapColour = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    for (GLuint t : {m_buildingMapHeight.id(), m_buildingMapColour.id()}) {
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }

    // This list holds plain GL names and owns nothing. Whoever makes one of these objects anew
    // must also update its entry here. The multisampled entries are filled by
    // ensureMultisampledFramebuffer().
    STargets& t = m_targets;
    t.mask = m_maskTarget;
    t.material = m_materialTarget;
    t.waterClass = m_waterClassTarget;
    t.waterHeight = m_waterHeightTarget;
    t.depthStencil = m_depthStencilTarget;
    t.buildingMask = m_buildingMaskTarget;
    t.region = m_regionTarget;
    t.light = m_lightTarget;
    t.height = m_heightTarget;
    t.splatColour = m_splatColour;
    t.splatNormal = m_splatNormal;
    t.splatData = m_splatData;
    t.maskFramebuffer = m_maskFb;
    t.materialFramebuffer = m_materialFb;
    t.lightFramebuffer = m_lightFb;
    t.regionFramebuffer = m_regionFb;
    t.buildingMaskFramebuffer = m_buildingMaskFb;
    t.buildingMapFramebuffer = m_buildingMapFb;
    t.buildingMapHeight = m_buildingMapHeight;
    t.buildingMapColour = m_buildingMapColour;
    // Of the four blit framebuffers only the last is handed out through the list.
    t.blitFramebuffer = m_blitFb[3];
}

void CTerrainMapProcessor::createLayouts()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    struct
    {
        GLint size;
        GLenum type;
        GLboolean normalised;
    } const formats[VertexLayoutCount] = {
        {2, GL_UNSIGNED_SHORT, GL_TRUE}, {4, GL_FLOAT, GL_FALSE}, {3, GL_FLOAT, GL_FALSE}, {2, GL_FLOAT, GL_FALSE}};
    // Layout k feeds attribute k from buffer binding k and enables no other, so a vertex buffer
    // must be bound at the binding of the same number. In layout 0 the shorts are normalised:
    // 65535 reaches the shader as 1.0.
    for (int k = 0; k < VertexLayoutCount; ++k) {
        m_layouts[size_t(k)] = GLVertexArray::create();
        const GLuint vao = m_layouts[size_t(k)];
        f->glEnableVertexArrayAttrib(vao, GLuint(k));
        f->glVertexArrayAttribFormat(vao, GLuint(k), formats[k].size, formats[k].type, formats[k].normalised, 0);
        f->glVertexArrayAttribBinding(vao, GLuint(k), GLuint(k));
        m_targets.layouts[k] = vao;
    }
    // Two floats as in the fourth layout, but at attribute and binding 0 instead of 3.
    m_buildingMapLayout = GLVertexArray::create();
    f->glEnableVertexArrayAttrib(m_buildingMapLayout, 0);
    f->glVertexArrayAttribFormat(m_buildingMapLayout, 0, 2, GL_FLOAT, GL_FALSE, 0);
    f->glVertexArrayAttribBinding(m_buildingMapLayout, 0, 0);
    m_emptyLayout = GLVertexArray::create();
    m_targets.emptyLayout = m_emptyLayout;
    m_targets.buildingMapLayout = m_buildingMapLayout;
}

GLuint CTerrainMapProcessor::program(int program) const
{
    if (program < 0 || program >= ProgramCount)
        return 0;
    // Even this const getter asks for the program, so the first call can start its build; hence
    // the cast. Before the set-up it only looks the name up.
    if (m_initialized)
        const_cast<CTerrainMapProcessor*>(this)->askForProgram(program);
    return m_programs.program(program);
}

int CTerrainMapProcessor::awaitedProgramCount() const
{
    // Counts the programs that are asked for and neither ready nor failed yet.
    int count = 0;
    for (int p = 0; p < ProgramCount; ++p)
        count += m_programs.isComing(p) ? 1 : 0;
    return count;
}

quint32 CTerrainMapProcessor::tilePrograms(const STile3D_2& tile, PreparedTileData* data) const
{
    // The inputs and conditions of renderTileMaps and its passes.
    const bool ancestorData = tile.level > kOwnDataLevel;
    PreparedTileData* d = data;
    if (ancestorData)
        d = tile.level18Ancestor ? tile.level18Ancestor->preparedData : nullptr;
    SWorkInputs in;
    if (d)
        in.counts = d->surfaceCommandCounts;
    in.level = tile.level;
    in.ownData = !ancestorData;
    const CachedTile_2* forestSource = tile.sourceB.get();
    // A forest source counts only once it has a forest mask to draw from.
    in.forestSource = forestSource && forestSource->resources.forestMask.isValid();
    in.forestBumpSwitch = m_forestBumpSwitch;
    if (m_content) {
        SSurfacePassContext ctx;
        ctx.processor = const_cast<CTerrainMapProcessor*>(this);
        ctx.tile = &tile;
        ctx.data = d;
        // A tile without a cache entry is passed on with layer -1.
        ctx.layer = tile.tile() ? tile.tile()->slot : -1;
        in.buildingRecords = m_content->hasBuildingRecords(ctx);
    }
    const SWorkFlags flags = computeWorkFlags(in);
    const auto has = [&in](int type) { return in.counts[size_t(type)] > 0; };
    // The result is a bit set, bit p for program p, so it has room for 32 programs.
    quint32 programs = 0;
    const auto use = [&programs](int program) { programs |= 1u << program; };
    // The road programs can be added here and again for the colour work; setting the same bit
    // twice changes nothing.
    if (flags.maskWork && flags.roads) {
        if (has(LinearRoads))
            use(RoadLinearProgram);
        if (has(ArealRoads))
            use(RoadArealProgram);
    }
    if (flags.materialWork && has(Fields))
        use(GrassFieldMaterialMapProgram);
    // Every tile is splatted: by the program with the material library unless its ground is constant.
    use(splattingProgramFor(groundMaterialsConstant()));
    if (flags.colourWork) {
        // The forest passes draw only with the vegetation's inputs bound; asked for without them too.
        if (m_content && in.forestSource && in.ownData && tile.level <= 14) {
            // Only the forest map depends on forest areas in the tile. The region map is used
            // whenever the conditions above hold.
            if (has(ForestAreas))
                use(ForestMapProgram);
            use(ForestRegionMapProgram);
        }
        if (has(Fields))
            use(GrassFieldMapProgram);
        if (flags.roads) {
            if (has(LinearRoads))
                use(RoadLinearProgram);
            if (has(ArealRoads))
                use(RoadArealProgram);
            if (has(ArealRoadBorders))
                use(RoadBorderProgram);
        }
        if (flags.markings) {
            if (has(ArealMarkingBorders))
                use(MarkingBorderProgram);
            if (has(ArealMarkings))
                use(MarkingArealProgram);
            if (has(LinearMarkings))
                use(MarkingLinearProgram);
        }
        if (flags.buildingMap && m_content)
            use(BuildingMapProgram);
    }
    // Programs already asked for at the set-up are taken out, so the result names just those that
    // wait for a tile. tileProgramsReady() adds the others by itself.
    for (int p = 0; p < ProgramCount; ++p)
        if (!isAskedOnFirstUse(p))
            programs &= ~(1u << p);
    return programs;
}

bool CTerrainMapProcessor::tileProgramsReady(const STile3D_2& tile, PreparedTileData* data)
{
    // Before the set-up there is nothing to wait for, so the gate is open.
    if (!m_initialized)
        return true;
    const quint32 programs = tilePrograms(tile, data);
    // Without a preparation nothing is asked here: a program is built in place with its first use.
    const bool prepared = m_programs.hasPreparation();
    bool ready = true;
    for (int p = 0; p < ProgramCount; ++p) {
        // Programs asked for at the set-up count for each tile, the others only when this tile's
        // bit is set.
        const bool used = !isAskedOnFirstUse(p) || (programs & (1u << p));
        if (!used)
            continue;
        // The loop runs on after the first program that is not there, so that all the tile needs
        // are requested in one call and can be prepared side by side.
        if (prepared)
            askForProgram(p);
        // A failed program is no longer coming and does not hold the tile back; otherwise one bad
        // build would keep tiles pending for good.
        ready = ready && !m_programs.isComing(p);
    }
    // The content passes' programs (the compression and the normal resolve) are used by every tile.
    if (m_content && !m_content->programsReady(m_normalMapSwitch))
        ready = false;
    return ready;
}

void CTerrainMapProcessor::buildPrograms()
{
    // The slots must be opened with the final switches before anything is asked for.
    m_programs.open(m_parameters.programSources, m_parameters.warmUpPrograms, m_normalMapSwitch, m_surfaceDataSwitch);
    // A new set-up may report each skipped pass again.
    m_skipReported = {};
    // To the preparation's workers: the splatting of constant grounds first (every tile may use it), then the
    // other programs every tile may use; those of passes only some tiles have, and the splatting with the material
    // library (the longest link), wait for the first tile that needs them. Without a preparation they are built
    // here: the material library's programs with their first use, the others now. A failed build leaves its
    // program empty: its pass is skipped and logged once.
    std::vector<int> order{SplattingConstantProgram};
    // The constant splatting is already at the head of the list; the others follow by number.
    for (int p = 0; p < ProgramCount; ++p)
        if (!isBuiltOnFirstUse(p) && p != SplattingConstantProgram)
            order.push_back(p);
    for (const int p : order)
        askForProgram(p);
    // Called after the processor's own requests, with the warm-up choice that the slots report.
    if (m_content)
        m_content->preparePrograms(m_normalMapSwitch, m_programs.warmUpsAsked());
}

CPreparedProgramSlots::EState CTerrainMapProcessor::askForProgram(int p)
{
    return m_programs.ask(p);
}

bool CTerrainMapProcessor::groundMaterialsConstant() const
{
    // Without a source of material flags nothing can be proved constant, so the general program is
    // used.
    if (!m_materialFlags)
        return false;
    // Looks at every region and water body received so far, not just those of one tile. A later
    // tile can therefore turn the answer from true to false.
    std::vector<std::array<qint32, 5>> grounds(size_t(std::max(m_tables.regionCount(), 0)));
    for (size_t r = 0; r < grounds.size(); ++r)
        for (size_t t = 0; t < 5; ++t)
            grounds[r][t] = m_tables.region(int(r)).splattingMaterials[t];
    std::vector<qint32> bottoms(size_t(std::max(m_tables.waterCount(), 0)));
    for (size_t w = 0; w < bottoms.size(); ++w)
        bottoms[w] = m_tables.water(int(w)).bottomMaterialIndex;
    for (const int slot : splattingMaterialSlots(grounds, bottoms)) {
        const SMaterialFlags m = m_materialFlags(slot);
        // A single material that is not constant settles the answer.
        if (!constantGroundMaterial(m.flags, m.extraLayers, slot))
            return false;
    }
    return true;
}

int CTerrainMapProcessor::splattingProgramFor(bool constantGround) const
{
    // If the constant version failed to build, the program with the material library takes over,
    // so constant grounds are still drawn.
    return constantGround && m_programs.state(SplattingConstantProgram) != CPreparedProgramSlots::EState::Failed
               ? SplattingConstantProgram
               : SplattingProgram;
}

std::vector<GLuint> CTerrainMapProcessor::splattingPrograms() const
{
    std::vector<GLuint> programs;
    // Leaves out a program that has no name yet, so the list can be empty.
    for (const int p : {SplattingProgram, SplattingConstantProgram})
        if (const GLuint name = m_programs.program(p))
            programs.push_back(name);
    return programs;
}

// A frayed edge for the road and marking edges, repeating along x: full at v = 0 (inside), none at v = 1, the edge
// itself at a height that wanders along the mask (a sum of sines whose periods divide the width, so it tiles), with
// a soft step of a few texels. Every channel and alpha carry the value.
QImage CTerrainMapProcessor::edgeMaskImage(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    const double twoPi = 6.283185307179586;
    // The seed shifts the waves against each other, so masks with different seeds get different
    // edges.
    const double phase = double(seed) * 1.7;
    for (int x = 0; x < width; ++x) {
        const double u = double(x) / double(width);
        // The amplitudes add up to 0.33, which keeps the edge between 0.17 and 0.83 of the height.
        // The waves run 3, 7 and 17 whole times across the width, so the right side joins the
        // left.
        const double edge = 0.5 + 0.18 * std::sin(twoPi * 3.0 * u + phase)
                            + 0.1 * std::sin(twoPi * 7.0 * u + 2.0 * phase)
                            + 0.05 * std::sin(twoPi * 17.0 * u + 3.0 * phase);
        for (int y = 0; y < height; ++y) {
            const double v = (double(y) + 0.5) / double(height);
            // The step is three texels wide. With a height of 16 and the edge at 0.5, row 6 gives
            // 255, row 7 gives 170, row 8 gives 85 and row 9 gives 0.
            const double value = std::clamp((edge - v) * double(height) / 3.0 + 0.5, 0.0, 1.0);
            const int byte = int(std::lround(value * 255.0));
            // The same value goes into all four channels because the textures made from it keep
            // different ones: an R8 texture takes red, an ALPHA8 texture takes alpha.
            image.setPixel(x, y, qRgba(byte, byte, byte, byte));
        }
    }
    return image;
}

void CTerrainMapProcessor::loadMaskTextures()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    struct
    {
        const char* resource;
        GLenum format;
        GLenum wrapS;
        GLenum wrapT;
    } const masks[MaskTextureCount] = {
        {":/decalsField.png", GL_SRGB8_ALPHA8, GL_REPEAT, GL_REPEAT},
        {":/roadCoverMask.png", GL_R8, GL_REPEAT, GL_CLAMP_TO_EDGE},
        {":/roadSideMask.png", GL_ALPHA8, GL_MIRRORED_REPEAT, GL_CLAMP_TO_EDGE},
        {":/markingEdgeMask.jpg", GL_R8, GL_REPEAT, GL_CLAMP_TO_EDGE},
        {":/markingEdgeNormal.jpg", GL_RGB8, GL_REPEAT, GL_CLAMP_TO_EDGE},
    };
    const bool anisotropic = anisotropicFilteringUsable();
    for (int i = 0; i < MaskTextureCount; ++i) {
        QImage image = QImage(QLatin1String(masks[i].resource)).convertToFormat(QImage::Format_RGBA8888);
        // A mask that cannot be loaded is replaced by a generated edge, 1024 x 64 for the road
        // side and 512 x 16 for the others, with the index as seed. The field decals have no such
        // substitute.
        if (image.isNull() && i != DecalsField)
            image = edgeMaskImage(i == RoadSideMask ? 1024 : 512, i == RoadSideMask ? 64 : 16, quint32(i));
        if (image.isNull())
            continue; // a missing resource leaves the texture uncreated; passes bind 0
        // The full mip chain down to one texel: a width of 1024 gives 11 levels.
        const int levels = int(std::floor(std::log2(double(std::max(image.width(), image.height()))))) + 1;
        GLTexture t = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(t, levels, masks[i].format, image.width(), image.height());
        // Rows of this image format are whole 4-byte pixels, which fits an alignment of 4. The
        // setting is context state and stays in force afterwards.
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        f->glTextureSubImage2D(t, 0, 0, 0, image.width(), image.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.constBits());
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GLint(masks[i].wrapS));
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GLint(masks[i].wrapT));
        if (anisotropic)
            f->glTextureParameterf(t, kAnisotropy, 16.0f);
        // The smaller levels are derived from level 0, so this has to follow the upload.
        f->glGenerateTextureMipmap(t);
        m_maskTextures[size_t(i)] = std::move(t);
    }
}

void CTerrainMapProcessor::ensureMultisampledFramebuffer()
{
    // Made on first use and then kept; after releaseGL() the next call makes it anew.
    if (m_msFb.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLint maxSamples = 4, maxColour = 4, maxDepth = 4;
    f->glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    f->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxColour);
    f->glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &maxDepth);
    // All attachments must share one sample count, so the smallest of the limits and 4 is used.
    // With limits of 8, 8 and 2 it becomes 2.
    const int samples = std::max(1, std::min({4, int(maxSamples), int(maxColour), int(maxDepth)}));
    m_msColour = GLRenderbuffer::create();
    f->glNamedRenderbufferStorageMultisample(m_msColour, samples, GL_SRGB8_ALPHA8, kSplatTarget, kSplatTarget);
    m_msDepth = GLRenderbuffer::create();
    f->glNamedRenderbufferStorageMultisample(m_msDepth, samples, GL_DEPTH_COMPONENT16, kSplatTarget, kSplatTarget);
    m_msNormal = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
    // The sample locations are fixed because OpenGL requires this of multisample textures that
    // share a framebuffer with renderbuffers; without it the framebuffer would be incomplete.
    f->glTextureStorage2DMultisample(m_msNormal, samples, GL_RGBA16F, kSplatTarget, kSplatTarget, GL_TRUE);
    m_msSurfaceData = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
    f->glTextureStorage2DMultisample(m_msSurfaceData, samples, GL_RGBA8, kSplatTarget, kSplatTarget, GL_TRUE);
    m_msFb = GLFramebuffer::create();
    f->glNamedFramebufferRenderbuffer(m_msFb, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_msColour);
    f->glNamedFramebufferTexture(m_msFb, GL_COLOR_ATTACHMENT1, m_msNormal, 0);
    f->glNamedFramebufferTexture(m_msFb, GL_COLOR_ATTACHMENT2, m_msSurfaceData, 0);
    f->glNamedFramebufferRenderbuffer(m_msFb, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_msDepth);
    const GLenum buffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    f->glNamedFramebufferDrawBuffers(m_msFb, 3, buffers);
    checkFramebuffer(m_msFb, "multisampled material");
    // The list was filled before these objects existed, so their names are added here.
    m_targets.msFramebuffer = m_msFb;
    m_targets.msNormal = m_msNormal;
    m_targets.msSurfaceData = m_msSurfaceData;
    m_targets.msSamples = samples;
}

void CTerrainMapProcessor::releaseGL()
{
    // The tile under way is given up while all GL objects still exist.
    abandonTile();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The buffer is unmapped before it is deleted, and the pointer into it is cleared so that
    // later queries are refused.
    if (f && m_queryBuffer.isValid() && m_queryResults)
        f->glUnmapNamedBuffer(m_queryBuffer);
    m_queryResults = nullptr;
    m_queryBuffer.reset();
    m_noFieldMaterials.reset();
    m_freeSlots.clear();
    m_tables.release();
    m_tileBlock.reset();
    m_maps.release();
    for (GLTexture* t :
         {&m_maskTarget, &m_materialTarget, &m_waterClassTarget, &m_waterHeightTarget, &m_depthStencilTarget,
          &m_buildingMaskTarget, &m_regionTarget, &m_lightTarget, &m_heightTarget, &m_splatColour, &m_splatNormal,
          &m_splatData, &m_buildingMapHeight, &m_buildingMapColour, &m_msNormal, &m_msSurfaceData})
        t->reset();
    for (GLTexture& t : m_maskTextures)
        t.reset();
    m_msColour.reset();
    m_msDepth.reset();
    for (GLFramebuffer* fb : {&m_materialFb, &m_blitFb[0], &m_blitFb[1], &m_blitFb[2], &m_blitFb[3], &m_maskFb,
                              &m_lightFb, &m_buildingMaskFb, &m_regionFb, &m_buildingMapFb, &m_msFb})
        fb->reset();
    for (GLVertexArray& vao : m_layouts)
        vao.reset();
    m_emptyLayout.reset();
    m_buildingMapLayout.reset();
    m_programs.release(); // programs still on their way are dropped as they come
    // Clears the plain names, which would otherwise point to deleted objects.
    m_targets = STargets();
    // With the flag down, initialize() can build everything again.
    m_initialized = false;
}

void CTerrainMapProcessor::bindMaps()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_initialized)
        return;
    // Each map goes to the texture unit of its own number. The names are read afresh at each call
    // because growing an array changes its name, and a map without an array gives 0, which leaves
    // its unit empty.
    GLuint names[MapCount];
    for (int m = 0; m < MapCount; ++m)
        names[m] = m_maps[size_t(m)];
    f->glBindTextures(0, MapCount, names);
    m_tables.bindWater(12);
}

void CTerrainMapProcessor::updateTileCache(PreparedTileData* prepared)
{
    // The type tables must exist before records can be written, so tile data arriving before the
    // set-up is not taken in.
    if (prepared && m_initialized)
        m_tables.update(prepared->vectorTile);
}

// --- height queries ------------------------------------------------------------------------------------------------

void CTerrainMapProcessor::dispatchHeightQuery(SHeightQuery& query, const STile3D_2& tile)
{
    const CachedTile_2* cached = tile.tile().get();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Refuses the query when the set-up, mapping, cached layer or program is missing. The slot
    // must lie below the layer limit, since the arrays cannot grow past it. The query is left
    // unchanged, so the caller can simply try again.
    if (!m_initialized || !m_queryResults || !f || !cached || cached->slot < 0
        || cached->slot >= m_parameters.layerCount || !m_programs.isReady(HeightProgram))
        return;
    if (query.fence)
        return;                      // the last answer is still on its way
    reserveLayers(cached->slot + 1); // a layer never processed reads 0, as it did from the start
    if (query.slot < 0) {
        // With all slots taken the query is left as it is and has to be dispatched again later.
        if (m_freeSlots.empty())
            return;
        query.slot = *m_freeSlots.begin();
        m_freeSlots.erase(m_freeSlots.begin());
    }
    f->glInvalidateBufferSubData(m_queryBuffer, GLintptr(query.slot) * 8, 8);
    // The range starts at 0, not at the slot, because storage buffer offsets must meet an
    // alignment that 8-byte steps do not. The shader gets the slot number instead: slot 5 is
    // written at byte 40 of a range of 48 bytes.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_queryBuffer, 0, GLsizeiptr(query.slot + 1) * 8);
    // The units are the map numbers, the same as in bindMaps().
    f->glBindTextureUnit(0, m_maps[SurfaceMask]);
    f->glBindTextureUnit(4, m_maps[HeightMap]);
    f->glBindTextureUnit(5, m_maps[MaterialMap]);
    f->glBindTextureUnit(8, m_maps[WaterHeightMap]);
    const GLuint p = m_programs.program(HeightProgram);
    f->glUseProgram(p);
    // Must follow glUseProgram, which resets the choice of subroutines.
    m_programs.selectSubroutine(HeightProgram, GL_COMPUTE_SHADER, 2);
    // Scales the position to the tile's level and takes off the tile's corner: at level 3, x = 0.4
    // in tile 3 gives 0.4 * 8 - 3 = 0.2. The difference is formed in double, since a float would
    // lose the fine digits at deep levels.
    const double n = std::ldexp(1.0, tile.level);
    m_programs.setUniform1i(HeightProgram, 1, cached->slot);
    m_programs.setUniform2f(HeightProgram, 2, float(query.x * n - double(tile.x)), float(query.y * n - double(tile.y)));
    m_programs.setUniform1i(HeightProgram, 3, query.slot);
    f->glDispatchCompute(1, 1, 1);
    // Must stand between the dispatch and the fence: only then does a signalled fence mean that
    // the written values can be seen through the mapping.
    f->glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
    // The query owns the fence from now on; readHeightQuery() or cancelHeightQuery() has to delete
    // it.
    query.fence = GLFence::insert(false).release();
    f->glUseProgram(0);
}

bool CTerrainMapProcessor::readHeightQuery(SHeightQuery& query)
{
    // While the answer is not there the query stays untouched and can be polled again.
    if (!query.fence || !m_fencePoll(query.fence))
        return false;
    // Takes the raw fence back into its wrapper, which deletes it.
    GLFence::adopt(query.fence).reset();
    query.fence = nullptr;
    if (query.slot < 0 || query.slot >= kQuerySlots || !m_queryResults)
        return false;
    // Two floats per slot: slot 5 starts at float 10.
    const float* result = m_queryResults + 2 * query.slot;
    // The shader's height is a fraction of the earth's radius, and it is scaled in double before
    // it is rounded to float.
    query.height = float(double(result[0]) * geo::kEarthRadius);
    // Takes bit 2 of the rounded flag value: 6 gives 1, 3 gives 0.
    query.surfaceFlag = int((std::lround(result[1]) >> 2) & 1);
    // The slot goes back at once, so that every object can have its turn (the table has 1024 slots).
    m_freeSlots.insert(query.slot);
    query.slot = -1;
    return true;
}

void CTerrainMapProcessor::cancelHeightQuery(SHeightQuery& query)
{
    // The fence is deleted without waiting for it, so the call never blocks.
    if (query.fence) {
        GLFence::adopt(query.fence).reset();
        query.fence = nullptr;
    }
    if (query.slot >= 0 && query.slot < kQuerySlots)
        m_freeSlots.insert(query.slot);
    // Together with the cleared fence this makes a second cancel harmless: the slot cannot be
    // given back twice.
    query.slot = -1;
}
