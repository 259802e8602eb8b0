#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/TerrainMapGL.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"
#include "scene3d/core/STileExchange.h"

#include "app/CProgramPreparation.h"
#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"

#include "geo/CGeoProjection.h"
#include "geo/GeoConstants.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace surfacemap;

// Texture units of the vector passes beside those the passes' own programs name: the water-class target on unit 1
// (field and water borders), the mask work target on unit 2 (the water depth pass) and the material work target on
// unit 3 (river centre lines); the material passes read the mask work target on unit 10 and the building mask on
// unit 11, the colour passes the region target on unit 30, the material work target on unit 24, the forest mask on
// unit 13 and the multisampled normals on unit 5. Settings records of the drawn type are at storage binding 10, the
// vertex block (as floats) at storage binding 2.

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

namespace
{
// GL state the map passes set and count on from one pass to the next (blending per draw buffer, colour masks, depth,
// stencil, logic operation, multisampling, sRGB writes, culling, clear values). A tile made in steps takes it at the
// end of each step and puts it back at the start of the next, so that its passes see what they would have seen made
// in one go, whatever the frames drawn in between left. Bindings are not among it: each step binds what it reads.
struct SPassState
{
    static constexpr int kBuffers = 4; // the most colour attachments a map pass draws into
    GLboolean blend[kBuffers] = {};
    GLint equationRgb[kBuffers] = {}, equationAlpha[kBuffers] = {};
    GLint srcRgb[kBuffers] = {}, dstRgb[kBuffers] = {}, srcAlpha[kBuffers] = {}, dstAlpha[kBuffers] = {};
    GLboolean colourMask[kBuffers][4] = {};
    GLboolean depthTest = GL_FALSE, depthMask = GL_TRUE, stencilTest = GL_FALSE, multisample = GL_TRUE;
    GLboolean alphaToCoverage = GL_FALSE, logicOp = GL_FALSE, cullFace = GL_FALSE, srgb = GL_FALSE;
    GLint depthFunc = GL_LESS, logicOpMode = GL_COPY;
    GLfloat clearColour[4] = {};
    GLdouble clearDepth = 1.0;

    void take(QOpenGLFunctions_4_5_Compatibility* f)
    {
        for (GLuint i = 0; i < kBuffers; ++i) {
            blend[i] = f->glIsEnabledi(GL_BLEND, i);
            f->glGetIntegeri_v(GL_BLEND_EQUATION_RGB, i, &equationRgb[i]);
            f->glGetIntegeri_v(GL_BLEND_EQUATION_ALPHA, i, &equationAlpha[i]);
            f->glGetIntegeri_v(GL_BLEND_SRC_RGB, i, &srcRgb[i]);
            f->glGetIntegeri_v(GL_BLEND_DST_RGB, i, &dstRgb[i]);
            f->glGetIntegeri_v(GL_BLEND_SRC_ALPHA, i, &srcAlpha[i]);
            f->glGetIntegeri_v(GL_BLEND_DST_ALPHA, i, &dstAlpha[i]);
            f->glGetBooleani_v(GL_COLOR_WRITEMASK, i, colourMask[i]);
        }
        depthTest = f->glIsEnabled(GL_DEPTH_TEST);
        f->glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
        stencilTest = f->glIsEnabled(GL_STENCIL_TEST);
        multisample = f->glIsEnabled(GL_MULTISAMPLE);
        alphaToCoverage = f->glIsEnabled(GL_SAMPLE_ALPHA_TO_COVERAGE);
        logicOp = f->glIsEnabled(GL_COLOR_LOGIC_OP);
        cullFace = f->glIsEnabled(GL_CULL_FACE);
        srgb = f->glIsEnabled(GL_FRAMEBUFFER_SRGB);
        f->glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
        f->glGetIntegerv(GL_LOGIC_OP_MODE, &logicOpMode);
        f->glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColour);
        f->glGetDoublev(GL_DEPTH_CLEAR_VALUE, &clearDepth);
    }

    void put(QOpenGLFunctions_4_5_Compatibility* f) const
    {
        const auto enable = [f](GLenum cap, GLboolean on) {
            if (on)
                f->glEnable(cap);
            else
                f->glDisable(cap);
        };
        for (GLuint i = 0; i < kBuffers; ++i) {
            if (blend[i])
                f->glEnablei(GL_BLEND, i);
            else
                f->glDisablei(GL_BLEND, i);
            f->glBlendEquationSeparatei(i, GLenum(equationRgb[i]), GLenum(equationAlpha[i]));
            f->glBlendFuncSeparatei(i, GLenum(srcRgb[i]), GLenum(dstRgb[i]), GLenum(srcAlpha[i]), GLenum(dstAlpha[i]));
            f->glColorMaski(i, colourMask[i][0], colourMask[i][1], colourMask[i][2], colourMask[i][3]);
        }
        enable(GL_DEPTH_TEST, depthTest);
        f->glDepthMask(depthMask);
        enable(GL_STENCIL_TEST, stencilTest);
        enable(GL_MULTISAMPLE, multisample);
        enable(GL_SAMPLE_ALPHA_TO_COVERAGE, alphaToCoverage);
        enable(GL_COLOR_LOGIC_OP, logicOp);
        enable(GL_CULL_FACE, cullFace);
        enable(GL_FRAMEBUFFER_SRGB, srgb);
        f->glDepthFunc(GLenum(depthFunc));
        f->glLogicOp(GLenum(logicOpMode));
        f->glClearColor(clearColour[0], clearColour[1], clearColour[2], clearColour[3]);
        f->glClearDepth(clearDepth);
    }
};
} // namespace

// The tile in progress: its cache entry and prepared data (which tile it is), the data its passes draw from, what
// its first step found (work flags, data source) and the steps' results that later steps use.
struct CTerrainMapProcessor::STileWork
{
    const CachedTile_2* cached = nullptr;
    const PreparedTileData* data = nullptr;
    PreparedTileData* passData = nullptr; // the tile's own surface data or its level-18 ancestor's
    bool ancestorData = false;
    ETileStep next = StepUploads;
    SWorkFlags flags;
    SDataSource source;
    int splatRow = 0; // the first row of the splatting's next band
    bool splatted = false;
    SSplattingOutputs outputs;
    SPassState state;
    bool stateTaken = false;
};

CTerrainMapProcessor::CTerrainMapProcessor(const GlobalVisualSettings* settings)
    : CTerrainMapProcessor(settings, SParameters())
{}

CTerrainMapProcessor::CTerrainMapProcessor(const GlobalVisualSettings* settings, SParameters parameters)
    : m_settings(settings), m_parameters(std::move(parameters))
{
    m_parameters.layerCount = std::max(1, m_parameters.layerCount);
    if (!m_parameters.gpuMemoryKiB)
        m_parameters.gpuMemoryKiB = [] { return qint64(queryTotalGpuMemoryKb()); };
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
    if (m_viewer && m_initialized) {
        m_viewer->makeCurrent();
        releaseGL();
    }
}

void CTerrainMapProcessor::queryMemoryTier()
{
    const qint64 kib = m_parameters.gpuMemoryKiB ? m_parameters.gpuMemoryKiB() : 0;
    m_memoryGiB = surfacemap::gpuMemoryGiB(kib);
    qDebug() << "surface maps: GPU memory" << m_memoryGiB << "GB";
    if (!isHighMemoryTier(kib)) {
        m_normalMapSwitch = false;
        m_surfaceDataSwitch = false;
        m_forestBumpSwitch = false;
    }
}

void CTerrainMapProcessor::initialize(IContextProvider* view)
{
    if (m_initialized)
        return;
    m_view = view;
    m_viewer = viewerOf(view);
    if (m_viewer)
        m_viewer->makeCurrent();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f) {
        qWarning() << "surface maps: no OpenGL 4.5 context for the map processor";
        return;
    }
    GLDebugGroup group("surface maps: initialise");
    // The memory tier decides the quality switches. The sparse-buffer loader is not called: nothing here uses its
    // result, and on a context without the extension it would only put up a warning box.
    queryMemoryTier();

    m_tileBlock = GLBuffer::create();
    f->glNamedBufferStorage(m_tileBlock, sizeof(STileBlock), nullptr, GL_DYNAMIC_STORAGE_BIT);

    m_noFieldMaterials = GLBuffer::create();
    const qint32 noFieldMaterials[2] = {65535, 65535};
    f->glNamedBufferStorage(m_noFieldMaterials, sizeof noFieldMaterials, noFieldMaterials, 0);

    m_queryBuffer = GLBuffer::create();
    const GLbitfield queryFlags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT;
    f->glNamedBufferStorage(m_queryBuffer, kQuerySlots * 8, nullptr, queryFlags);
    m_queryResults = static_cast<const float*>(f->glMapNamedBufferRange(m_queryBuffer, 0, kQuerySlots * 8, queryFlags));
    if (!m_queryResults)
        qWarning() << "surface maps: the height query buffer cannot be mapped; queries are off";
    m_freeSlots.clear();
    for (int i = 0; i < kQuerySlots; ++i)
        m_freeSlots.insert(i);

    createArrays();
    m_heightTarget = makeTexture2D(GL_R32F, kGridSize, 1, GL_LINEAR, GL_LINEAR, true);
    buildPrograms();
    createTargets();
    createLayouts();
    loadMaskTextures();
    if (!m_tables.create())
        qWarning() << "surface maps: the type tables could not be made";
    m_initialized = true;
}

void CTerrainMapProcessor::createArrays()
{
    const int layers = std::clamp(m_parameters.initialLayers, 1, m_parameters.layerCount);
    m_maps.create(layers, m_normalMapSwitch, m_forestBumpSwitch, m_surfaceDataSwitch);
}

void CTerrainMapProcessor::limitLayerCount(int count)
{
    if (m_initialized)
        return;
    m_parameters.layerCount = std::max(1, std::min(m_parameters.layerCount, count));
}

void CTerrainMapProcessor::reserveLayers(int count)
{
    count = std::min(count, m_parameters.layerCount);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!m_initialized || !f || count <= m_maps.allocatedLayers())
        return;
    int layers = std::max(1, m_maps.allocatedLayers());
    while (layers < count)
        layers = std::min(m_parameters.layerCount, layers * 2);
    m_maps.grow(layers);
}

void CTerrainMapProcessor::reserveTileLayers(const STile3D_2& tile)
{
    // The tile's own layer and those its passes read: its ancestors' (heights, materials) and its sources'.
    int highest = -1;
    for (const CachedTilePtr& handle : tile.handles)
        if (handle)
            highest = std::max(highest, handle->slot);
    for (const CachedTilePtr* source : {&tile.level18Ancestor, &tile.sourceA, &tile.sourceB, &tile.sourceS})
        if (*source)
            highest = std::max(highest, (*source)->slot);
    reserveLayers(highest + 1);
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
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT0, m_maskTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT1, m_materialTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT2, m_waterClassTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_COLOR_ATTACHMENT3, m_waterHeightTarget, 0);
    f->glNamedFramebufferTexture(m_maskFb, GL_DEPTH_STENCIL_ATTACHMENT, m_depthStencilTarget, 0);
    const GLenum maskBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    f->glNamedFramebufferDrawBuffers(m_maskFb, 3, maskBuffers);
    f->glNamedFramebufferTexture(m_lightFb, GL_COLOR_ATTACHMENT0, m_lightTarget, 0);
    f->glNamedFramebufferTexture(m_buildingMaskFb, GL_COLOR_ATTACHMENT0, m_buildingMaskTarget, 0);
    f->glNamedFramebufferTexture(m_regionFb, GL_COLOR_ATTACHMENT0, m_regionTarget, 0);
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
    for (int k = 0; k < VertexLayoutCount; ++k) {
        m_layouts[size_t(k)] = GLVertexArray::create();
        const GLuint vao = m_layouts[size_t(k)];
        f->glEnableVertexArrayAttrib(vao, GLuint(k));
        f->glVertexArrayAttribFormat(vao, GLuint(k), formats[k].size, formats[k].type, formats[k].normalised, 0);
        f->glVertexArrayAttribBinding(vao, GLuint(k), GLuint(k));
        m_targets.layouts[k] = vao;
    }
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
    if (m_initialized)
        const_cast<CTerrainMapProcessor*>(this)->askForProgram(program);
    return m_programs.program(program);
}

int CTerrainMapProcessor::awaitedProgramCount() const
{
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
    in.forestSource = forestSource && forestSource->resources.forestMask.isValid();
    in.forestBumpSwitch = m_forestBumpSwitch;
    if (m_content) {
        SSurfacePassContext ctx;
        ctx.processor = const_cast<CTerrainMapProcessor*>(this);
        ctx.tile = &tile;
        ctx.data = d;
        ctx.layer = tile.tile() ? tile.tile()->slot : -1;
        in.buildingRecords = m_content->hasBuildingRecords(ctx);
    }
    const SWorkFlags flags = computeWorkFlags(in);
    const auto has = [&in](int type) { return in.counts[size_t(type)] > 0; };
    quint32 programs = 0;
    const auto use = [&programs](int program) { programs |= 1u << program; };
    if (flags.maskWork && flags.roads) {
        if (has(LinearRoads))
            use(RoadLinearProgram);
        if (has(ArealRoads))
            use(RoadArealProgram);
    }
    if (flags.materialWork && has(Fields))
        use(GrassFieldMaterialMapProgram);
    if (flags.colourWork) {
        // The forest passes draw only with the vegetation's inputs bound; asked for without them too.
        if (m_content && in.forestSource && in.ownData && tile.level <= 14) {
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
    for (int p = 0; p < ProgramCount; ++p)
        if (!isAskedOnFirstUse(p))
            programs &= ~(1u << p);
    return programs;
}

bool CTerrainMapProcessor::tileProgramsReady(const STile3D_2& tile, PreparedTileData* data)
{
    if (!m_initialized)
        return true;
    const quint32 programs = tilePrograms(tile, data);
    // Without a preparation nothing is asked here: a program is built in place with its first use.
    const bool prepared = m_programs.hasPreparation();
    bool ready = true;
    for (int p = 0; p < ProgramCount; ++p) {
        const bool used = !isAskedOnFirstUse(p) || (programs & (1u << p));
        if (!used)
            continue;
        if (prepared)
            askForProgram(p);
        ready = ready && !m_programs.isComing(p);
    }
    // The content passes' programs (the compression and the normal resolve) are used by every tile.
    if (m_content && !m_content->programsReady(m_normalMapSwitch))
        ready = false;
    return ready;
}

void CTerrainMapProcessor::buildPrograms()
{
    m_programs.open(m_parameters.programSources, m_parameters.warmUpPrograms, m_normalMapSwitch, m_surfaceDataSwitch);
    m_skipReported = {};
    const bool prepared = m_programs.hasPreparation();
    // To the preparation's workers: the splatting first (the longest link, and every tile needs it), then the
    // other programs every tile may use; those of passes only some tiles have wait for the first tile that needs
    // them. Without a preparation they are built here: the material library's programs with their first use, the
    // others now. A failed build leaves its program empty: its pass is skipped and logged once.
    std::vector<int> order;
    if (prepared)
        order.push_back(SplattingProgram);
    for (int p = 0; p < ProgramCount; ++p)
        if (!isBuiltOnFirstUse(p))
            order.push_back(p);
    for (const int p : order)
        askForProgram(p);
    if (m_content)
        m_content->preparePrograms(m_normalMapSwitch, m_programs.warmUpsAsked());
}

CPreparedProgramSlots::EState CTerrainMapProcessor::askForProgram(int p)
{
    return m_programs.ask(p);
}

// A frayed edge for the road and marking edges, repeating along x: full at v = 0 (inside), none at v = 1, the edge
// itself at a height that wanders along the mask (a sum of sines whose periods divide the width, so it tiles), with
// a soft step of a few texels. Every channel and alpha carry the value.
QImage CTerrainMapProcessor::edgeMaskImage(int width, int height, quint32 seed)
{
    QImage image(width, height, QImage::Format_RGBA8888);
    const double twoPi = 6.283185307179586;
    const double phase = double(seed) * 1.7;
    for (int x = 0; x < width; ++x) {
        const double u = double(x) / double(width);
        const double edge = 0.5 + 0.18 * std::sin(twoPi * 3.0 * u + phase)
                            + 0.1 * std::sin(twoPi * 7.0 * u + 2.0 * phase)
                            + 0.05 * std::sin(twoPi * 17.0 * u + 3.0 * phase);
        for (int y = 0; y < height; ++y) {
            const double v = (double(y) + 0.5) / double(height);
            const double value = std::clamp((edge - v) * double(height) / 3.0 + 0.5, 0.0, 1.0);
            const int byte = int(std::lround(value * 255.0));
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
        if (image.isNull() && i != DecalsField)
            image = edgeMaskImage(i == RoadSideMask ? 1024 : 512, i == RoadSideMask ? 64 : 16, quint32(i));
        if (image.isNull())
            continue; // a missing resource leaves the texture uncreated; passes bind 0
        const int levels = int(std::floor(std::log2(double(std::max(image.width(), image.height()))))) + 1;
        GLTexture t = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(t, levels, masks[i].format, image.width(), image.height());
        f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        f->glTextureSubImage2D(t, 0, 0, 0, image.width(), image.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.constBits());
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GLint(masks[i].wrapS));
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GLint(masks[i].wrapT));
        if (anisotropic)
            f->glTextureParameterf(t, kAnisotropy, 16.0f);
        f->glGenerateTextureMipmap(t);
        m_maskTextures[size_t(i)] = std::move(t);
    }
}

void CTerrainMapProcessor::ensureMultisampledFramebuffer()
{
    if (m_msFb.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLint maxSamples = 4, maxColour = 4, maxDepth = 4;
    f->glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    f->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxColour);
    f->glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &maxDepth);
    const int samples = std::max(1, std::min({4, int(maxSamples), int(maxColour), int(maxDepth)}));
    m_msColour = GLRenderbuffer::create();
    f->glNamedRenderbufferStorageMultisample(m_msColour, samples, GL_SRGB8_ALPHA8, kSplatTarget, kSplatTarget);
    m_msDepth = GLRenderbuffer::create();
    f->glNamedRenderbufferStorageMultisample(m_msDepth, samples, GL_DEPTH_COMPONENT16, kSplatTarget, kSplatTarget);
    m_msNormal = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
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
    m_targets.msFramebuffer = m_msFb;
    m_targets.msNormal = m_msNormal;
    m_targets.msSurfaceData = m_msSurfaceData;
    m_targets.msSamples = samples;
}

void CTerrainMapProcessor::releaseGL()
{
    abandonTile();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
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
    m_targets = STargets();
    m_initialized = false;
}

void CTerrainMapProcessor::bindMaps()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_initialized)
        return;
    GLuint names[MapCount];
    for (int m = 0; m < MapCount; ++m)
        names[m] = m_maps[size_t(m)];
    f->glBindTextures(0, MapCount, names);
    m_tables.bindWater(12);
}

void CTerrainMapProcessor::updateTileCache(PreparedTileData* prepared)
{
    if (prepared && m_initialized)
        m_tables.update(prepared->vectorTile);
}

// --- uniforms and draws ---------------------------------------------------------------------------------------

bool CTerrainMapProcessor::useProgram(int program)
{
    const GLuint name = this->program(program);
    if (name == 0) {
        if (!m_skipReported[size_t(program)]) {
            m_skipReported[size_t(program)] = true;
            qWarning() << "surface maps: program" << programName(program) << "is not built; its pass is skipped";
        }
        return false;
    }
    gl()->glUseProgram(name);
    return true;
}

void CTerrainMapProcessor::setVectorUniforms(int program, bool withRasterSize, float rasterSizeValue)
{
    m_programs.setUniform2f(program, 19, kBorderFactorX, kBorderFactorY);
    const SDataSource& s = m_currentSource;
    m_programs.setUniform4f(program, 20, s.scale, s.scale, s.offsetX, s.offsetY);
    if (withRasterSize)
        m_programs.setUniform1f(program, 21, rasterSizeValue);
}

void CTerrainMapProcessor::drawType(int type, PreparedTileData* data)
{
    if (!data)
        return;
    const quint32 count = data->surfaceCommandCounts[size_t(type)];
    const GLuint vertices = data->buffers[PreparedTileData::SurfaceVertexBuffer].name;
    const GLuint commands = data->buffers[PreparedTileData::SurfaceCommandBuffer].name;
    if (count == 0 || vertices == 0 || commands == 0)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const SSurfaceTypeInfo& info = kSurfaceTypes[size_t(type)];
    f->glBindVertexArray(m_layouts[size_t(info.layout)]);
    if (info.settingsType >= 0) {
        const GLuint settings = data->furtherBuffers[size_t(info.settingsType)];
        if (settings != 0)
            f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, settings);
    }
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, vertices);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
    f->glMultiDrawArraysIndirect(GLenum(info.primitive),
                                 reinterpret_cast<const void*>(quintptr(data->surfaceCommandOffsets[size_t(type)])),
                                 GLsizei(count), kCommandSize);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
}

void CTerrainMapProcessor::drawFullScreen()
{
    gl()->glBindVertexArray(m_emptyLayout);
    drawFullScreenQuad();
}

void CTerrainMapProcessor::attachVertexBuffer(GLuint buffer)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    for (int k = 0; k < VertexLayoutCount; ++k)
        f->glVertexArrayVertexBuffer(m_layouts[size_t(k)], GLuint(k), buffer, 0, kLayoutStride[k]);
}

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
    }
    do {
        runTileStep(tile, data);
    } while (m_work->next != StepCount && more());
    if (m_work->next != StepCount)
        return false;
    abandonTile();
    return true;
}

CTerrainMapProcessor::ETileStep CTerrainMapProcessor::stepAfter(ETileStep step) const
{
    const SWorkFlags& flags = m_work->flags;
    const bool passes = flags.lights || flags.maskWork || flags.colourWork || flags.materialWork || flags.buildingMask;
    if (step == StepSplatting && m_work->splatRow < kTarget)
        return StepSplatting;
    for (int s = int(step) + 1; s < StepCount; ++s) {
        switch (ETileStep(s)) {
        case StepPasses:
            if (passes)
                return StepPasses;
            break;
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

void CTerrainMapProcessor::runTileStep(const STile3D_2& tile, PreparedTileData* data)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    STileWork& w = *m_work;
    const ETileStep step = w.next;
    GLDebugGroup group("surface maps: tile step");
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
        renderSplattingStep();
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
    case StepCount:
        break;
    }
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

void CTerrainMapProcessor::renderSplattingStep()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    STileWork& w = *m_work;
    const SWorkFlags& flags = w.flags;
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

void CTerrainMapProcessor::renderMaskPasses(const SWorkFlags& flags, PreparedTileData* data, int level, int layer)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const float raster = rasterSize(kTarget, level);
    const GLenum none = GL_NONE;
    const auto drawBuffers = [f, this](GLenum a, GLenum b, GLenum c, GLenum d) {
        const GLenum buffers[4] = {a, b, c, d};
        f->glNamedFramebufferDrawBuffers(m_maskFb, 4, buffers);
    };
    const auto has = [data](int type) { return data && data->surfaceCommandCounts[size_t(type)] > 0; };
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_maskFb);
    f->glViewport(0, 0, kTarget, kTarget);

    if (flags.roads) {
        GLDebugGroup group("surface maps: road mask");
        drawBuffers(GL_COLOR_ATTACHMENT0, none, none, none);
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_MAX);
        f->glDisable(GL_MULTISAMPLE);
        f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        f->glDisable(GL_DEPTH_TEST);
        f->glDepthMask(GL_FALSE);
        f->glColorMaski(0, GL_FALSE, GL_FALSE, GL_TRUE, GL_FALSE);
        m_tables.bindRoads(11);
        if (has(LinearRoads) && useProgram(RoadLinearProgram)) {
            setVectorUniforms(RoadLinearProgram, true, raster);
            m_programs.selectSubroutine(RoadLinearProgram, GL_FRAGMENT_SHADER, 1);
            drawType(LinearRoads, data);
        }
        if (has(ArealRoads) && useProgram(RoadArealProgram)) {
            setVectorUniforms(RoadArealProgram, false, 0.0f);
            m_programs.selectSubroutine(RoadArealProgram, GL_FRAGMENT_SHADER, 1);
            drawType(ArealRoads, data);
        }
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glBlendEquation(GL_FUNC_ADD);
    }

    const auto maskState = [f] {
        f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        f->glDisable(GL_MULTISAMPLE);
        f->glDisable(GL_BLEND);
        f->glEnable(GL_DEPTH_TEST);
    };
    if (flags.fields) {
        GLDebugGroup group("surface maps: field mask");
        f->glClearTexImage(m_waterClassTarget, 0, GL_RG_INTEGER, GL_UNSIGNED_BYTE, nullptr);
        f->glClearTexImage(m_depthStencilTarget, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, nullptr);
        maskState();
        // Fields add their green coverage and keep the road and water channels.
        f->glColorMaski(0, GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
        if (has(Fields) && useProgram(FieldMaskProgram)) {
            f->glDepthFunc(GL_ALWAYS);
            f->glDepthMask(GL_FALSE);
            setVectorUniforms(FieldMaskProgram, false, 0.0f);
            drawBuffers(GL_COLOR_ATTACHMENT0, none, GL_COLOR_ATTACHMENT2, none);
            drawType(Fields, data);
        }
        if (has(FieldBorders) && useProgram(FieldMaskBorderProgram)) {
            f->glDepthFunc(GL_GREATER);
            f->glDepthMask(GL_TRUE);
            setVectorUniforms(FieldMaskBorderProgram, true, raster);
            drawBuffers(GL_COLOR_ATTACHMENT0, none, none, none);
            f->glBindTextureUnit(1, m_waterClassTarget);
            drawType(FieldBorders, data);
        }
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glDisable(GL_DEPTH_TEST);
        f->glDisable(GL_BLEND);
        f->glInvalidateTexImage(m_depthStencilTarget, 0);
        f->glInvalidateTexImage(m_waterClassTarget, 0);
    }

    if (flags.water) {
        GLDebugGroup group("surface maps: water mask");
        f->glClearTexImage(m_depthStencilTarget, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, nullptr);
        f->glClearTexImage(m_waterHeightTarget, 0, GL_RG, GL_FLOAT, nullptr);
        const bool areasOrBorders =
            has(StandingWaterAreas) || has(RiverAreas) || has(StandingWaterBorders) || has(RiverAreaBorders);
        if (areasOrBorders)
            f->glClearTexImage(m_waterClassTarget, 0, GL_RG_INTEGER, GL_UNSIGNED_BYTE, nullptr);
        maskState();
        if ((has(StandingWaterAreas) || has(RiverAreas)) && useProgram(WaterMaskIndirectProgram)) {
            setVectorUniforms(WaterMaskIndirectProgram, false, 0.0f);
            drawBuffers(GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3);
            f->glDepthFunc(GL_ALWAYS);
            f->glDepthMask(GL_FALSE);
            drawType(StandingWaterAreas, data);
            // River areas take their water height from their centre lines.
            f->glColorMaski(3, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            drawType(RiverAreas, data);
            f->glColorMaski(3, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
        if ((has(StandingWaterBorders) || has(RiverAreaBorders)) && useProgram(WaterMaskBorderIndirectProgram)) {
            setVectorUniforms(WaterMaskBorderIndirectProgram, true, raster);
            drawBuffers(GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, none, GL_COLOR_ATTACHMENT3);
            f->glDepthFunc(GL_GREATER);
            f->glDepthMask(GL_TRUE);
            f->glColorMaski(0, GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
            f->glColorMaski(1, GL_TRUE, GL_FALSE, GL_FALSE, GL_TRUE);
            f->glBindTextureUnit(1, m_waterClassTarget);
            drawType(StandingWaterBorders, data);
            f->glColorMaski(3, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            drawType(RiverAreaBorders, data);
            f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
        if (useProgram(WaterDepthProgram)) {
            // Seeds the depth from the water coverage; reads the water class and the mask, writes no colour.
            drawBuffers(none, none, none, none);
            f->glDepthFunc(GL_ALWAYS);
            f->glDepthMask(GL_TRUE);
            f->glBindTextureUnit(1, m_waterClassTarget);
            f->glBindTextureUnit(2, m_maskTarget);
            drawFullScreen();
        }
        if (has(LinearWater) && useProgram(LinearWaterMaskProgram)) {
            setVectorUniforms(LinearWaterMaskProgram, true, raster);
            drawBuffers(GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, none, GL_COLOR_ATTACHMENT3);
            f->glDepthFunc(GL_GREATER);
            f->glDepthMask(GL_TRUE);
            drawType(LinearWater, data);
        }
        if (has(RiverCenterLines) && useProgram(RiverCenterLineProgram)) {
            setVectorUniforms(RiverCenterLineProgram, false, 0.0f);
            drawBuffers(none, none, none, GL_COLOR_ATTACHMENT3);
            f->glDisable(GL_DEPTH_TEST);
            f->glBindTextureUnit(2, m_maskTarget);
            f->glBindTextureUnit(3, m_materialTarget);
            drawType(RiverCenterLines, data);
        }
        f->glDisable(GL_DEPTH_TEST);
        f->glDisable(GL_BLEND);
        // The water heights, premultiplied by coverage, averaged down into the tile's layer.
        if (m_maps[WaterHeightMap].isValid()) {
            f->glNamedFramebufferReadBuffer(m_maskFb, GL_COLOR_ATTACHMENT3);
            f->glNamedFramebufferTextureLayer(m_blitFb[2], GL_COLOR_ATTACHMENT0, m_maps[WaterHeightMap], 0, layer);
            f->glBlitNamedFramebuffer(m_maskFb, m_blitFb[2], 0, 0, kTarget, kTarget, 0, 0,
                                      CTerrainMapArrays::info(WaterHeightMap).size,
                                      CTerrainMapArrays::info(WaterHeightMap).size, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            f->glNamedFramebufferReadBuffer(m_maskFb, GL_COLOR_ATTACHMENT0);
        }
        f->glInvalidateTexImage(m_depthStencilTarget, 0);
        f->glInvalidateTexImage(m_waterHeightTarget, 0);
        if (areasOrBorders)
            f->glInvalidateTexImage(m_waterClassTarget, 0);
    }
    f->glDepthMask(GL_TRUE);
    const GLenum maskBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    f->glNamedFramebufferDrawBuffers(m_maskFb, 3, maskBuffers);
}

void CTerrainMapProcessor::renderMaterialPasses(const SWorkFlags& flags, PreparedTileData* data, int level)
{
    GLDebugGroup group("surface maps: material");
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const auto has = [data](int type) { return data && data->surfaceCommandCounts[size_t(type)] > 0; };
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_materialFb);
    f->glViewport(0, 0, kTarget, kTarget);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_BLEND);
    m_tables.bindRegions(9);
    f->glBindTextureUnit(30, m_regionTarget);
    if (useProgram(GrassFieldRegionMaterialMapProgram)) {
        f->glColorMask(GL_FALSE, GL_FALSE, GL_TRUE, GL_FALSE);
        drawFullScreen();
    }
    f->glBindTextureUnit(10, m_maskTarget);
    if (has(Fields) && useProgram(GrassFieldMaterialMapProgram)) {
        setVectorUniforms(GrassFieldMaterialMapProgram, false, 0.0f);
        m_programs.setUniform1i(GrassFieldMaterialMapProgram, 11, flags.maskWork ? 1 : 0);
        f->glColorMask(GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
        f->glEnable(GL_COLOR_LOGIC_OP);
        drawType(Fields, data);
        f->glDisable(GL_COLOR_LOGIC_OP);
        f->glColorMask(GL_FALSE, GL_FALSE, GL_TRUE, GL_FALSE);
        drawType(Fields, data);
    }
    if (has(ForestAreas) && level <= kOwnDataLevel && useProgram(ForestMaterialMapProgram)) {
        setVectorUniforms(ForestMaterialMapProgram, false, 0.0f);
        m_programs.setUniform1i(ForestMaterialMapProgram, 11, flags.maskWork ? 1 : 0);
        m_programs.setUniform1i(ForestMaterialMapProgram, 12, flags.buildingMask ? 1 : 0);
        f->glBindTextureUnit(11, m_buildingMaskTarget);
        f->glColorMask(GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
        f->glEnable(GL_COLOR_LOGIC_OP);
        drawType(ForestAreas, data);
        f->glDisable(GL_COLOR_LOGIC_OP);
        f->glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
        drawType(ForestAreas, data);
    }
    if (flags.roads && useProgram(RoadMaterialMapProgram)) {
        m_programs.setUniform4f(RoadMaterialMapProgram, 0, 4.0f, 0.0f, 0.0f, 0.0f);
        f->glColorMask(GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
        drawFullScreen();
    }
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void CTerrainMapProcessor::renderColourPasses(const STile3D_2& tile, const SWorkFlags& flags, PreparedTileData* data,
                                              int level, bool ancestorData)
{
    GLDebugGroup group("surface maps: colour");
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const auto has = [data](int type) { return data && data->surfaceCommandCounts[size_t(type)] > 0; };
    const float raster = rasterSize(kSplatTarget, level);
    ensureMultisampledFramebuffer();
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const GLfloat zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const GLfloat flatNormal[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f->glClearNamedFramebufferfv(m_msFb, GL_COLOR, 0, zero);
    f->glClearNamedFramebufferfv(m_msFb, GL_COLOR, 1, flatNormal);
    f->glClearNamedFramebufferfv(m_msFb, GL_COLOR, 2, zero);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_msFb);
    f->glEnable(GL_FRAMEBUFFER_SRGB);
    f->glViewport(0, 0, kSplatTarget, kSplatTarget);
    f->glDisable(GL_DEPTH_TEST);

    const auto setTargetSize = [f, this](int program) {
        const GLuint p = m_programs.program(program);
        const GLint location = f->glGetUniformLocation(p, "renderTargetSize");
        if (location >= 0)
            f->glProgramUniform2f(p, location, float(kSplatTarget), float(kSplatTarget));
    };
    f->glBindTextureUnit(10, m_maskTarget);
    const CachedTile_2* forestSource = tile.sourceB.get();
    if (m_vegetationInputs && forestSource && forestSource->resources.forestMask.isValid() && !ancestorData
        && level <= 14) {
        f->glBindTextureUnit(13, forestSource->resources.forestMask);
        m_tables.bindRegions(9); // the canopy programs read the region table
        const int forestParentLod = level - forestSource->level();
        const auto forestUniforms = [&](int program) {
            setVectorUniforms(program, false, 0.0f);
            m_programs.setUniform1i(program, 11, flags.water ? 1 : 0);
            m_programs.setUniform1i(program, "tileLevel", level);
            m_programs.setUniform1i(program, "x0", int(tile.x));
            m_programs.setUniform1i(program, "y0", int(tile.y));
            m_programs.setUniform1i(program, "forestParentLod", forestParentLod);
            m_programs.setUniform1i(program, "hasMaterial", flags.materialWork ? 1 : 0);
            setTargetSize(program);
        };
        if (flags.materialWork)
            f->glBindTextureUnit(24, m_materialTarget);
        f->glEnable(GL_BLEND);
        if (has(ForestAreas) && useProgram(ForestMapProgram)) {
            forestUniforms(ForestMapProgram);
            drawType(ForestAreas, data);
        }
        if (useProgram(ForestRegionMapProgram)) {
            forestUniforms(ForestRegionMapProgram);
            const std::array<std::array<float, 3>, 4> corners = tileCornerMetres(tile.face, level, tile.x, tile.y);
            const GLuint p = m_programs.program(ForestRegionMapProgram);
            const GLint location = f->glGetUniformLocation(p, "coords");
            if (location >= 0)
                f->glProgramUniform3fv(p, location, 4, corners[0].data());
            f->glBindTextureUnit(30, m_regionTarget);
            drawFullScreen();
        }
    }
    if (has(Fields) && useProgram(GrassFieldMapProgram)) {
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_FUNC_ADD);
        f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        f->glBindTextureUnit(30, m_regionTarget);
        m_tables.bindRegions(9);
        setVectorUniforms(GrassFieldMapProgram, false, 0.0f);
        m_programs.setUniform1i(GrassFieldMapProgram, 11, flags.water ? 1 : 0);
        m_programs.setUniform1i(GrassFieldMapProgram, "usePlainColor", m_plainColour ? 1 : 0);
        setTargetSize(GrassFieldMapProgram);
        drawType(Fields, data);
    }
    if (flags.roads) {
        f->glDepthFunc(GL_GREATER);
        f->glDepthMask(GL_TRUE);
        f->glEnable(GL_DEPTH_TEST);
        f->glDisable(GL_BLEND);
        f->glClearNamedFramebufferfv(m_msFb, GL_DEPTH, 0, zero);
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_FUNC_ADD);
        f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        m_tables.bindRegions(9);
        m_tables.bindRoads(11);
        m_tables.makeRoadHandlesResident();
        f->glBindTextureUnit(11, m_maskTextures[RoadCoverMask]);
        f->glBindTextureUnit(12, m_maskTextures[RoadSideMask]);
        if (has(LinearRoads) && useProgram(RoadLinearProgram)) {
            f->glBindTextureUnit(30, m_regionTarget);
            const GLuint road = m_programs.program(RoadLinearProgram);
            const GLint location = f->glGetUniformLocation(road, "renderTargetSize");
            if (location >= 0)
                f->glProgramUniform2f(road, location, float(kSplatTarget), float(kSplatTarget));
            setVectorUniforms(RoadLinearProgram, true, raster);
            m_programs.setUniform1i(RoadLinearProgram, "usePlainColor", m_plainColour ? 1 : 0);
            m_programs.selectSubroutine(RoadLinearProgram, GL_FRAGMENT_SHADER, 0);
            drawType(LinearRoads, data);
        }
        if (has(ArealRoads) && useProgram(RoadArealProgram)) {
            setVectorUniforms(RoadArealProgram, false, 0.0f);
            m_programs.setUniform1i(RoadArealProgram, "usePlainColor", m_plainColour ? 1 : 0);
            m_programs.selectSubroutine(RoadArealProgram, GL_FRAGMENT_SHADER, 0);
            drawType(ArealRoads, data);
        }
        if (has(ArealRoadBorders) && useProgram(RoadBorderProgram)) {
            setVectorUniforms(RoadBorderProgram, true, raster);
            m_programs.setUniform1i(RoadBorderProgram, "usePlainColor", m_plainColour ? 1 : 0);
            drawType(ArealRoadBorders, data);
        }
        f->glDisable(GL_DEPTH_TEST);
    }
    if (flags.markings) {
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_FUNC_ADD);
        f->glBlendFunci(0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        f->glBlendFuncSeparatei(1, GL_ONE, GL_ONE, GL_ZERO, GL_SRC_ALPHA);
        f->glDisablei(GL_BLEND, 1);
        f->glBlendFunci(2, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        m_tables.bindMarkings(11);
        m_tables.makeMarkingHandlesResident();
        f->glBindTextureUnit(11, m_maskTextures[MarkingEdgeMask]);
        f->glBindTextureUnit(5, m_msNormal);
        const struct
        {
            int type;
            int program;
            bool raster;
        } passes[3] = {{ArealMarkingBorders, MarkingBorderProgram, true},
                       {ArealMarkings, MarkingArealProgram, false},
                       {LinearMarkings, MarkingLinearProgram, true}};
        for (const auto& pass : passes) {
            if (!has(pass.type) || !useProgram(pass.program))
                continue;
            f->glTextureBarrier();
            setVectorUniforms(pass.program, pass.raster, raster);
            drawType(pass.type, data);
        }
        f->glColorMaski(2, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glEnablei(GL_BLEND, 1);
        f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    if (flags.buildingMap && m_content) {
        f->glColorMaski(2, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        m_content->renderBuildingMap(m_context);
    }
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_BLEND);

    // The foreground colour, resolved into the splatting colour input.
    f->glNamedFramebufferReadBuffer(m_msFb, GL_COLOR_ATTACHMENT0);
    f->glNamedFramebufferTexture(m_blitFb[0], GL_COLOR_ATTACHMENT0, m_splatColour, 0);
    f->glBlitNamedFramebuffer(m_msFb, m_blitFb[0], 0, 0, kSplatTarget, kSplatTarget, 0, 0, kSplatTarget, kSplatTarget,
                              GL_COLOR_BUFFER_BIT, GL_NEAREST);
    const GLenum colour0 = GL_COLOR_ATTACHMENT0;
    f->glInvalidateNamedFramebufferData(m_msFb, 1, &colour0);
    if (m_normalMapSwitch && m_content)
        m_content->blitNormalMap(m_context);
}

void CTerrainMapProcessor::computeTileHeights(const STile3D_2& tile, PreparedTileData* data)
{
    CachedTile_2* cached = tile.tile().get();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!m_initialized || !cached || !data || !f || cached->slot < 0 || cached->slot >= m_parameters.layerCount)
        return;
    GLDebugGroup group("surface maps: heights");
    reserveTileLayers(tile);
    const int layer = cached->slot;

    SGLBuffer& grid = data->buffers[PreparedTileData::VertexGridBuffer];
    if (grid.name != 0) {
        if (grid.byteSize >= 13u * 13u * 12u) {
            m_maps.invalidateLayer(CoordMap, layer);
            f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, grid.name);
            f->glTextureSubImage3D(m_maps[CoordMap], 0, 0, 0, layer, 13, 13, 1, GL_RGB, GL_FLOAT, nullptr);
            f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        } else {
            qWarning() << "surface maps: a position grid of" << grid.byteSize << "bytes is too short; ignored";
        }
        deleteBuffer(grid);
    }

    SGLBuffer& relief = data->buffers[PreparedTileData::HeightGridBuffer];
    if (useProgram(HeightProgram)) {
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_tileBlock);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_lastTileBlock.hasResidual ? relief.name : 0);
        f->glBindTextureUnit(4, m_maps[HeightMap]);
        f->glBindTextureUnit(5, m_maps[MaterialMap]);
        f->glBindImageTexture(0, m_heightTarget, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
        m_programs.selectSubroutine(HeightProgram, GL_COMPUTE_SHADER, 0);
        f->glDispatchCompute(3, 3, 1);
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
        m_maps.copyIntoLayer(m_heightTarget, HeightMap, layer, 0, 0, kGridSize, kGridSize);
        f->glUseProgram(0);
    }
    deleteBuffer(relief);
    f->glInvalidateTexImage(m_heightTarget, 0);
}

// --- height queries ------------------------------------------------------------------------------------------------

void CTerrainMapProcessor::dispatchHeightQuery(SHeightQuery& query, const STile3D_2& tile)
{
    const CachedTile_2* cached = tile.tile().get();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!m_initialized || !m_queryResults || !f || !cached || cached->slot < 0
        || cached->slot >= m_parameters.layerCount || !m_programs.isReady(HeightProgram))
        return;
    if (query.fence)
        return;                      // the last answer is still on its way
    reserveLayers(cached->slot + 1); // a layer never processed reads 0, as it did from the start
    if (query.slot < 0) {
        if (m_freeSlots.empty())
            return;
        query.slot = *m_freeSlots.begin();
        m_freeSlots.erase(m_freeSlots.begin());
    }
    f->glInvalidateBufferSubData(m_queryBuffer, GLintptr(query.slot) * 8, 8);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 3, m_queryBuffer, 0, GLsizeiptr(query.slot + 1) * 8);
    f->glBindTextureUnit(0, m_maps[SurfaceMask]);
    f->glBindTextureUnit(4, m_maps[HeightMap]);
    f->glBindTextureUnit(5, m_maps[MaterialMap]);
    f->glBindTextureUnit(8, m_maps[WaterHeightMap]);
    const GLuint p = m_programs.program(HeightProgram);
    f->glUseProgram(p);
    m_programs.selectSubroutine(HeightProgram, GL_COMPUTE_SHADER, 2);
    const double n = std::ldexp(1.0, tile.level);
    m_programs.setUniform1i(HeightProgram, 1, cached->slot);
    m_programs.setUniform2f(HeightProgram, 2, float(query.x * n - double(tile.x)), float(query.y * n - double(tile.y)));
    m_programs.setUniform1i(HeightProgram, 3, query.slot);
    f->glDispatchCompute(1, 1, 1);
    f->glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
    query.fence = GLFence::insert(false).release();
    f->glUseProgram(0);
}

bool CTerrainMapProcessor::readHeightQuery(SHeightQuery& query)
{
    if (!query.fence || !m_fencePoll(query.fence))
        return false;
    GLFence::adopt(query.fence).reset();
    query.fence = nullptr;
    if (query.slot < 0 || query.slot >= kQuerySlots || !m_queryResults)
        return false;
    const float* result = m_queryResults + 2 * query.slot;
    query.height = float(double(result[0]) * geo::kEarthRadius);
    query.surfaceFlag = int((std::lround(result[1]) >> 2) & 1);
    // The slot goes back at once, so that every object can have its turn (the table has 1024 slots).
    m_freeSlots.insert(query.slot);
    query.slot = -1;
    return true;
}

void CTerrainMapProcessor::cancelHeightQuery(SHeightQuery& query)
{
    if (query.fence) {
        GLFence::adopt(query.fence).reset();
        query.fence = nullptr;
    }
    if (query.slot >= 0 && query.slot < kQuerySlots)
        m_freeSlots.insert(query.slot);
    query.slot = -1;
}
