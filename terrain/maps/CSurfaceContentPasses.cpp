/*
 * Runs the GPU passes that fill a terrain tile's surface maps: building footprints, normal
 * resolve, splatting, block compression and the light map. Each pass checks its inputs and returns
 * false or 0 when it can't run, then sets the GL state it needs and draws. The three programs
 * prepared here are compression of colour, compression of normals and the resolve; the others come
 * from the processor or the context. Targets made here are built on first use and reused for every
 * tile, so a result must be consumed before the next call of the same pass. releaseGL drops them
 * all together.
 */
#include "terrain/maps/CSurfaceContentPasses.h"

#include "terrain/maps/CSurfaceTypeTables.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceContent.h"
#include "terrain/maps/SurfaceData.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"
#include "app/GLUniforms.h"
#include "app/IViewer.h"

#include <QDebug>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <vector>

namespace
{
constexpr int kLayerSize = 256;
// A 256 texel layer has 256 / 4 = 64 blocks a side. Each block is one GL_RGBA32UI texel of 16
// bytes, so a compressed layer takes 64 * 64 * 16 = 65536 bytes.
constexpr int kBlocks = kLayerSize / 4;
// Side in texels of the foreground that the resolve and the building blit draw over; it is larger
// than the 256 texel layer that splatting writes.
constexpr int kSplatInput = 384;

// Fetched anew in each pass, because the functions belong to whichever context is current. The
// passes test the result for null before using it.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Indexed by the program number, as kNames is, so both arrays must keep the order of
// ColourProgram, NormalProgram and ResolveProgram.
const char* const kFragments[] = {":/compressColorToBC3YCoCg.frag", ":/compressNormalToBC5.frag",
                                  ":/blitNormalmap.fsh"};
const char* const kNames[] = {"compressColorToBC3YCoCg", "compressNormalToBC5", "blitNormalmap"};
} // namespace

CSurfaceContentPasses::CSurfaceContentPasses(CTerrainMapProcessor* processor) : m_processor(processor)
{}

CSurfaceContentPasses::~CSurfaceContentPasses() = default;

// Resets every owned GL object, so the next pass builds them again. The splatting framebuffer has
// to go together with its textures, since ensureSplattingTargets looks at the framebuffer alone to
// decide whether all of them exist.
void CSurfaceContentPasses::releaseGL()
{
    m_programs.release();
    m_colourBlocks.reset();
    m_normalBlocks.reset();
    m_colourBlocksFb.reset();
    m_normalBlocksFb.reset();
    m_resolveFb.reset();
    m_splatFb.reset();
    m_emptyLayout.reset();
    for (GLTexture& t : m_splatTargets)
        t.reset();
    // The outputs are plain texture names without ownership; left as they were, they would refer
    // to deleted textures.
    m_outputs = SSplattingOutputs();
}

namespace
{
// One draw of a program with stand-ins of its pass's source and target (formats, sizes and sampling as the tile's),
// on the preparation's worker; everything made here is dropped again.
void warmUp(int which, GLuint program)
{
    // Drivers may put off part of a program's compilation until its first draw with a given state,
    // so this draw mirrors the real pass in target formats, sizes and texture units. The sources
    // are never filled, as the drawn result is not read.
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || program == 0)
        return;
    const bool resolve = which == CSurfaceContentPasses::ResolveProgram;
    const int size = resolve ? kSplatInput : kBlocks;
    std::vector<GLTexture> sources, targets;
    if (resolve) {
        GLint maxSamples = 4;
        f->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxSamples);
        // Four samples where the driver allows it, otherwise its limit, and at least one: a limit
        // of 8 gives 4, a limit of 2 gives 2.
        const int samples = std::max(1, std::min(4, int(maxSamples)));
        for (GLenum format : {GLenum(GL_RGBA16F), GLenum(GL_RGBA8)}) {
            sources.push_back(GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE));
            f->glTextureStorage2DMultisample(sources.back(), samples, format, kSplatInput, kSplatInput, GL_TRUE);
        }
        for (GLenum format : {GLenum(GL_RG16F), GLenum(GL_RGBA8)}) {
            targets.push_back(GLTexture::create(GL_TEXTURE_2D));
            f->glTextureStorage2D(targets.back(), 1, format, kSplatInput, kSplatInput);
        }
    } else {
        sources.push_back(GLTexture::create(GL_TEXTURE_2D));
        const GLenum format = which == CSurfaceContentPasses::ColourProgram ? GL_SRGB8_ALPHA8 : GL_RG16F;
        f->glTextureStorage2D(sources.back(), 1, format, kLayerSize, kLayerSize);
        targets.push_back(GLTexture::create(GL_TEXTURE_2D));
        f->glTextureStorage2D(targets.back(), 1, GL_RGBA32UI, kBlocks, kBlocks);
    }
    // Multisample textures have no sampler state, and setting a filter on one is a GL error, so
    // the resolve's sources are left out.
    for (const GLTexture& t : sources)
        if (!resolve) {
            f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        }
    for (const GLTexture& t : targets) {
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    const GLFramebuffer framebuffer = GLFramebuffer::create();
    // Two entries are enough: the resolve has two targets, normal and surface data, and
    // compression has one.
    GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    for (size_t i = 0; i < targets.size(); ++i)
        f->glNamedFramebufferTexture(framebuffer, buffers[i], targets[i], 0);
    f->glNamedFramebufferDrawBuffers(framebuffer, GLsizei(targets.size()), buffers);
    const GLVertexArray layout = GLVertexArray::create();
    f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    f->glViewport(0, 0, size, size);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glUseProgram(program);
    // Units 21 and up match the real passes: compress binds its source to 21, blitNormalMap its
    // normals to 21 and its surface data to 22.
    for (size_t i = 0; i < sources.size(); ++i)
        f->glBindTextureUnit(GLuint(21 + i), sources[i]);
    f->glBindVertexArray(layout);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    // Unbound before the local textures, framebuffer and vertex array are destroyed at the end of
    // the scope.
    for (size_t i = 0; i < sources.size(); ++i)
        f->glBindTextureUnit(GLuint(21 + i), 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
}
} // namespace

// Describes the program for the slots without building it. The block compression functions are
// added for the two compressing programs only, since the resolve makes no blocks.
CPreparedProgramSlots::SRequest CSurfaceContentPasses::programRequest(int which) const
{
    CShaderProgramBuilder builder(QLatin1String(kNames[which]));
    builder.addStage(CShaderProgramBuilder::Vertex, QStringLiteral(":/bloomBlit.vsh"));
    if (which != ResolveProgram)
        builder.addStage(CShaderProgramBuilder::Fragment, QStringLiteral(":/blockCompressionFunc.glsl"));
    builder.addStage(CShaderProgramBuilder::Fragment, QLatin1String(kFragments[which]));
    CPreparedProgramSlots::SRequest request{builder, {}, {}, {}};
    // Captures the program number by value and not this object, because the call comes later and
    // on the preparation's worker.
    if (m_warmUps)
        request.warm = [which](GLuint program) { warmUp(which, program); };
    request.missing = QStringLiteral("surface maps: program %1 is not built; its pass is skipped")
                          .arg(QLatin1String(kNames[which]));
    // Every tile waits for them at the processor's gate: ahead of the set-up's programs still queued.
    request.order = CProgramPreparation::Order::First;
    return request;
}

// The single list of programs a tile needs, used both to ask for them and to wait for them, so the
// two can't disagree. Without normal maps there is nothing to resolve or to compress to BC5, and
// the colour program is enough.
std::vector<int> CSurfaceContentPasses::programsOfTiles(bool normalMaps)
{
    if (normalMaps)
        return {ColourProgram, NormalProgram, ResolveProgram};
    return {ColourProgram};
}

void CSurfaceContentPasses::preparePrograms(bool normalMaps, bool warmUps)
{
    // Has to be set before the loop below, because programRequest reads it while the programs are
    // being asked for.
    m_warmUps = warmUps;
    m_programs.open();
    for (int which : programsOfTiles(normalMaps))
        ensureProgram(which);
}

// Asks again for what is missing, then reports whether any of the used programs is still on its
// way. True therefore doesn't promise that each program was built; the passes find that out
// through ensureProgram and skip themselves if not.
bool CSurfaceContentPasses::programsReady(bool normalMaps)
{
    const std::vector<int> used = programsOfTiles(normalMaps);
    for (int which : used)
        ensureProgram(which);
    return !m_programs.anyComing(used);
}

// Asks for the program and returns whether it can be drawn with now. The passes call it right
// before use, so they also work when preparePrograms was never called.
bool CSurfaceContentPasses::ensureProgram(int which)
{
    // Opened here only when no set-up asked for the programs: with no preparation installed they build in place.
    if (!m_programs.isOpen())
        m_programs.open();
    m_programs.ask(which, [this, which] { return programRequest(which); });
    // Vertex arrays are not shared between contexts and can't be made without one. If no context
    // is current yet, creation is left to a later call from a pass.
    if (!m_emptyLayout.isValid() && QOpenGLContext::currentContext())
        m_emptyLayout = GLVertexArray::create();
    return m_programs.isReady(which);
}

// Shared body of both compressions: draws one fragment per 4 x 4 block into an integer target.
// Returns the target's name, or 0 with the target untouched when there are no functions, no source
// or no program yet. The texture stays owned by this object, and the next call for the same kind
// overwrites it.
GLuint CSurfaceContentPasses::compress(int which, GLuint source, GLTexture& target, GLFramebuffer& framebuffer)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || source == 0 || !ensureProgram(which))
        return 0;
    GLDebugGroup group(which == ColourProgram ? "surface maps: BC3 colour" : "surface maps: BC5 normal");
    if (!target.isValid()) {
        target = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(target, 1, GL_RGBA32UI, kBlocks, kBlocks);
        // Integer textures can't be filtered; with a linear filter the texture would count as
        // incomplete when sampled.
        f->glTextureParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        f->glTextureParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        framebuffer = GLFramebuffer::create();
        f->glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);
        f->glNamedFramebufferDrawBuffer(framebuffer, GL_COLOR_ATTACHMENT0);
    }
    // The draw covers all 64 x 64 texels, so the previous tile's blocks can be dropped instead of
    // being kept for a partial update.
    f->glInvalidateTexImage(target, 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    f->glViewport(0, 0, kBlocks, kBlocks);
    // The state is set afresh, since the passes before leave their own behind. Blending, depth
    // test and culling are not restored afterwards, and the framebuffer stays bound.
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glUseProgram(m_programs.program(which));
    f->glBindTextureUnit(21, source);
    f->glBindVertexArray(m_emptyLayout);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    return target;
}

GLuint CSurfaceContentPasses::compressColorBC3(GLuint source)
{
    return compress(ColourProgram, source, m_colourBlocks, m_colourBlocksFb);
}

// Consumes its source: once the blocks are drawn, the source's contents are invalidated and must
// not be read again. If compression was not possible, the source keeps its contents and the result
// is 0.
GLuint CSurfaceContentPasses::compressNormalBC5(GLuint source)
{
    const GLuint blocks = compress(NormalProgram, source, m_normalBlocks, m_normalBlocksFb);
    if (blocks && source)
        gl()->glInvalidateTexImage(source, 0);
    return blocks;
}

// Resolves the multisampled normals and surface data of the foreground into the processor's
// single-sample textures, which splatting can then take as inputs. On success the multisampled
// normal and surface data are invalidated, so everything that draws into them or reads them has to
// come before this call.
bool CSurfaceContentPasses::blitNormalMap(const SSurfacePassContext&)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_processor || !ensureProgram(ResolveProgram))
        return false;
    const CTerrainMapProcessor::STargets& t = m_processor->targets();
    if (t.splatNormal == 0 || t.msNormal == 0 || t.msSurfaceData == 0)
        return false;
    GLDebugGroup group("surface maps: normal resolve");
    // The attachments are the processor's textures, taken once and kept until releaseGL. If the
    // processor replaces those textures, releaseGL has to run before the next resolve.
    if (!m_resolveFb.isValid()) {
        m_resolveFb = GLFramebuffer::create();
        f->glNamedFramebufferTexture(m_resolveFb, GL_COLOR_ATTACHMENT0, t.splatNormal, 0);
        // The surface data target is optional. Without it, only the normal is attached and the
        // shader's second output goes nowhere.
        if (t.splatData != 0) {
            f->glNamedFramebufferTexture(m_resolveFb, GL_COLOR_ATTACHMENT1, t.splatData, 0);
            const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
            f->glNamedFramebufferDrawBuffers(m_resolveFb, 2, buffers);
        } else {
            f->glNamedFramebufferDrawBuffer(m_resolveFb, GL_COLOR_ATTACHMENT0);
        }
    }
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glInvalidateTexImage(t.splatNormal, 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_resolveFb);
    f->glViewport(0, 0, kSplatInput, kSplatInput);
    f->glUseProgram(m_programs.program(ResolveProgram));
    f->glBindTextureUnit(21, t.msNormal);
    f->glBindTextureUnit(22, t.msSurfaceData);
    f->glBindVertexArray(m_emptyLayout);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    // The samples have been merged and are no longer needed, so the driver need not keep the large
    // multisampled contents.
    f->glInvalidateTexImage(t.msNormal, 0);
    f->glInvalidateTexImage(t.msSurfaceData, 0);
    return true;
}

// Creates the four colour targets and their framebuffer once. The order of the formats fixes which
// shader output goes where: 0 sRGB colour, 1 two-channel normal, 2 and 3 surface data.
// renderSplatting has checked the GL functions before calling.
void CSurfaceContentPasses::ensureSplattingTargets()
{
    if (m_splatFb.isValid())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLenum formats[4] = {GL_SRGB8_ALPHA8, GL_RG16F, GL_RGBA8, GL_RGBA8};
    m_splatFb = GLFramebuffer::create();
    GLenum buffers[4];
    for (int i = 0; i < 4; ++i) {
        m_splatTargets[size_t(i)] = GLTexture::create(GL_TEXTURE_2D);
        f->glTextureStorage2D(m_splatTargets[size_t(i)], 1, formats[i], kLayerSize, kLayerSize);
        f->glNamedFramebufferTexture(m_splatFb, GL_COLOR_ATTACHMENT0 + GLenum(i), m_splatTargets[size_t(i)], 0);
        buffers[i] = GL_COLOR_ATTACHMENT0 + GLenum(i);
    }
    f->glNamedFramebufferDrawBuffers(m_splatFb, 4, buffers);
    m_outputs.colour = m_splatTargets[0];
    m_outputs.normal = m_splatTargets[1];
    m_outputs.surfaceData = m_splatTargets[2];
    m_outputs.surfaceDataOut = m_splatTargets[3];
}

namespace
{
// The tile's own cached tile when a source is missing.
const CachedTile_2* sourceOr(const CachedTilePtr& source, const STile3D_2& tile)
{
    return source ? source.get() : tile.tile().get();
}
} // namespace

// Mixes foreground, raster, region and type tables of one tile into the four shared targets, whole
// or as a band of rows. A caller working in bands has to start at row 0 and finish all bands of a
// tile before starting another, since the bands build up in the same targets.
bool CSurfaceContentPasses::renderSplatting(const SSurfacePassContext& context, const SSplattingInputs& inputs,
                                            SSplattingOutputs* outputs)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_processor || !context.tile)
        return false;
    // A program given by the context takes precedence over the processor's own.
    const GLuint program = context.splattingProgram ? context.splattingProgram : m_processor->splattingProgram();
    if (program == 0)
        return false;
    const STile3D_2& tile = *context.tile;
    if (m_processor->viewer())
        m_processor->viewer()->makeCurrent();
    GLDebugGroup group("surface maps: splatting");
    ensureSplattingTargets();

    // A 2D view of the raster source's layer.
    const CachedTile_2* raster = sourceOr(tile.sourceA, tile);
    // The slot is the layer index in the raster array. It is checked first, because a texture view
    // of a layer outside the array can't be created.
    if (!raster || raster->slot < 0 || raster->slot >= m_processor->layerCount())
        return false;
    // The view shares the array's storage but has its own parameters, so the filters set below
    // don't affect the array. It is named GL_SRGB8, so the shader reads linear colour, and it is
    // deleted when this method returns.
    const GLTexture rasterView = GLTexture::createView(GL_TEXTURE_2D, m_processor->map(CTerrainMapProcessor::RasterMap),
                                                       GL_SRGB8, 0, 1, GLuint(raster->slot), 1);
    f->glTextureParameteri(rasterView, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    f->glTextureParameteri(rasterView, GL_TEXTURE_MAG_FILTER, GL_LINEAR);

    const auto corners = surfacemap::tileCornerMetres(tile.face, tile.level, tile.x, tile.y);

    const CTerrainMapProcessor::STargets& targets = m_processor->targets();
    const SSplattingInputs::SStandIns& standIn = inputs.standIns;
    f->glBindTextureUnit(21, inputs.colour ? inputs.colour : standIn.colour);
    f->glBindTextureUnit(23, inputs.normal ? inputs.normal : standIn.normal);
    f->glBindTextureUnit(19, inputs.surfaceData ? inputs.surfaceData : standIn.surfaceData);
    f->glBindTextureUnit(20, inputs.mask ? inputs.mask : standIn.mask);
    f->glBindTextureUnit(24, inputs.height);
    f->glBindTextureUnit(30, targets.region);
    f->glBindTextureUnit(31, rasterView);
    // Bound as a read-write image and not as a framebuffer attachment: the shader stores into it
    // directly, hence the memory barrier after the draw.
    if (const GLuint material = inputs.material ? inputs.material : standIn.material)
        f->glBindImageTexture(0, material, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA8UI);
    // Outside winter there is no snow source, the mask is 0, unit 29 is cleared and hasSnowMask is
    // false.
    const CachedTile_2* snow = m_modes.winter ? sourceOr(tile.sourceS, tile) : nullptr;
    const GLuint snowMask = snow ? snow->resources.secondMask.id() : 0;
    f->glBindTextureUnit(29, snowMask);

    setUniformInt(program, "usePlainColor", m_modes.plainColour);
    setUniformInt(program, "winterMode", m_modes.winter);
    setUniformInt(program, "autumnMode", m_modes.autumn);
    setUniformInt(program, "hideSplatting", m_modes.hideSplatting);
    setUniformInt(program, "hideForeground", m_modes.hideForeground);
    setUniformInt(program, "hasForeground", inputs.colour != 0);
    setUniformInt(program, "hasNormal", inputs.normal != 0);
    setUniformInt(program, "hasBrdfData", inputs.surfaceData != 0);
    setUniformInt(program, "hasMask", inputs.mask != 0);
    setUniformInt(program, "hasMaterial", inputs.material != 0);
    setUniformInt(program, "hasSnowMask", snowMask != 0);
    setUniformInt(program, "tileLevel", tile.level);
    // The raster can come from a tile other than this one, so its level is passed beside tileLevel
    // for the shader to relate the two.
    setUniformInt(program, "rasterParentLevel", raster->level());
    // A mask other than 0 implies that snow is not null, which makes the access to its level
    // valid.
    setUniformInt(program, "snowParentLevel", snowMask ? snow->level() : 0);
    const GLint ij0 = f->glGetUniformLocation(program, "ij0");
    if (ij0 >= 0)
        f->glProgramUniform2i(program, ij0, GLint(tile.x), GLint(tile.y));
    const GLint coords = f->glGetUniformLocation(program, "coords");
    // Reads twelve floats in a row from the first corner, so the four corners must stay tightly
    // packed as three floats each.
    if (coords >= 0)
        f->glProgramUniform3fv(program, coords, 4, corners[0].data());
    const GLint border = f->glGetUniformLocation(program, "RASTER_BORDER_SIZE");
    if (border >= 0)
        f->glProgramUniform1f(program, border, 1.0f);
    m_processor->tables().bindRegions(9);
    m_processor->tables().bindWater(12);
    CSurfaceTypeTables::bindSharedMaterials();

    // A band of rows is drawn through the scissor: each pixel's shading is the same as in a draw of every row (the
    // band's edges fall between 2 x 2 quads, so derivatives are too); the first band invalidates the outputs.
    const int firstRow = std::clamp(context.splatFirstRow, 0, kLayerSize);
    // A row count of 0 or less means the whole layer. Otherwise the band is cut at the layer's
    // end: first row 192 with 128 rows gives min(128, 256 - 192) = 64. First row 0 with 256 rows
    // is no band and needs no scissor.
    const int rows = context.splatRows > 0 ? std::min(context.splatRows, kLayerSize - firstRow) : kLayerSize;
    const bool band = firstRow > 0 || rows < kLayerSize;
    // Only the first band may discard the contents; doing it in a later one would lose the rows
    // already drawn.
    if (firstRow == 0)
        for (const GLTexture& t : m_splatTargets)
            f->glInvalidateTexImage(t, 0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_splatFb);
    f->glViewport(0, 0, kLayerSize, kLayerSize);
    // The shader's linear colour is encoded to sRGB on writing to the GL_SRGB8_ALPHA8 target; the
    // other three formats are not affected.
    f->glEnable(GL_FRAMEBUFFER_SRGB);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    // Sets the mask of every draw buffer, which also undoes the mask that renderBuildingMap leaves
    // on buffer 2. Without it, the surface data output could stay unwritten.
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    GLint scissorBox[4] = {};
    const GLboolean scissor = f->glIsEnabled(GL_SCISSOR_TEST);
    if (band) {
        // The scissor box and switch belong to the caller and are put back after the draw.
        f->glGetIntegerv(GL_SCISSOR_BOX, scissorBox);
        f->glEnable(GL_SCISSOR_TEST);
        f->glScissor(0, firstRow, kLayerSize, rows);
    }
    f->glUseProgram(program);
    // A program supplied by the context or the processor doesn't go through ensureProgram, so the
    // empty vertex array may not exist yet.
    if (!m_emptyLayout.isValid())
        m_emptyLayout = GLVertexArray::create();
    f->glBindVertexArray(m_emptyLayout);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    if (band) {
        f->glScissor(scissorBox[0], scissorBox[1], scissorBox[2], scissorBox[3]);
        if (!scissor)
            f->glDisable(GL_SCISSOR_TEST);
    }
    // The field indices written into the material target reach its copy and the forest generation's fetches.
    f->glMemoryBarrier(GL_TEXTURE_UPDATE_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
    // The raster view is about to be deleted, so its unit is cleared first.
    f->glBindTextureUnit(31, 0);
    if (outputs)
        *outputs = m_outputs;
    return true;
}

// --- building map ----------------------------------------------------------------------------------------------

namespace
{
constexpr int kBuildingSettingsSize = 48;
// 65536 / 48 rounds down to 1365 whole records, or 65520 bytes. renderBuildingMap cuts larger type
// counts to this.
constexpr int kMaxBuildingTypes = 65536 / kBuildingSettingsSize;
// One indexed indirect draw command: five 32-bit words, 5 * 4 = 20 bytes.
constexpr int kPolygonCommandSize = 20;
} // namespace

// Tells whether the tile has building data to draw, without drawing. It asks for the same data as
// renderBuildingMap: settings and types, plus quads or polygons with their vertices. The programs
// and targets are not checked, so the draw itself can still return false.
bool CSurfaceContentPasses::hasBuildingRecords(const SSurfacePassContext& context)
{
    SBuildingMapInputs in;
    return m_buildingSource && m_buildingSource(context, &in) && in.typeCount > 0 && in.settings != 0
           && ((in.quadCount > 0 && in.quadRecords != 0 && in.vertices != 0)
               || (in.polygonCount > 0 && in.polygonRecords != 0 && in.polygonCommands != 0 && in.roofIndices != 0
                   && in.vertices != 0));
}

// Works in two steps: footprints are drawn into a height texture and a two-layer colour array,
// then those are blended over the foreground. The foreground's framebuffer must be bound for
// drawing when this is called, as it is the target of the second step.
bool CSurfaceContentPasses::renderBuildingMap(const SSurfacePassContext& context)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_processor || !context.tile || !m_buildingSource)
        return false;
    SBuildingMapInputs in;
    if (!m_buildingSource(context, &in) || in.settings == 0 || in.typeCount <= 0 || in.vertices == 0)
        return false;
    const bool quads = in.quadCount > 0 && in.quadRecords != 0;
    const bool polygons = in.polygonCount > 0 && in.polygonRecords != 0 && in.polygonCommands != 0 && in.roofIndices;
    if (!quads && !polygons)
        return false;
    const GLuint program = m_processor->program(CTerrainMapProcessor::BuildingMapProgram);
    const GLuint blit = m_processor->program(CTerrainMapProcessor::BuildingMapBlitProgram);
    const CTerrainMapProcessor::STargets& t = m_processor->targets();
    if (program == 0 || blit == 0 || t.buildingMapFramebuffer == 0)
        return false;
    GLDebugGroup group("surface maps: building map");
    GLint target = 0;
    // Remembered here because the first step binds the building map's own framebuffer.
    f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target);

    // The map's size follows the tile's level; its targets keep their storage while the size stays.
    const int level = context.tile->level;
    const int size = surfacemap::buildingMapSize(level);
    GLint current = 0;
    // The size is read back from the texture itself, so there is no separate record that could
    // fall out of step with it.
    f->glGetTextureLevelParameteriv(t.buildingMapHeight, 0, GL_TEXTURE_WIDTH, &current);
    if (current == size) {
        f->glInvalidateTexImage(t.buildingMapHeight, 0);
        f->glInvalidateTexImage(t.buildingMapColour, 0);
    } else {
        f->glBindTexture(GL_TEXTURE_2D, t.buildingMapHeight);
        // Resizing in place needs mutable storage; textures allocated with glTextureStorage would
        // refuse this call.
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_R16F, size, size, 0, GL_RED, GL_FLOAT, nullptr);
        f->glBindTexture(GL_TEXTURE_2D, 0);
        f->glBindTexture(GL_TEXTURE_2D_ARRAY, t.buildingMapColour);
        f->glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, GL_RGBA8, size, size, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        f->glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
        for (GLuint texture : {t.buildingMapHeight, t.buildingMapColour}) {
            // Only level 0 exists. Without this limit, a mipmapped filter would make the textures
            // incomplete.
            f->glTextureParameteri(texture, GL_TEXTURE_MAX_LEVEL, 0);
            f->glTextureParameteri(texture, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        }
        f->glNamedFramebufferTexture(t.buildingMapFramebuffer, GL_COLOR_ATTACHMENT0, t.buildingMapHeight, 0);
        // The two layers of the one colour array serve as separate outputs, so a single draw
        // writes height and both layers together.
        f->glNamedFramebufferTextureLayer(t.buildingMapFramebuffer, GL_COLOR_ATTACHMENT1, t.buildingMapColour, 0, 0);
        f->glNamedFramebufferTextureLayer(t.buildingMapFramebuffer, GL_COLOR_ATTACHMENT2, t.buildingMapColour, 0, 1);
        const GLenum buffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
        f->glNamedFramebufferDrawBuffers(t.buildingMapFramebuffer, 3, buffers);
        const GLenum status = f->glCheckNamedFramebufferStatus(t.buildingMapFramebuffer, GL_DRAW_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            qWarning() << "surface maps: the building map framebuffer is incomplete" << Qt::hex << status;
            return false;
        }
    }
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // After invalidation or reallocation the contents are undefined, and the footprints cover only
    // part of the map, so the rest has to be cleared to zero.
    f->glClearTexImage(t.buildingMapHeight, 0, GL_RED, GL_FLOAT, zero);
    f->glClearTexImage(t.buildingMapColour, 0, GL_RGBA, GL_FLOAT, zero);

    // Bindless handles must be resident before a draw samples through them.
    if (in.makeHandlesResident)
        in.makeHandlesResident();
    CSurfaceTypeTables::bindSharedMaterials();
    // The same cut count sizes the buffer range and goes to the shader, so its loop bound can't
    // exceed the bound records: 2000 types become 1365.
    const int types = std::min(in.typeCount, kMaxBuildingTypes);
    f->glBindBufferRange(GL_UNIFORM_BUFFER, 19, in.settings, 0, GLsizeiptr(types) * kBuildingSettingsSize);

    const double metres = surfacemap::tileMetres(level);
    // Turns metres into a fraction of the tile: half the tile's width becomes 0.5.
    setUniformVec2(program, "scale", float(1.0 / metres), float(1.0 / metres));
    // Metres per pixel of the 384 texel foreground without its border: 384 * (1 - 2 / 64) = 372
    // texels span the tile's width.
    const float perPixel = float(metres / (384.0 * (1.0 - 2.0 / 64.0)));
    setUniformVec2(program, "metersInPixel", perPixel, perPixel);
    // In clip coordinates the map is 2 wide, so a pixel is 2 / size and half a pixel 1 / size; for
    // a size of 512 that is 1 / 512.
    setUniformVec2(program, "u_halfPixelSize", 1.0f / float(size), 1.0f / float(size));
    setUniformInt(program, "buildingTypeCount", types);
    // The ground the tile's square spans: footprints stand in east and north as the 3D buildings do.
    const auto corners = surfacemap::tileCornerMetres(context.tile->face, level, context.tile->x, context.tile->y);
    const GLint coords = f->glGetUniformLocation(program, "coords");
    if (coords >= 0)
        f->glProgramUniform3fv(program, coords, 4, corners[0].data());

    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.buildingMapFramebuffer);
    f->glViewport(0, 0, size, size);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glUseProgram(program);
    if (quads) {
        setUniformInt(program, "indirect", 0);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 17, in.vertices);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 18, in.quadRecords);
        f->glBindVertexArray(t.emptyLayout);
        // One instance per quad record, drawn as a fan of four vertices. The vertex array has no
        // attributes; the data comes from the storage buffers bound above.
        f->glDrawArraysInstanced(GL_TRIANGLE_FAN, 0, 4, in.quadCount);
    }
    if (polygons) {
        setUniformInt(program, "indirect", 1);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 17, in.vertices);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 18, in.polygonRecords);
        f->glVertexArrayVertexBuffer(t.buildingMapLayout, 0, in.vertices, 0, 8);
        f->glVertexArrayElementBuffer(t.buildingMapLayout, in.roofIndices);
        f->glBindVertexArray(t.buildingMapLayout);
        f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, in.polygonCommands);
        // Indices are single bytes, so a command reaches at most 256 vertices beyond its base
        // vertex. The null pointer is offset 0 in the bound command buffer.
        f->glMultiDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_BYTE, nullptr, in.polygonCount, kPolygonCommandSize);
        f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
        // The layout is shared by all tiles. Detaching the buffers keeps it from holding on to
        // this tile's data after its buffers are deleted.
        f->glVertexArrayVertexBuffer(t.buildingMapLayout, 0, 0, 0, 8);
        f->glVertexArrayElementBuffer(t.buildingMapLayout, 0);
    }

    // Laid over the foreground: blending on its colour, the normal replaced, the surface data kept.
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(target));
    f->glViewport(0, 0, kSplatInput, kSplatInput);
    f->glEnable(GL_MULTISAMPLE);
    f->glEnablei(GL_BLEND, 0);
    // Colour is taken as already multiplied by alpha: a source of 0.3 with alpha 0.5 over 0.8
    // gives 0.3 + 0.5 * 0.8 = 0.7.
    f->glBlendFunci(0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    f->glDisablei(GL_BLEND, 1);
    f->glColorMaski(2, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    f->glUseProgram(blit);
    // Here a pixel is one of the building map itself, not of the foreground, so the value differs
    // from the one given to the first program.
    const float blitPerPixel = float(metres / double(size));
    setUniformVec2(blit, "metersInPixel", blitPerPixel, blitPerPixel);
    f->glBindTextureUnit(21, t.buildingMapHeight);
    f->glBindTextureUnit(22, t.buildingMapColour);
    f->glBindVertexArray(t.emptyLayout);
    drawFullScreenQuad();
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glEnablei(GL_BLEND, 1);
    return true;
}

// --- forest and field inputs -----------------------------------------------------------------------------------

bool CSurfaceContentPasses::bindVegetationInputs(const SSurfacePassContext& context)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SVegetationInputs in;
    if (!f || !m_vegetationSource || !m_vegetationSource(context, &in))
        return false;
    // Field materials are bound even if the forest inputs turn out to be missing, so a false
    // result means only that there is no forest to generate.
    if (in.fieldMaterials != 0)
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 30, in.fieldMaterials);
    if (in.forestTypes == 0 || in.mosaic == 0)
        return false;
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 14, in.forestTypes);
    // renderSplatting uses unit 29 for the snow mask, so this binding has to be made after
    // splatting to last.
    f->glBindTextureUnit(29, in.mosaic);
    if (in.makeHandlesResident)
        in.makeHandlesResident();
    return true;
}

// Adds up the tile's lights in a 256 x 256 texture and scales the sum down into the tile's layer
// of the light map. When it returns false, for example because the tile has no light commands, the
// layer keeps its former contents.
bool CSurfaceContentPasses::renderLightMap(const SSurfacePassContext& context)
{
    using namespace surfacemap;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    PreparedTileData* data = context.data;
    if (!f || !m_processor || !data || context.layer < 0 || !m_lightMapSource)
        return false;
    const SLightMapInputs inputs = m_lightMapSource();
    const CTerrainMapProcessor::STargets& t = m_processor->targets();
    const GLuint program = m_processor->program(CTerrainMapProcessor::LightMapProgram);
    const quint32 count = data->surfaceCommandCounts[size_t(Lights)];
    const GLuint vertices = data->buffers[PreparedTileData::SurfaceVertexBuffer].name;
    const GLuint commands = data->buffers[PreparedTileData::SurfaceCommandBuffer].name;
    const GLuint layers = m_processor->map(CTerrainMapProcessor::LightMap);
    if (!inputs.footprints || !program || count == 0 || !vertices || !commands || !t.light || !t.lightFramebuffer
        || !t.blitFramebuffer || !layers)
        return false;
    GLDebugGroup group("surface maps: light map");
    constexpr int kAccumulation = 256;
    constexpr int kLayer = 128;
    const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f->glClearTexImage(t.light, 0, GL_RGBA, GL_FLOAT, zero);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glEnable(GL_BLEND);
    f->glBlendEquation(GL_FUNC_ADD);
    // Overlapping footprints add up, independent of their order, which is why the texture has to
    // start from zero.
    f->glBlendFunc(GL_ONE, GL_ONE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glBindFramebuffer(GL_FRAMEBUFFER, t.lightFramebuffer);
    f->glViewport(0, 0, kAccumulation, kAccumulation);
    f->glUseProgram(program);
    f->glBindTextureUnit(0, inputs.footprints);
    // Sets location 0 of the program in use, so it must follow glUseProgram.
    f->glUniform1f(0, inputs.intensityFactor);
    const SSurfaceTypeInfo& info = kSurfaceTypes[size_t(Lights)];
    f->glVertexArrayVertexBuffer(t.layouts[size_t(info.layout)], GLuint(info.layout), vertices, 0,
                                 kLayoutStride[size_t(info.layout)]);
    f->glBindVertexArray(t.layouts[size_t(info.layout)]);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
    // With an indirect buffer bound, the pointer argument is a byte offset into it, here the start
    // of the light commands among those of the other surface types.
    f->glMultiDrawArraysIndirect(GL_TRIANGLES,
                                 reinterpret_cast<const void*>(quintptr(data->surfaceCommandOffsets[size_t(Lights)])),
                                 GLsizei(count), kCommandSize);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glDisable(GL_BLEND);
    // The blit framebuffer is shared, so its attachment is pointed at this tile's layer each time.
    f->glNamedFramebufferTextureLayer(t.blitFramebuffer, GL_COLOR_ATTACHMENT0, layers, 0, context.layer);
    f->glNamedFramebufferReadBuffer(t.lightFramebuffer, GL_COLOR_ATTACHMENT0);
    f->glNamedFramebufferDrawBuffer(t.blitFramebuffer, GL_COLOR_ATTACHMENT0);
    // At exactly 2 to 1, the linear filter averages four source texels: the centre of target texel
    // 0 at 0.5 falls on 1.0 in the source, midway between the centres 0.5 and 1.5.
    f->glBlitNamedFramebuffer(t.lightFramebuffer, t.blitFramebuffer, 0, 0, kAccumulation, kAccumulation, 0, 0, kLayer,
                              kLayer, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    f->glInvalidateTexImage(t.light, 0);
    return true;
}
