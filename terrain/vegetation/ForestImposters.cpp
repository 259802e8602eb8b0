// The image services of the forest renderer: imposter capture of a species from the 145 views with GPU block
// compression, and the canopy atlas of a forest type with the Wang-tile mosaic.
#include "terrain/vegetation/CForestRenderer.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"
#include "app/GLObject.h"
#include "app/GLUniforms.h"
#include "app/SGLExtensionTable.h"
#include "app/ShaderSource.h"
#include "terrain/vegetation/ForestTables.h"
#include "terrain/vegetation/ForestTileCache.h"

#include <QDebug>
#include <QMatrix4x4>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <memory>

namespace forest
{
namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// For 256 the loop ends at 9 levels, since 1 << 8 reaches 256. A size of 1 or less gives a single
// level.
int levelCount(int size)
{
    int levels = 1;
    while ((1 << (levels - 1)) < size)
        ++levels;
    return levels; // ceil(log2 size) + 1
}

// A texture the passes sample through a handle: a pooled view on the substitute, a texture of its own with a real
// handle elsewhere.
SForestTexture makeSampledTexture(GLenum target, int levels, GLenum format, int width, int height, int layers,
                                  const bindless::PoolSampling& sampling)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SForestTexture out;
    // The sampling settings go to the pool, and the name returned is a view into storage shared
    // with other textures. It therefore has to go back through releaseSampledTexture and not
    // through a plain delete.
    if (bindless::substituteActive()) {
        const bindless::PooledTexture pooled =
            bindless::createPooledTexture(target, levels, format, width, height, layers, sampling);
        out.texture = pooled.view;
        out.handle = pooled.handle;
        return out;
    }
    GLuint t = 0;
    f->glCreateTextures(target, 1, &t);
    if (target == GL_TEXTURE_1D)
        f->glTextureStorage1D(t, levels, format, width);
    else if (target == GL_TEXTURE_2D)
        f->glTextureStorage2D(t, levels, format, width, height);
    else
        f->glTextureStorage3D(t, levels, format, width, height, layers);
    // The border flag overrides both wrap modes.
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, sampling.border ? GL_CLAMP_TO_BORDER : sampling.wrapS);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, sampling.border ? GL_CLAMP_TO_BORDER : sampling.wrapT);
    f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, sampling.minFilter);
    f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, sampling.magFilter);
    // Zero in all channels, so a lookup outside the picture is transparent.
    const float border[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f->glTextureParameterfv(t, GL_TEXTURE_BORDER_COLOR, border);
    SGLExtensionTable* ext = currentGLExtensions();
    out.texture = t;
    // Comes after all the parameters: once a handle exists, the texture's sampling state can no
    // longer be changed. Without the extension the handle stays 0 while the texture name is still
    // valid.
    out.handle = ext && ext->glGetTextureHandleARB ? ext->glGetTextureHandleARB(t) : 0;
    // Shaders may use a handle only while it is resident.
    if (out.handle && ext->glMakeTextureHandleResidentARB)
        ext->glMakeTextureHandleResidentARB(out.handle);
    return out;
}

// Undoes makeSampledTexture on the path that made the texture: back to the pool, or handle
// non-resident first and then the texture deleted.
void releaseSampledTexture(SForestTexture& t)
{
    if (t.texture && currentGLFunctions()) {
        if (bindless::substituteActive()) {
            bindless::releasePooledTexture(t.texture);
        } else {
            SGLExtensionTable* ext = currentGLExtensions();
            if (t.handle && ext && ext->glMakeTextureHandleNonResidentARB)
                ext->glMakeTextureHandleNonResidentARB(t.handle);
            GLTexture::adopt(t.texture).reset();
        }
    }
    // Cleared in every case, so a second release of the same record finds no texture and does
    // nothing.
    t = SForestTexture();
}

// Fills levels 1.. of a texture from its level 0. A pooled view shares its storage with the whole pool, whose mip
// generation would run over every layer of the pool: its chain is made in a scratch texture of its own shape and
// copied back level by level.
void generateMipmaps(const SForestTexture& t, GLenum target, GLenum format, int width, int height, int layers,
                     int levels)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // A texture with storage of its own can have its chain built in place.
    if (!bindless::substituteActive()) {
        f->glGenerateTextureMipmap(t.texture);
        return;
    }
    GLTexture scratch = GLTexture::create(target);
    if (target == GL_TEXTURE_2D)
        f->glTextureStorage2D(scratch, levels, format, width, height);
    else
        f->glTextureStorage3D(scratch, levels, format, width, height, layers);
    // Level 0 must already be filled when this runs. A plain 2D texture passes layers = 1, which
    // serves as the depth of the copied region.
    f->glCopyImageSubData(t.texture, target, 0, 0, 0, 0, scratch, target, 0, 0, 0, 0, width, height, layers);
    f->glGenerateTextureMipmap(scratch);
    // Sizes are given in texels, also for block-compressed formats: a side of 256 is 128 at level
    // 1 and 1 at level 8. The number of layers does not shrink with the level.
    for (int level = 1; level < levels; ++level)
        f->glCopyImageSubData(scratch, target, level, 0, 0, 0, t.texture, target, level, 0, 0, 0,
                              std::max(width >> level, 1), std::max(height >> level, 1), layers);
}

// Single-level array that takes the resolved views before they are compressed or read back.
// Nearest filtering keeps neighbouring texels unmixed. Its immutable storage is also what lets
// compressLayers make views of single layers.
GLTexture workArray(GLenum format, int size, int layers)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
    gl()->glTextureStorage3D(t, 1, format, size, size, layers);
    gl()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return t;
}

// All attachments of a framebuffer need the same sample count and the same setting for fixed
// sample locations (GL_TRUE here). Making them all through this function keeps the framebuffer
// complete.
GLTexture multisampleTexture(int samples, GLenum format, int size)
{
    GLTexture t = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
    gl()->glTextureStorage2DMultisample(t, samples, format, size, size, GL_TRUE);
    return t;
}
} // namespace

// Describes three programs: the one that draws a species into the capture target and the two block
// compressors, which share their vertex stage and block functions and differ in the last fragment
// object.
std::vector<CForestRenderer::SGroupProgram> CForestRenderer::capturePrograms()
{
    std::vector<SGroupProgram> out;
    const auto missing = [](EProgram p) {
        return QStringLiteral("forest renderer: program %1 is missing; its pass is skipped")
            .arg(QLatin1String(programName(p)));
    };
    using B = CShaderProgramBuilder;
    const QString plantHeader = QStringLiteral(":/plantHeader.glsl");
    const QString deferredHeader = QStringLiteral(":/deferred_header.glsl");
    const QString materialHeader = QStringLiteral(":/materialHeader.glsl");
    {
        B b(QLatin1String(programName(ProgramTreeCapture)));
        b.addStage(B::Vertex, QStringLiteral(":/treeSingle.vsh"));
        b.addStage(B::TessControl, QStringLiteral(":/treeSingle.tcsh"), {plantHeader});
        b.addStage(B::TessControl, QStringLiteral(":/plantFunc.glsl"), {QStringLiteral(":/gl/bindless.glsl"), plantHeader});
        b.addStage(B::TessEvaluation, QStringLiteral(":/treeSingle.tesh"), {QStringLiteral(":/gl/bindless.glsl")});
        // The material library as one object of the fragment stage; the stage's main object sees declarations.
        // Fragment objects define BINDLESS_FRAGMENT (the bias and level-of-detail forms); the other stages must not.
        const QString fragmentDefine = QStringLiteral(":/bindlessFragment.glsl");
        b.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"),
                   {fragmentDefine, QStringLiteral(":/gl/bindless.glsl"), deferredHeader, materialHeader,
                    QStringLiteral(":/proceduralTexturing.glsl"), QStringLiteral(":/materialFunc.glsl")});
        b.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
        // The prototype lets the main object call a function that another object of the stage must
        // define at link time. The #line directive then restarts the numbering, so compiler
        // messages match the lines of the shader file.
        b.addStageSource(B::Fragment, "vec2 bindlessTextureQueryLod2DArray(uvec2 h, vec2 uv);\n"
                                      "#line 1\n" + readFileBytes(QStringLiteral(":/treeSingle.fsh")),
                         {fragmentDefine, deferredHeader, materialHeader});
        out.push_back({slotOf(ProgramTreeCapture), {b, {}, {}, missing(ProgramTreeCapture)}});
    }
    auto compressor = [&](EProgram p, const char* fragment) {
        B b(QLatin1String(programName(p)));
        b.addStage(B::Vertex, QStringLiteral(":/bloomBlit.vsh"));
        b.addStage(B::Fragment, QStringLiteral(":/blockCompressionFunc.glsl"));
        b.addStage(B::Fragment, QLatin1String(fragment));
        out.push_back({slotOf(p), {b, {}, {}, missing(p)}});
    };
    compressor(ProgramCompressColor, ":/compressColorToBC3RGBA.frag");
    compressor(ProgramCompressTwoChannel, ":/compressNormalToBC5.frag");
    return out;
}

// Describes the one program that createForestTextures draws with. The setup step gives it the
// constants and the permutation table, which therefore need not be set for each atlas.
std::vector<CForestRenderer::SGroupProgram> CForestRenderer::atlasPrograms()
{
    using B = CShaderProgramBuilder;
    const QStringList headers = {QStringLiteral(":/plantHeader.glsl"), QStringLiteral(":/plantResources.glsl")};
    B b(QLatin1String(programName(ProgramForestAtlas)));
    b.addStage(B::Vertex, QStringLiteral(":/treeTexForest.vsh"), headers);
    b.addStage(B::Geometry, QStringLiteral(":/treeTexForest.gsh"));
    b.addStage(B::Fragment, QStringLiteral(":/treeTexForest.fsh"),
               QStringList{QStringLiteral(":/bindlessFragment.glsl"), QStringLiteral(":/gl/bindless.glsl")} + headers);
    SGroupProgram atlas{slotOf(ProgramForestAtlas),
                        {b, {}, {},
                         QStringLiteral("forest renderer: program %1 is missing; its pass is skipped")
                             .arg(QLatin1String(programName(ProgramForestAtlas)))}};
    atlas.request.setup = [](GLuint p) {
        QOpenGLFunctions_4_5_Compatibility* f = gl();
        setUniformInt(p, "MAX_PLANTS_PER_PATCH", kMaxPlantsPerPatch);
        setUniformInt(p, "UNIQUE_PATCHES", kUniquePatches);
        // Copied into GLint because glProgramUniform1iv reads ints. The location of element 0 with
        // a count of 256 fills the whole array; if the shader does not use the array the location
        // is -1 and GL ignores the call.
        GLint perm[256];
        for (int i = 0; i < 256; ++i)
            perm[i] = kPerlinPermutation[size_t(i)];
        f->glProgramUniform1iv(p, f->glGetUniformLocation(p, "perm[0]"), 256, perm);
    };
    return {atlas};
}

// Makes the mosaic texture only; the programs come from capturePrograms and atlasPrograms.
void CForestRenderer::initForestTexturePrograms()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The Wang-tile mosaic.
    const std::vector<std::uint8_t> table = makeRandomTable();
    m_mosaic = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(m_mosaic, 1, GL_R8UI, kMosaicSize, kMosaicSize);
    // Integer textures cannot be filtered linearly: with a linear filter the texture would be
    // incomplete. Repeat wrapping lets the mosaic continue past its edge.
    f->glTextureParameteri(m_mosaic, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTextureParameteri(m_mosaic, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f->glTextureParameteri(m_mosaic, GL_TEXTURE_WRAP_S, GL_REPEAT);
    f->glTextureParameteri(m_mosaic, GL_TEXTURE_WRAP_T, GL_REPEAT);
    // The table is read as tightly packed rows of one byte per texel. With the default alignment
    // of 4, a row length that is not a multiple of 4 would be read with padding bytes. The default
    // is set again after the upload.
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    f->glTextureSubImage2D(m_mosaic, 0, 0, 0, kMosaicSize, kMosaicSize, GL_RED_INTEGER, GL_UNSIGNED_BYTE,
                           table.data());
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Builds the targets on first use and keeps them for all species. They take their size and sample
// count from the members at that moment, so a later change of those members does not reach them.
bool CForestRenderer::createCaptureResources()
{
    if (m_captureReady)
        return true;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const int S = m_imposterTextureSize;
    // Attachment 0 holds the normal, 1 the colour and 2 the depth pair. The resolve calls and the
    // colour masks of captureViews rely on this order.
    m_captureNormal = multisampleTexture(m_captureSamples, GL_RGBA16F, S);
    m_captureColour = multisampleTexture(m_captureSamples, GL_SRGB8_ALPHA8, S);
    m_captureDepthPair = multisampleTexture(m_captureSamples, GL_RG8, S);
    m_captureDepth = multisampleTexture(m_captureSamples, GL_DEPTH_COMPONENT24, S);
    m_captureFbo = GLFramebuffer::create();
    f->glNamedFramebufferTexture(m_captureFbo, GL_COLOR_ATTACHMENT0, m_captureNormal, 0);
    f->glNamedFramebufferTexture(m_captureFbo, GL_COLOR_ATTACHMENT1, m_captureColour, 0);
    f->glNamedFramebufferTexture(m_captureFbo, GL_COLOR_ATTACHMENT2, m_captureDepthPair, 0);
    f->glNamedFramebufferTexture(m_captureFbo, GL_DEPTH_ATTACHMENT, m_captureDepth, 0);
    const GLenum buffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    f->glNamedFramebufferDrawBuffers(m_captureFbo, 3, buffers);
    m_resolveFbo = GLFramebuffer::create();
    m_compressTarget = GLTexture::create(GL_TEXTURE_2D);
    // One RGBA32UI texel has 128 bits, exactly one block of the two compressed formats used here.
    // A block covers 4 x 4 texels, so a picture of 256 needs a target of 64 x 64.
    f->glTextureStorage2D(m_compressTarget, 1, GL_RGBA32UI, std::max(S / 4, 1), std::max(S / 4, 1));
    m_compressFbo = GLFramebuffer::create();
    f->glNamedFramebufferTexture(m_compressFbo, GL_COLOR_ATTACHMENT0, m_compressTarget, 0);
    f->glNamedFramebufferDrawBuffer(m_compressFbo, GL_COLOR_ATTACHMENT0);
    const GLenum status = f->glCheckNamedFramebufferStatus(m_captureFbo, GL_DRAW_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        qWarning() << "forest renderer: the imposter capture target is incomplete" << Qt::hex << status;
        return false;
    }
    // Set only after the completeness test, so that after a failure the next call builds the
    // targets again instead of using the broken ones.
    m_captureReady = true;
    return true;
}

// Issues the draws of one species and nothing else: captureViews must have set the program,
// matrices, geometry buffers and vertex array before. It is called twice a view, with different
// depth settings.
void CForestRenderer::drawTreeSpecies(const STreeSpecies& species)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLuint program = this->program(ProgramTreeCapture);
    f->glEnable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glEnable(GL_SAMPLE_SHADING);
    // With a minimum of 1.0 the fragment shader runs for each sample, so the resolve smooths
    // detail inside a triangle too and not just its outline.
    f->glMinSampleShading(1.0f);
    // Each vertex is a patch of its own: one trunk or leaf record, which the tessellation stages
    // turn into a surface.
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    if (species.mesh.trunkCount > 0) {
        // The uniform tells the shader which kind of record the patches are, 1 for trunks and 0
        // for leaves, so it must be set before each draw.
        setUniformInt(program, "drawKind", 1);
        f->glDrawArrays(GL_PATCHES, species.mesh.trunkOffset, species.mesh.trunkCount);
    }
    if (species.mesh.leafCount > 0) {
        setUniformInt(program, "drawKind", 0);
        f->glDrawArrays(GL_PATCHES, species.mesh.leafOffset, species.mesh.leafCount);
    }
    f->glDisable(GL_SAMPLE_SHADING);
}

// Compresses every layer of a single-level work array into level 0 of the block-compressed array target: a view of
// the layer (in viewFormat) on the compressor's unit, one full-screen draw, a copy of the block texels.
GLuint CForestRenderer::compressLayers(GLuint source, GLenum viewFormat, GLuint program, GLuint target, int layers)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const int blocks = std::max(m_imposterTextureSize / 4, 1);
    // The framebuffer and viewport are left changed at the end; finishCapture saves and restores
    // them around its calls.
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_compressFbo);
    f->glViewport(0, 0, blocks, blocks);
    f->glUseProgram(program);
    for (int layer = 0; layer < layers; ++layer) {
        // The view reads the layer's bytes under another format of the same size without
        // converting them. The source needs immutable storage for this, which workArray gives it.
        GLTexture view = GLTexture::createView(GL_TEXTURE_2D, source, viewFormat, 0, 1, GLuint(layer), 1);
        f->glBindTextureUnit(kCompressSourceUnit, view);
        drawFullScreenQuad();
        // The region is measured in source texels, each of which becomes one 4 x 4 block: 64 x 64
        // texels fill a layer of 256 x 256. The copy has to come before the next layer, which
        // draws over the same target.
        f->glCopyImageSubData(m_compressTarget, GL_TEXTURE_2D, 0, 0, 0, 0, target, GL_TEXTURE_2D_ARRAY, 0, 0, 0, layer,
                              blocks, blocks, 1);
        f->glBindTextureUnit(kCompressSourceUnit, 0);
    }
    f->glUseProgram(0);
    return target;
}

namespace
{
// The caller's framebuffer, viewport, clip control and depth function, given back when a capture stage ends.
struct SSavedCaptureState
{
    GLint framebuffer = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    GLint clipOrigin = GL_LOWER_LEFT;
    GLint clipDepth = GL_ZERO_TO_ONE;
    GLint depthFunc = GL_GREATER;

    // Must be built before the first state change of a stage, as it records whatever is current.
    explicit SSavedCaptureState(QOpenGLFunctions_4_5_Compatibility* f)
    {
        f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
        f->glGetIntegerv(GL_VIEWPORT, viewport);
        f->glGetIntegerv(GL_CLIP_ORIGIN, &clipOrigin);
        f->glGetIntegerv(GL_CLIP_DEPTH_MODE, &clipDepth);
        f->glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
    }
    // Has to be called by hand, since nothing is restored on destruction; a new early return after
    // the constructor would need it too. Switches such as blending and face culling are not
    // recorded and stay as the stage left them.
    void restore(QOpenGLFunctions_4_5_Compatibility* f) const
    {
        // The scene draws with depth function GREATER and a 0..1 depth range: the caller's settings come back.
        f->glDepthFunc(GLenum(depthFunc));
        f->glClipControl(GLenum(clipOrigin), GLenum(clipDepth));
        f->glBindVertexArray(0);
        f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(framebuffer));
        f->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    }
};
} // namespace

// First step of a capture: beginCapture, then captureViews until all views are drawn, then
// finishCapture, or cancelCapture to give up. The result is never null; trouble is reported
// through the failed flag, which turns the later steps into no-ops.
std::unique_ptr<CForestRenderer::SCapture> CForestRenderer::beginCapture(const STreeResourceRef& resource)
{
    auto capture = std::make_unique<SCapture>();
    capture->resource = resource;
    // Assumed failed until the last resource exists, so each early return below hands back a
    // capture that the later steps refuse.
    capture->failed = true;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || !m_initialized) {
        qWarning() << "forest renderer: imposter capture before initialisation";
        return capture;
    }
    if (resource.species < 0 || resource.species >= int(m_species.size())) {
        qWarning() << "forest renderer: imposter capture of unknown species" << resource.species;
        return capture;
    }
    // The targets are created only when all three programs are there, because || stops at the
    // first true operand.
    if (!program(ProgramTreeCapture) || !program(ProgramCompressColor) || !program(ProgramCompressTwoChannel)
        || !createCaptureResources()) {
        qWarning() << "forest renderer: imposter capture programs or targets are missing; no imposters";
        return capture;
    }
    const int S = m_imposterTextureSize;
    const int views = kNumImposterViews;
    const int levels = levelCount(S);
    STreeImposters& out = capture->out;
    bindless::PoolSampling arrays;
    arrays.wrapS = arrays.wrapT = GL_CLAMP_TO_BORDER;
    // A lookup beyond the edge of a view then reads the transparent border instead of stretched
    // edge texels.
    arrays.border = true;
    arrays.minFilter = GL_LINEAR_MIPMAP_LINEAR;
    arrays.magFilter = GL_LINEAR;
    out[ImposterColor] =
        makeSampledTexture(GL_TEXTURE_2D_ARRAY, levels, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, S, S, views, arrays);
    out[ImposterNormal] = makeSampledTexture(GL_TEXTURE_2D_ARRAY, levels, GL_RGB8_SNORM, S, S, views, arrays);
    bindless::PoolSampling boxes;
    // Neighbouring texels belong to different views, so filtering between them would mix two
    // unrelated boxes.
    boxes.minFilter = boxes.magFilter = GL_NEAREST;
    out[ImposterBoundingBox] = makeSampledTexture(GL_TEXTURE_1D, 1, GL_RGBA8, views, 1, 1, boxes);
    out[ImposterDepthFront] =
        makeSampledTexture(GL_TEXTURE_2D_ARRAY, levels, GL_COMPRESSED_RG_RGTC2, S, S, views, arrays);
    out[ImposterDepthBack] =
        makeSampledTexture(GL_TEXTURE_2D_ARRAY, levels, GL_COMPRESSED_RG_RGTC2, S, S, views, arrays);
    // A partial set is of no use: if one texture is missing, those already made are released.
    // Entries without a texture pass through the release unharmed.
    for (const SForestTexture& t : out)
        if (!t.texture) {
            qWarning() << "forest renderer: no room for the imposter textures of species" << resource.species;
            releaseImposters(out);
            return capture;
        }
    // All views are kept uncompressed until the end, which takes much memory: at size 256 the
    // normals alone need 256 x 256 x 8 bytes x 145, about 76 MB. finishCapture and cancelCapture
    // free them.
    capture->normalWork = workArray(GL_RGBA16F, S, views);
    capture->colourWork = workArray(GL_SRGB8_ALPHA8, S, views);
    capture->frontWork = workArray(GL_RG8, S, views);
    capture->backWork = workArray(GL_RG8, S, views);
    // Four floats a view, 580 for the 145 views. A view for which the shaders write no box keeps
    // 0.5 in all four.
    std::vector<float> initialBoxes(size_t(views) * 4, 0.5f);
    capture->boxBuffer = gpubuffer::createImmutable("imposter box buffer",
                                                    qint64(initialBoxes.size() * sizeof(float)), initialBoxes.data(),
                                                    GL_DYNAMIC_STORAGE_BIT);
    capture->failed = false;
    return capture;
}

// Draws up to count views from where the last call stopped and returns how many it drew, so the
// work can be spread over frames: with count 20 seven calls draw 140 views and the eighth draws
// the last 5. It returns 0 when there is nothing left or the capture has failed.
int CForestRenderer::captureViews(SCapture& capture, int count)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const int views = kNumImposterViews;
    if (!f || capture.failed || capture.nextView >= views || count <= 0)
        return 0;
    const GLuint program = this->program(ProgramTreeCapture);
    GLDebugGroup group("forest: imposter capture");
    const STreeSpecies& species = m_species[size_t(capture.resource.species)];
    const int S = m_imposterTextureSize;
    const SSavedCaptureState saved(f);

    // The lower bound keeps the projection from collapsing for a species with a zero radius.
    const float R = std::max(species.boundingSphereRadius, 1e-3f);
    const float V = species.vertRadius;
    QMatrix4x4 projection;
    // A cube around the bounding sphere, so the tree fits from every direction and all views share
    // one scale: a texel is 2R / S wide.
    projection.ortho(-R, R, -R, R, -R, R);
    setUniformMatrix(program, "projectionMatrix", projection);
    setUniformVec2(program, "resolution", float(S), float(S));
    setUniformFloat(program, "sphereRadius", R);
    setUniformFloat(program, "vertRadius", V);
    setUniformInt(program, "trunkIndex", capture.resource.trunkMaterial);
    setUniformInt(program, "branchIndex", capture.resource.branchMaterial);
    setUniformInt(program, "autumnMode", capture.resource.autumn ? 1 : 0);
    bindless::bindSlots();
    bindTrunkGeometry();
    bindLeafGeometry();
    f->glBindVertexArray(m_emptyVertexArray);
    // The capture shaders record the extent of each view here; finishCapture reads it back.
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCaptureBoxBinding, capture.boxBuffer);

    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    // QMatrix4x4::ortho produces depths from -1 to 1. Under the scene's 0..1 convention the nearer
    // half of the tree would be clipped away.
    f->glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    f->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_captureFbo);
    // Makes GL encode the linear shader output as sRGB when it writes to the colour attachment;
    // the other attachments are not sRGB and are unaffected.
    f->glEnable(GL_FRAMEBUFFER_SRGB);
    f->glViewport(0, 0, S, S);
    f->glUseProgram(program);

    // Averages the samples of one attachment into one layer of a work array. The read buffer
    // selects the attachment, as a colour blit reads from a single one.
    auto resolve = [&](GLenum attachment, GLuint target, int layer) {
        f->glNamedFramebufferReadBuffer(m_captureFbo, attachment);
        f->glNamedFramebufferTextureLayer(m_resolveFbo, GL_COLOR_ATTACHMENT0, target, 0, layer);
        f->glNamedFramebufferDrawBuffer(m_resolveFbo, GL_COLOR_ATTACHMENT0);
        f->glBlitNamedFramebuffer(m_captureFbo, m_resolveFbo, 0, 0, S, S, 0, 0, S, S, GL_COLOR_BUFFER_BIT,
                                  GL_NEAREST);
    };
    const std::vector<QVector3D> directions = imposterViewDirections();
    QMatrix4x4 lift;
    // Applied before the view rotation, so the tree turns about the point at height V instead of
    // its own origin and stays inside the cube.
    lift.translate(0.0f, 0.0f, -V);
    int drawn = 0;
    // nextView moves on only after both passes of a view are resolved, so a later call resumes
    // with a view not yet drawn.
    for (; drawn < count && capture.nextView < views; ++drawn, ++capture.nextView) {
        const int v = capture.nextView;
        setUniformMatrix(program, "modelViewMatrix",
                         imposterViewRotation(directions[size_t(v)], v == kTopImposterView) * lift);
        setUniformInt(program, "layer", v);
        // Front surfaces.
        f->glClearDepth(1.0);
        f->glDepthFunc(GL_LESS);
        // The back pass of the view before left two attachments masked, and glClear obeys the
        // masks: without this line their old contents would show through.
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        drawTreeSpecies(species);
        resolve(GL_COLOR_ATTACHMENT0, capture.normalWork, v);
        resolve(GL_COLOR_ATTACHMENT1, capture.colourWork, v);
        // Must happen before the back pass, which clears and redraws this same attachment.
        resolve(GL_COLOR_ATTACHMENT2, capture.frontWork, v);
        // Back surfaces: only the depth pair.
        f->glClearDepth(0.0);
        f->glDepthFunc(GL_GREATER);
        // Normal and colour of this view are already resolved, so neither the clear nor the draw
        // needs to touch them again.
        f->glColorMaski(0, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        f->glColorMaski(1, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        f->glColorMaski(2, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        drawTreeSpecies(species);
        resolve(GL_COLOR_ATTACHMENT2, capture.backWork, v);
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
    }
    // The saved state does not cover the colour masks, clear depth and sRGB switch, so they are
    // set back by hand.
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glClearDepth(1.0);
    f->glDisable(GL_FRAMEBUFFER_SRGB);
    f->glUseProgram(0);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kCaptureBoxBinding, 0);
    const GLenum attachments[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                   GL_DEPTH_ATTACHMENT};
    // All that is needed has been resolved into the work arrays, so the driver may drop the
    // multisampled contents.
    f->glInvalidateNamedFramebufferData(m_captureFbo, 4, attachments);
    saved.restore(f);
    return drawn;
}

// Turns the drawn views into the final textures and passes their ownership to the caller. It waits
// for the GPU twice, to read back the boxes and the normals.
STreeImposters CForestRenderer::finishCapture(SCapture& capture)
{
    STreeImposters out = capture.out;
    // The capture gives up its textures here, so a later cancelCapture cannot release what the
    // caller now owns.
    capture.out = STreeImposters{};
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || capture.failed)
        return out;
    // Layers not yet drawn have no defined contents, so an unfinished capture yields an empty set
    // and its textures are released.
    if (capture.nextView < kNumImposterViews) {
        releaseImposters(out);
        return out;
    }
    GLDebugGroup group("forest: imposter capture");
    const SSavedCaptureState saved(f);
    const int S = m_imposterTextureSize;
    const int views = kNumImposterViews;
    const int levels = levelCount(S);

    // Per-view bounding boxes.
    f->glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    std::vector<float> boxData(size_t(views) * 4, 0.5f);
    // The barrier above makes the shaders' writes visible to this read, which blocks until the
    // captures have been drawn.
    f->glGetNamedBufferSubData(capture.boxBuffer, 0, GLsizeiptr(boxData.size() * sizeof(float)), boxData.data());
    capture.boxBuffer.reset();
    // The upload turns the floats into 8 bits a channel, clamped to 0..1, so a box is exact to
    // about 1/255 of the range.
    f->glTextureSubImage1D(out[ImposterBoundingBox].texture, 0, 0, views, GL_RGBA, GL_FLOAT, boxData.data());

    // Block compression of colour (its sRGB bytes pass unchanged through an RGBA8 view) and the depth pairs.
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_MULTISAMPLE);
    compressLayers(capture.colourWork, GL_RGBA8, m_programSlots.program(slotOf(ProgramCompressColor)), out[ImposterColor].texture, views);
    compressLayers(capture.frontWork, GL_RG8, m_programSlots.program(slotOf(ProgramCompressTwoChannel)), out[ImposterDepthFront].texture,
                   views);
    compressLayers(capture.backWork, GL_RG8, m_programSlots.program(slotOf(ProgramCompressTwoChannel)), out[ImposterDepthBack].texture,
                   views);
    f->glEnable(GL_MULTISAMPLE);

    // Normals into their signed format (converted by the upload).
    {
        // The normals go through main memory because an image copy cannot convert between 64-bit
        // and 24-bit texels. At size 256 this is about 114 MB of floats; at 1024 it is about 1.8
        // billion bytes, still within GLsizei.
        std::vector<float> normals(size_t(S) * size_t(S) * size_t(views) * 3);
        // A row is S x 12 bytes, a multiple of 4, so the packed rows have no padding and fit the
        // vector exactly.
        f->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        f->glGetTextureImage(capture.normalWork, 0, GL_RGB, GL_FLOAT, GLsizei(normals.size() * sizeof(float)),
                             normals.data());
        f->glTextureSubImage3D(out[ImposterNormal].texture, 0, 0, 0, 0, S, S, views, GL_RGB, GL_FLOAT,
                               normals.data());
    }
    // Runs after level 0 of each array is complete, since the smaller levels are made from it. The
    // box texture has a single level and needs none.
    generateMipmaps(out[ImposterColor], GL_TEXTURE_2D_ARRAY, GL_COMPRESSED_SRGB_ALPHA_S3TC_DXT5_EXT, S, S, views,
                    levels);
    generateMipmaps(out[ImposterNormal], GL_TEXTURE_2D_ARRAY, GL_RGB8_SNORM, S, S, views, levels);
    generateMipmaps(out[ImposterDepthFront], GL_TEXTURE_2D_ARRAY, GL_COMPRESSED_RG_RGTC2, S, S, views, levels);
    generateMipmaps(out[ImposterDepthBack], GL_TEXTURE_2D_ARRAY, GL_COMPRESSED_RG_RGTC2, S, S, views, levels);
    // Freed now and not with the capture object, which the caller may keep longer.
    capture.normalWork.reset();
    capture.colourWork.reset();
    capture.frontWork.reset();
    capture.backWork.reset();
    saved.restore(f);
    return out;
}

// Gives up a capture at any stage. The failed flag makes later calls of captureViews and
// finishCapture do nothing, and after finishCapture there are no textures left here to release.
void CForestRenderer::cancelCapture(SCapture& capture)
{
    releaseImposters(capture.out);
    capture.boxBuffer.reset();
    capture.normalWork.reset();
    capture.colourWork.reset();
    capture.frontWork.reset();
    capture.backWork.reset();
    capture.failed = true;
}

// Whole capture in one blocking call. No test is needed between the steps, because a failed begin
// leaves the other two without effect and the result is an empty set.
STreeImposters CForestRenderer::captureTreeImposters(const STreeResourceRef& resource)
{
    std::unique_ptr<SCapture> capture = beginCapture(resource);
    captureViews(*capture, kNumImposterViews);
    return finishCapture(*capture);
}

void CForestRenderer::releaseImposters(STreeImposters& textures)
{
    for (SForestTexture& t : textures)
        releaseSampledTexture(t);
}

// Draws the tree pattern of a forest type into multisampled targets, resolves it into two
// repeating textures and builds their smaller levels. The caller owns the result and gives it back
// through releaseForestTextures; on failure both entries are empty.
SForestTextures CForestRenderer::createForestTextures(const SVegetationType& type)
{
    SForestTextures out;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLuint program = f && m_initialized ? this->program(ProgramForestAtlas) : 0;
    if (!f || !m_initialized || !program) {
        qWarning() << "forest renderer: no canopy atlas without initialisation or its program";
        return out;
    }
    GLDebugGroup group("forest: canopy atlas");
    const int T = m_forestTextureSize;
    const int samples = m_atlasSamples;
    GLint previousFramebuffer = 0;
    GLint previousViewport[4] = {0, 0, 0, 0};
    f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousFramebuffer);
    f->glGetIntegerv(GL_VIEWPORT, previousViewport);

    // The multisampled targets and both framebuffers are local and live for this call only.
    GLTexture colourMs = multisampleTexture(samples, GL_SRGB8_ALPHA8, T);
    GLTexture normalMs = multisampleTexture(samples, GL_RG16F, T);
    GLTexture depthMs = multisampleTexture(samples, GL_DEPTH_COMPONENT16, T);
    GLFramebuffer draw = GLFramebuffer::create();
    f->glNamedFramebufferTexture(draw, GL_COLOR_ATTACHMENT0, colourMs, 0);
    f->glNamedFramebufferTexture(draw, GL_COLOR_ATTACHMENT2, normalMs, 0);
    f->glNamedFramebufferTexture(draw, GL_DEPTH_ATTACHMENT, depthMs, 0);
    // Output 1 of the fragment shader is discarded and output 2 goes to the normals, so the
    // attachment numbers follow the shader's output locations.
    const GLenum buffers[3] = {GL_COLOR_ATTACHMENT0, GL_NONE, GL_COLOR_ATTACHMENT2};
    f->glNamedFramebufferDrawBuffers(draw, 3, buffers);
    GLFramebuffer resolveFbo = GLFramebuffer::create();

    bindless::PoolSampling sampling;
    // The atlas is laid over the ground repeatedly, so lookups have to continue across its edges.
    sampling.wrapS = sampling.wrapT = GL_REPEAT;
    const int levels = levelCount(T);
    out.colour = makeSampledTexture(GL_TEXTURE_2D, levels, GL_SRGB8_ALPHA8, T, T, 1, sampling);
    out.normal = makeSampledTexture(GL_TEXTURE_2D, levels, GL_RG16F, T, T, 1, sampling);
    // One texture without the other is useless, so both are released and the caller receives an
    // empty pair.
    if (!out.colour.texture || !out.normal.texture) {
        qWarning() << "forest renderer: no room for a canopy atlas";
        releaseForestTextures(out);
        return out;
    }

    bindless::bindSlots();
    f->glEnable(GL_MULTISAMPLE);
    f->glEnable(GL_SAMPLE_SHADING);
    f->glMinSampleShading(1.0f);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_BLEND);
    f->glEnable(GL_DEPTH_TEST);
    f->glEnable(GL_FRAMEBUFFER_SRGB);
    f->glDisable(GL_CULL_FACE);
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDepthMask(GL_TRUE);
    // Reversed depth as in the scene, which is why the depth is cleared to 0 below. Unlike
    // captureViews, this pass keeps the clip control it finds.
    f->glDepthFunc(GL_GREATER);
    f->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    f->glClearDepth(0.0);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kForestTypesBinding, m_forestTypes.name());
    f->glBindBufferBase(GL_UNIFORM_BUFFER, kTreeResourcesBinding, m_treeResources.name());
    f->glBindBufferBase(GL_UNIFORM_BUFFER, kImposterMaterialsBinding, m_imposterMaterials.name());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPatchBinding, m_patches[0]);
    f->glBindVertexArray(m_emptyVertexArray);
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, draw);
    f->glViewport(0, 0, T, T);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    f->glUseProgram(program);
    // Locations 6 and 5 are written as plain numbers and must agree with the uniform locations
    // declared in the atlas shaders.
    f->glProgramUniform1i(program, 6, kMaxPlantsPerPatch);
    f->glProgramUniform1f(program, 5, kAtlasPixelScale);
    setUniformInt(program, "instanceOffset", 0);
    for (std::uint32_t entry : type.entries) {
        const int index = SVegetationType::entryIndex(entry);
        const int plants = plantsPerPattern(SVegetationType::entryShare(entry), type.order);
        // A kind with too small a share has no plants to draw, and an index past the filled part
        // of the tree table would make the shader read a record that does not exist.
        if (plants <= 0 || index >= m_treeResources.count)
            continue;
        setUniformInt(program, "numTrees", plants);
        setUniformInt(program, "treeIndex", index);
        // One point a plant, repeated over 64 instances: a kind with 10 plants gives 640 points.
        // All kinds share one depth buffer, so the order of the entries does not decide which tree
        // covers another.
        f->glDrawArraysInstanced(GL_POINTS, 0, plants, 64);
    }
    f->glUseProgram(0);
    auto resolve = [&](GLenum attachment, GLuint target) {
        f->glNamedFramebufferReadBuffer(draw, attachment);
        f->glNamedFramebufferTexture(resolveFbo, GL_COLOR_ATTACHMENT0, target, 0);
        f->glNamedFramebufferDrawBuffer(resolveFbo, GL_COLOR_ATTACHMENT0);
        f->glBlitNamedFramebuffer(draw, resolveFbo, 0, 0, T, T, 0, 0, T, T, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    };
    // Writes level 0 of the sampled textures, from which the calls below build the remaining
    // levels; the order cannot be swapped.
    resolve(GL_COLOR_ATTACHMENT0, out.colour.texture);
    resolve(GL_COLOR_ATTACHMENT2, out.normal.texture);
    generateMipmaps(out.colour, GL_TEXTURE_2D, GL_SRGB8_ALPHA8, T, T, 1, levels);
    generateMipmaps(out.normal, GL_TEXTURE_2D, GL_RG16F, T, T, 1, levels);

    // Sets back by hand what this pass changed and later draws may not expect, then returns the
    // caller's framebuffer and viewport.
    f->glDisable(GL_SAMPLE_SHADING);
    f->glDisable(GL_FRAMEBUFFER_SRGB);
    f->glClearDepth(1.0);
    f->glBindVertexArray(0);
    f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(previousFramebuffer));
    f->glViewport(previousViewport[0], previousViewport[1], previousViewport[2], previousViewport[3]);
    return out;
}

// Both entries are cleared by the release, so calling this on an empty pair or a second time does
// nothing.
void CForestRenderer::releaseForestTextures(SForestTextures& textures)
{
    releaseSampledTexture(textures.colour);
    releaseSampledTexture(textures.normal);
}
} // namespace forest
