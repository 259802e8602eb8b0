/*
 * Creates, sizes and frees the GL resources that objects are drawn with: shader programs, GPU
 * buffers, the mesh vertex array, the smoke noise and the particle and volumetric targets.
 * initialize() frees what an earlier call made, checks the extensions and then creates everything
 * in steps, while m_initialized gates the rest of the code. The programs are built there or by a
 * later ensurePrograms(). Sized textures need both a context and a render size, so whichever of
 * initialize() and setRenderSize() comes second allocates them. Each frame beginFrame() picks the
 * frame slot and zeroes the light count before bindLights() binds that slot's buffers.
 */
#include "render/objects/CObjectRenderer.h"

#include "app/CSetUpEventPump.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "render/TextureSampling.h"
#include "render/deferred/CLocalShadowMaps.h"
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/objects/LightRangeTable.h"
#include "scene3d/core/CResourceTables.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>

using namespace objects;

namespace
{
const QString kDeferredHeader = QStringLiteral(":/deferred_header.glsl");
const QString kMaterialHeader = QStringLiteral(":/materialHeader.glsl");
const QString kObjectHeader = QStringLiteral(":/objectRecords.glsl");

// Null when no context is current; initialize() and the fence callbacks test for that before they
// use it.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// The material library as one object of a stage: the substitute's functions, procedural texturing, the material
// functions and the G-buffer and colour functions; the stage's main object sees only declarations.
void addMaterialLibrary(CShaderProgramBuilder& builder, CShaderProgramBuilder::Stage stage)
{
    builder.addStage(stage, QStringLiteral(":/gBuffer_func.glsl"),
                     {QStringLiteral(":/gl/bindless.glsl"), kDeferredHeader, kMaterialHeader,
                      QStringLiteral(":/proceduralTexturing.glsl"), QStringLiteral(":/materialFunc.glsl")});
    // A shader object of its own here; the indirect command program takes the same file in as a
    // header instead.
    builder.addStage(stage, QStringLiteral(":/colorSpaces.glsl"));
}
} // namespace

// The names stand in the order of EProgram, and the draw programs' warnings and builds look them
// up by that value, so a new program needs its name at the same position. A value out of range
// gives "unknown".
const char* CObjectRenderer::programName(EProgram program)
{
    static const char* const kNames[ProgramCount] = {"object3D", "object3DNoGeometry", "object3D_shadow",
                                                     "indirectCommand", "fillBuffers", "object3D_shadow_local"};
    return program >= 0 && program < ProgramCount ? kNames[program] : "unknown";
}

CObjectRenderer::CObjectRenderer(const GlobalVisualSettings* settings, CResourceTables* tables)
    : CObjectRenderer(settings, SParameters(), tables)
{}

CObjectRenderer::CObjectRenderer(const GlobalVisualSettings* settings, const SParameters& parameters,
                                 CResourceTables* tables)
    : m_settings(settings), m_parameters(parameters), m_tables(tables)
{
    // Replaces the raw capacities copied by the initialiser list, so createBuffers() sizes its
    // buffers from the clamped ones.
    m_parameters.capacities = parameters.capacities.clamped();
    for (Matrix4x4D& m : m_frameMatrices)
        m.setToIdentity();
    // Asks whether the GPU has passed the fence without waiting: flags and timeout are both 0. A
    // timeout, a failed wait, a null fence or no current context all count as not passed yet.
    m_fences.poll = [](void* sync) {
        QOpenGLFunctions_4_5_Compatibility* f = gl();
        if (!f || !sync)
            return false;
        const GLenum r = f->glClientWaitSync(static_cast<GLsync>(sync), 0, 0);
        return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
    };
    // The raw handle is wrapped in an owning GLFence only so that its reset deletes the sync
    // object, which needs a current context.
    m_fences.release = [](void* sync) {
        if (gl())
            GLFence::adopt(sync).reset();
    };
}

CObjectTypeCache& CObjectRenderer::typeCache()
{
    if (!m_typeCache)
    {
        // A local copy lets the reader capture the tables pointer rather than this. The tables
        // must outlive the cache, which calls the reader later; without tables the cache gets an
        // empty reader.
        CResourceTables* tables = m_tables;
        m_typeCache = std::make_unique<CObjectTypeCache>(
            tables ? CObjectTypeCache::TypeReader([tables](int id) { return tables->readTileResourceEntry(id); })
                   : CObjectTypeCache::TypeReader());
    }
    return *m_typeCache;
}

CObjectAnimations& CObjectRenderer::animations()
{
    if (!m_animations)
        m_animations = std::make_unique<CObjectAnimations>();
    return *m_animations;
}

CObjectRenderer::~CObjectRenderer()
{
    if (m_initialized) {
        // Deleting GL objects needs their context current, and a destructor can run while another
        // one is.
        if (IViewer* viewer = viewerOf(m_provider))
            viewer->makeCurrent();
        releaseGL();
    }
}

// Returns false, with the renderer left uninitialised, only when there is no context or a required
// extension is missing. Later failures, such as a program, buffer, mesh pool or noise image, are
// logged and still return true.
bool CObjectRenderer::initialize(IContextProvider* provider)
{
    if (IViewer* viewer = viewerOf(provider))
        viewer->makeCurrent();
    if (!gl()) {
        qWarning() << "object renderer: no current GL context to initialise in";
        return false;
    }
    // Lets initialize() be called again: the earlier resources go first. When nothing was
    // initialised this returns at once.
    releaseGL();
    // The bindless loader accepts the substitute layer; the others show their warning when missing.
    if (!loadARBBindlessTexture() || !loadARBIndirectParameters() || !checkARBShaderDrawParameters()
        || !loadEXTDirectStateAccess()) {
        qWarning() << "object renderer: a required OpenGL extension is missing; objects are not drawn";
        return false;
    }
    m_provider = provider;
    // Set before the creation steps because ensurePrograms() does nothing while it is false.
    m_initialized = true;

    // The steps take seconds on a software renderer: a view's set-up lets a window close in between.
    createLightRangeTexture();
    CSetUpEventPump::pump();
    // With programsOnFirstUse set, the build is left to a later call of ensurePrograms().
    if (!m_parameters.programsOnFirstUse)
        ensurePrograms();
    if (!createBuffers())
        qWarning() << "object renderer: some buffers could not be allocated";
    CSetUpEventPump::pump();
    createMeshVertexArray();
    createCloudNoise();
    CSetUpEventPump::pump();
    createTargets();
    // A size given before initialisation was only remembered by setRenderSize(), so its storage is
    // allocated now.
    if (m_renderWidth > 0 && m_renderHeight > 0)
        createSizedTargets();
    return true;
}

GLuint CObjectRenderer::createLightRangeTexture()
{
    const auto values = lightrange::table();
    GLTexture t = GLTexture::create(GL_TEXTURE_2D);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glTextureStorage2D(t, 1, GL_RG16F, lightrange::kColumns, lightrange::kRows);
    // Pixel-store state belongs to the context and may hold another value. A row of two-float
    // texels is a multiple of 8 bytes, so alignment 4 implies no padding, as the table has none.
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    f->glTextureSubImage2D(t, 0, 0, 0, lightrange::kColumns, lightrange::kRows, GL_RG, GL_FLOAT, values.data());
    setTextureSampling(t, GL_LINEAR, GL_LINEAR);
    m_lightRangeTexture = std::move(t);
    // The member keeps ownership; the caller gets only the name, valid until releaseGL() or the
    // next creation.
    return m_lightRangeTexture;
}

void CObjectRenderer::ensurePrograms()
{
    if (m_programsBuilt || !m_initialized)
        return;
    // Set before the build, so a program that fails is not compiled again on each call.
    // releaseGL() clears the flag, which allows a fresh build after the next initialisation.
    m_programsBuilt = true;
    buildPrograms();
}

void CObjectRenderer::buildPrograms()
{
    using B = CShaderProgramBuilder;
    const QString drawParameters = QStringLiteral(":/objectDrawParameters.glsl");
    const QString drawBlocks = QStringLiteral(":/objectDrawBlocks.glsl");
    const QStringList records = {kDeferredHeader, kMaterialHeader, kObjectHeader};
    const QStringList vertexHeaders = QStringList{drawParameters} + records + QStringList{drawBlocks};
    const QStringList fragmentHeaders = records + QStringList{drawBlocks, QStringLiteral(":/objectFragment.glsl")};

    // The draw programs: vertex, optional geometry and fragment files, the material library in the fragment stage.
    auto draw = [&](EProgram p, const char* base, bool geometry, const QStringList& fragment) {
        // Object3D, for example, reads object3D.vsh, object3D.gsh and object3D.fsh; with geometry
        // false the .gsh file is left out.
        B b(QLatin1String(programName(p)));
        b.define("BINDLESS_FRAGMENT");
        b.addStage(B::Vertex, QStringLiteral(":/%1.vsh").arg(QLatin1String(base)), vertexHeaders);
        if (geometry)
            b.addStage(B::Geometry, QStringLiteral(":/%1.gsh").arg(QLatin1String(base)), records);
        addMaterialLibrary(b, B::Fragment);
        b.addStage(B::Fragment, QStringLiteral(":/%1.fsh").arg(QLatin1String(base)), fragment);
        m_programs[size_t(p)] = b.build();
    };
    draw(Object3D, "object3D", true, fragmentHeaders);
    draw(Object3DNoGeometry, "object3DNoGeometry", false, fragmentHeaders);
    // The fragment files of both shadow programs get the record headers alone, without the draw
    // blocks and the shared fragment header, but the material library is still linked in.
    draw(Object3DShadow, "object3D_shadow", true, records);
    draw(Object3DShadowLocal, "object3D_shadow_local", false, records);
    {
        B b(QLatin1String(programName(IndirectCommand)));
        // Hands the C++ constant to the shader, so both sides use the same limit.
        b.define("MAX_VECTOR_DATA_LEVEL", kMaxVectorDataLevel);
        b.useBindless();
        b.addStage(B::Compute, QStringLiteral(":/indirectCommand.csh"),
                   {kDeferredHeader, QStringLiteral(":/colorSpaces.glsl"), QStringLiteral(":/atmo_func.glsl"),
                    kMaterialHeader, kObjectHeader});
        m_programs[IndirectCommand] = b.build();
    }
    {
        B b(QLatin1String(programName(FillBuffers)));
        b.addStage(B::Compute, QStringLiteral(":/fillBuffers.csh"), {kObjectHeader});
        m_programs[FillBuffers] = b.build();
    }
    for (int p = 0; p < ProgramCount; ++p)
        if (!m_programs[size_t(p)].isValid())
            qWarning() << "object renderer: program" << programName(EProgram(p)) << "is missing; its pass is skipped";
}

void CObjectRenderer::beginFrame(int slot)
{
    // The slot and the counts are reset even without GL resources; only the buffer clear below
    // depends on them.
    setFrameSlot(slot);
    resetFrameCounts();
    if (!m_initialized || !m_lightDrawArguments.isValid())
        return;
    const quint32 zero = 0;
    // Clears only the first 4 bytes, one 32-bit integer; the other arguments keep the values they
    // were created with. A clear is a server-side write, which immutable storage accepts whatever
    // its flags.
    gl()->glClearNamedBufferSubData(m_lightDrawArguments, GL_R32UI, 0, 4, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
}

// The binding numbers 7, 15 and 13 are a contract with the shaders that read these blocks. Buffers
// that could not be created are skipped, which leaves the earlier binding in place.
void CObjectRenderer::bindLights()
{
    if (!m_initialized)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (m_lightInstances.buffer.isValid())
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, m_lightInstances.buffer);
    if (m_lightDrawArguments.isValid())
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 15, m_lightDrawArguments);
    // There is one shadow map buffer per frame slot, so the slot must be set by beginFrame()
    // before this. The range covers exactly kLocalShadowMapCapacity records.
    if (m_shadowMaps.isValid())
        f->glBindBufferRange(GL_UNIFORM_BUFFER, 13, m_shadowMaps.buffers[m_frameSlot], 0,
                             GLsizeiptr(objects::kLocalShadowMapCapacity) * GLsizeiptr(sizeof(objects::ShadowMap)));
}

bool CObjectRenderer::createBuffers()
{
    const SCapacities& capacities = m_parameters.capacities;
    bool ok = true;
    // The create call stands left of && throughout: written the other way round, the first failure
    // would keep all later buffers from being created.
    ok = m_nodes.create(capacities.nodes) && ok;
    ok = m_candidates.create(capacities.candidates) && ok;
    ok = m_powerLineNodes.create(capacities.powerLineNodes) && ok;
    ok = m_lightNodes.create(capacities.lightNodes) && ok;
    ok = m_proceduralNodes.create() && ok;
    ok = m_rotorNodes.create() && ok;
    ok = m_fireNodes.create() && ok;
    ok = m_smokeNodes.create() && ok;
    ok = m_smokeVertices.create(capacities.smokePoints) && ok;
    ok = m_smokeIndexes.create(capacities.smokePoints) && ok;
    ok = m_shadowMaps.create() && ok;
    // The default-constructed arguments become the buffer's initial contents; beginFrame() later
    // rewrites only their first integer.
    const LightDrawArguments arguments;
    m_lightDrawArguments = gpubuffer::createImmutable("light draw arguments", sizeof(arguments), &arguments, 0);
    ok = m_lightDrawArguments.isValid() && ok;
    ok = m_lightInstances.create(capacities.lightInstances) && ok;
    ok = m_drawCommands.create(capacities.drawCommands) && ok;
    ok = m_shadowDrawCommands.create(capacities.shadowDrawCommands) && ok;
    ok = m_localShadowDrawCommands.create(kLocalShadowDrawCommandCapacity) && ok;
    ok = m_nodeTransforms.create(capacities.nodeTransforms) && ok;
    for (auto& buffer : m_projectionTransforms)
        ok = buffer.create(capacities.nodeTransforms) && ok;
    ok = m_counters.create(kCounterCount) && ok;
    return ok;
}

void CObjectRenderer::createMeshVertexArray()
{
    // Without tables of its own the renderer uses the shared ones.
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    // May block for up to meshPoolWaitMs. On a timeout the member is left untouched, so a later
    // call can still make the vertex array.
    if (!tables.waitForMeshPool(m_parameters.meshPoolWaitMs)) {
        qWarning() << "object renderer: the mesh pool is not there yet; objects are drawn once it is";
        return;
    }
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLVertexArray vao = GLVertexArray::create();
    const GLuint buffers[3] = {tables.meshPoolPositionBuffer(), tables.meshPoolNormalBuffer(),
                               tables.meshPoolTexCoordBuffer()};
    const GLint sizes[3] = {3, 3, 2};
    for (GLuint a = 0; a < 3; ++a) {
        // Attribute a reads binding a, each from its own tightly packed float buffer: strides are
        // 12 bytes for positions and normals and 8 for texture coordinates.
        f->glEnableVertexArrayAttrib(vao, a);
        f->glVertexArrayAttribFormat(vao, a, sizes[a], GL_FLOAT, GL_FALSE, 0);
        f->glVertexArrayAttribBinding(vao, a, a);
        f->glVertexArrayVertexBuffer(vao, a, buffers[a], 0, GLsizei(sizes[a] * sizeof(float)));
    }
    // The index buffer is part of the vertex array's state, so binding the vertex array is enough
    // for indexed draws.
    f->glVertexArrayElementBuffer(vao, tables.meshPoolIndexBuffer());
    m_meshVertexArray = std::move(vao);
}

void CObjectRenderer::createCloudNoise()
{
    const int layers = std::max(1, m_parameters.cloudLayers);
    // Image numbers start at 1 and array layers at 0. Image 1 fixes the size of every layer, so
    // without it there is no texture at all.
    const QImage first(m_parameters.cloudImagePattern.arg(1));
    if (first.isNull()) {
        qWarning().noquote() << "object renderer: no cloud noise image" << m_parameters.cloudImagePattern.arg(1)
                             << "; smoke puffs have no noise";
        return;
    }
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const int width = first.width();
    const int height = first.height();
    // Counts levels until the shorter side reaches 1: 256 x 128 gives log2(128) + 1 = 8 levels,
    // the last one 2 x 1.
    m_cloudNoiseLevels = int(std::floor(std::log2(double(std::min(width, height))))) + 1;
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    f->glTextureStorage3D(t, m_cloudNoiseLevels, GL_R8, width, height, layers);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // A layer whose image is missing stays empty rather than undefined.
    for (int level = 0; level < m_cloudNoiseLevels; ++level)
        f->glClearTexImage(t, level, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    for (int n = 1; n <= layers; ++n) {
        const QString file = m_parameters.cloudImagePattern.arg(n);
        const QImage image = n == 1 ? first : QImage(file);
        if (image.isNull()) {
            qWarning().noquote() << "object renderer: no cloud noise image" << file << "; its layer stays empty";
            continue;
        }
        if (image.size() != first.size()) {
            qWarning().noquote() << "object renderer: cloud noise image" << file << "is" << image.width() << "x"
                                 << image.height() << "instead of" << width << "x" << height
                                 << "; its layer stays empty";
            continue;
        }
        const QImage bytes = convertToGLFormat(image);
        // The upload is RGBA, but the GL_R8 storage keeps only the red channel. Image n goes to
        // layer n - 1.
        f->glTextureSubImage3D(t, 0, 0, 0, n - 1, width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, bytes.constBits());
    }
    // Must follow the uploads, since the smaller levels of all layers are computed from level 0.
    f->glGenerateTextureMipmap(t);
    m_cloudNoise = std::move(t);
}

// Makes the textures with their sampling but without storage, and a framebuffer without
// attachments; createSizedTargets() adds both once a size is known.
void CObjectRenderer::createTargets()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    for (GLTexture* t : {&m_particleDepth, &m_particleColor, &m_particleEmission}) {
        *t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        setTextureSampling(*t, GL_NEAREST, GL_NEAREST);
    }
    for (GLTexture* t : {&m_volumetricDepth, &m_volumetricColor}) {
        *t = GLTexture::create(GL_TEXTURE_2D);
        setTextureSampling(*t, GL_NEAREST, GL_NEAREST);
    }
    m_volumetricFbo = GLFramebuffer::create();
    (void)f;
}

// Ignores empty and unchanged sizes, so calling it repeatedly with the same size reallocates
// nothing.
void CObjectRenderer::setRenderSize(const QSize& size)
{
    if (size.width() <= 0 || size.height() <= 0)
        return;
    if (size == renderSize())
        return;
    m_renderWidth = size.width();
    m_renderHeight = size.height();
    // Rounds up to whole 32-pixel tiles, so a partial tile at the edge counts: 1920 x 1080 gives
    // 60 x 34.
    m_tilesX = (m_renderWidth + 31) / 32;
    m_tilesY = (m_renderHeight + 31) / 32;
    // Before initialisation the size is only stored, and initialize() allocates for it.
    if (m_initialized && gl())
        createSizedTargets();
}

void CObjectRenderer::createSizedTargets()
{
    // Immutable storage cannot change size: each size gets new textures with the same sampling.
    createTargets();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The three particle textures have two layers each, the volumetric ones a single layer.
    f->glTextureStorage3D(m_particleDepth, 1, GL_R32F, m_renderWidth, m_renderHeight, 2);
    f->glTextureStorage3D(m_particleColor, 1, GL_RGBA16F, m_renderWidth, m_renderHeight, 2);
    f->glTextureStorage3D(m_particleEmission, 1, GL_R11F_G11F_B10F, m_renderWidth, m_renderHeight, 2);
    f->glTextureStorage2D(m_volumetricDepth, 1, GL_R32UI, m_renderWidth, m_renderHeight);
    f->glTextureStorage2D(m_volumetricColor, 1, GL_RGBA16F, m_renderWidth, m_renderHeight);
    // createTargets() has just made a new, empty framebuffer, so the colour texture must be
    // attached after each resize. The volumetric depth is an integer texture and is not attached
    // here.
    f->glNamedFramebufferTexture(m_volumetricFbo, GL_COLOR_ATTACHMENT0, m_volumetricColor, 0);
}

// Expects the context that owns the objects to be current. The render size is kept, so a later
// initialize() allocates the sized targets again without a new setRenderSize().
void CObjectRenderer::releaseGL()
{
    if (!m_initialized)
        return;
    for (GLProgram& p : m_programs)
        p.reset();
    m_programsBuilt = false;
    m_candidates.release();
    m_nodes.release();
    m_lightNodes.release();
    m_powerLineNodes.release();
    m_shadowMaps.release();
    m_proceduralNodes.release();
    m_fireNodes.release();
    m_rotorNodes.release();
    m_smokeNodes.release();
    m_smokeVertices.release();
    m_smokeIndexes.release();
    m_lightDrawArguments.reset();
    m_lightInstances.release();
    m_nodeTransforms.release();
    for (auto& buffer : m_projectionTransforms)
        buffer.release();
    m_drawCommands.release();
    m_shadowDrawCommands.release();
    m_localShadowDrawCommands.release();
    m_counters.release();
    m_lightRangeTexture.reset();
    m_cloudNoise.reset();
    m_cloudNoiseLevels = 0;
    m_particleDepth.reset();
    m_particleColor.reset();
    m_particleEmission.reset();
    m_volumetricDepth.reset();
    m_volumetricColor.reset();
    m_volumetricFbo.reset();
    m_meshVertexArray.reset();
    releaseLocalShadowMaps();
    // The target frees its GL objects while it still exists; the pointer is dropped afterwards.
    if (m_localShadowTarget)
        m_localShadowTarget->releaseGL();
    m_localShadowTarget.reset();
    // Leaves the view's context current for the caller; this must come before m_provider is
    // cleared, which is the only way to reach the viewer.
    if (IViewer* viewer = viewerOf(m_provider))
        viewer->makeCurrent();
    m_provider = nullptr;
    m_initialized = false;
}
