// The warm-ups of the map programs on the program preparation's workers: each program drawn once with stand-ins of
// its pass's targets, inputs and state (see SParameters::warmUpPrograms).
#include "terrain/maps/TerrainMapWarmUps.h"
#include "terrain/maps/CTerrainMapArrays.h"
#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/TerrainMapGL.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace surfacemap;

namespace
{
// May return null: warmUpMapProgram tests it once at its start, and the helpers below then use it
// untested.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// The targets a program's pass draws into, as stand-ins of the same formats, sizes and sampling.
enum EWarmTargets
{
    WarmMask,        // surface mask, material and water class, with the depth-stencil target (the mask passes)
    WarmMaskWater,   // the same with the water height as a fourth colour (the water passes)
    WarmMaterial,    // the material work target
    WarmRegion,      // the region target
    WarmBuildingMask,
    WarmLight,
    WarmColour,      // the multisampled colour targets of the colour passes
    WarmSplat,       // the splatting's four outputs
    WarmBuildingMap, // the building map's height and its two colour layers
    WarmNone,        // a compute program
};
// Both markers are negative, so they cannot collide with a surface type, whose numbers start at 0
// and index kSurfaceTypes.
constexpr int kFullScreen = -1;
constexpr int kInstancedFan = -2;

// One draw of a warm-up: attachTargets builds the framebuffer from targets, and drawWarmPass
// chooses the geometry from type and the blend, depth, logic and mask state from state.
struct SWarmPass
{
    int targets;
    int type; // the surface type it draws (its layout and primitive), kFullScreen or kInstancedFan
    enum EState
    {
        // Adds nothing to the state drawWarmPass starts from: blending, depth test, logic
        // operation and depth writes all off.
        Plain,
        MaxBlend,      // the road mask: GL_MAX into the mask's blue channel
        Blend,         // source over
        AddBlend,      // the light accumulation
        LogicOr,       // the material indices
        DepthAlways,   // depth test always, no writes
        DepthGreater,  // depth test greater, writes
        BlendAndDepth, // the colour passes' roads
    } state;
};

// Each program with the pass (or the two) that uses it.
void warmPassesOf(int program, SWarmPass* passes, int* count)
{
    using P = STerrainMapIndices;
    *count = 1;
    // The caller's array must hold two entries. The second is filled only where count is set to 2,
    // so only the first count entries may be read.
    SWarmPass& a = passes[0];
    SWarmPass& b = passes[1];
    switch (program) {
    case P::BuildingMapProgram: a = {WarmBuildingMap, kInstancedFan, SWarmPass::Plain}; break;
    case P::BuildingMapBlitProgram: a = {WarmColour, kFullScreen, SWarmPass::Blend}; break;
    case P::WaterDepthProgram: a = {WarmMaskWater, kFullScreen, SWarmPass::DepthAlways}; break;
    case P::LinearWaterMaskProgram: a = {WarmMaskWater, LinearWater, SWarmPass::DepthGreater}; break;
    case P::RiverCenterLineProgram: a = {WarmMaskWater, RiverCenterLines, SWarmPass::Plain}; break;
    case P::WaterMaskIndirectProgram: a = {WarmMaskWater, StandingWaterAreas, SWarmPass::DepthAlways}; break;
    case P::WaterMaskBorderIndirectProgram: a = {WarmMaskWater, StandingWaterBorders, SWarmPass::DepthGreater}; break;
    case P::FieldMaskProgram: a = {WarmMask, Fields, SWarmPass::DepthAlways}; break;
    case P::FieldMaskBorderProgram: a = {WarmMask, FieldBorders, SWarmPass::DepthGreater}; break;
    // The two road programs are used in the mask pass and again in the colour pass. Attachment
    // formats, sample count and blending differ between them, and a driver may build a separate
    // variant for each combination, so both are drawn.
    case P::RoadLinearProgram:
        a = {WarmMask, LinearRoads, SWarmPass::MaxBlend};
        b = {WarmColour, LinearRoads, SWarmPass::BlendAndDepth};
        *count = 2;
        break;
    case P::RoadArealProgram:
        a = {WarmMask, ArealRoads, SWarmPass::MaxBlend};
        b = {WarmColour, ArealRoads, SWarmPass::BlendAndDepth};
        *count = 2;
        break;
    case P::RoadBorderProgram: a = {WarmColour, ArealRoadBorders, SWarmPass::BlendAndDepth}; break;
    case P::MarkingLinearProgram: a = {WarmColour, LinearMarkings, SWarmPass::Blend}; break;
    case P::MarkingBorderProgram: a = {WarmColour, ArealMarkingBorders, SWarmPass::Blend}; break;
    case P::MarkingArealProgram: a = {WarmColour, ArealMarkings, SWarmPass::Blend}; break;
    case P::ForestMaterialMapProgram: a = {WarmMaterial, ForestAreas, SWarmPass::LogicOr}; break;
    case P::GrassFieldRegionMaterialMapProgram: a = {WarmMaterial, kFullScreen, SWarmPass::Plain}; break;
    case P::GrassFieldMaterialMapProgram: a = {WarmMaterial, Fields, SWarmPass::LogicOr}; break;
    case P::RoadMaterialMapProgram: a = {WarmMaterial, kFullScreen, SWarmPass::Plain}; break;
    case P::BuildingMaterialMapProgram: a = {WarmBuildingMask, Buildings, SWarmPass::Plain}; break;
    case P::RegionMapProgram: a = {WarmRegion, Regions, SWarmPass::Plain}; break;
    case P::ForestMapProgram: a = {WarmColour, ForestAreas, SWarmPass::Blend}; break;
    case P::ForestRegionMapProgram: a = {WarmColour, kFullScreen, SWarmPass::Blend}; break;
    case P::GrassFieldMapProgram: a = {WarmColour, Fields, SWarmPass::Blend}; break;
    case P::SplattingProgram:
    case P::SplattingConstantProgram: a = {WarmSplat, kFullScreen, SWarmPass::Plain}; break;
    case P::LightMapProgram: a = {WarmLight, Lights, SWarmPass::AddBlend}; break;
    // Programs without a case above are taken for compute programs: WarmNone makes
    // warmUpMapProgram dispatch them instead of drawing. HeightProgram comes here, and so would a
    // new drawing program that was given no case.
    default: a = {WarmNone, kFullScreen, SWarmPass::Plain}; break;
    }
}

// The stand-ins one warm-up draws with; all of them go with it, on the worker's context.
struct SWarmUpObjects
{
    // Owners of the GL objects. The helpers hand out GL names rather than references to these
    // elements, so a vector that grows later does not disturb a name already attached or bound.
    std::vector<GLTexture> textures;
    std::vector<GLRenderbuffer> renderbuffers;
    GLFramebuffer framebuffer;
    GLVertexArray layout;
    GLBuffer vertices;
    GLBuffer commands;

    // Returns the name of a new texture that stays owned by this object; the caller must not
    // delete it.
    GLuint texture(GLenum format, int size, int levels, GLenum min, GLenum mag, bool clamp)
    {
        textures.push_back(makeTexture2D(format, size, levels, min, mag, clamp));
        return textures.back();
    }
    GLuint array(int map)
    {
        const CTerrainMapArrays::SArrayInfo& a = CTerrainMapArrays::info(map);
        QOpenGLFunctions_4_5_Compatibility* f = gl();
        GLTexture t = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GLint(a.mag));
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GLint(a.min));
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // A full mip chain is allocated only if the minifying filter reads one. A side of 256
        // gives log2 = 8 and so 9 levels, from 256 down to 1; with any other filter there is one
        // level.
        const bool mipmapped = a.min == GL_LINEAR_MIPMAP_LINEAR;
        const int levels = mipmapped ? int(std::floor(std::log2(double(a.size)))) + 1 : 1;
        f->glTextureStorage3D(t, levels, a.format, a.size, a.size, 1);
        // The name is read back from the vector, because t has given its texture away once it is
        // moved.
        textures.push_back(std::move(t));
        return textures.back();
    }
};

// Makes a new framebuffer for each pass and leaves it in o.framebuffer, where drawWarmPass finds
// it. The attached images go into o as well, since they must outlive this function for the draw to
// reach them.
void attachTargets(SWarmUpObjects& o, int targets)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    o.framebuffer = GLFramebuffer::create();
    const GLuint fb = o.framebuffer;
    const auto colour = [&](int i, GLuint texture) {
        f->glNamedFramebufferTexture(fb, GL_COLOR_ATTACHMENT0 + GLenum(i), texture, 0);
    };
    // How many of the colour attachments the draw writes; the cases with a single target keep the
    // 1.
    int buffers = 1;
    switch (targets) {
    case WarmMask:
    case WarmMaskWater:
        colour(0, o.texture(GL_RGBA8, kTarget, 1, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, false));
        colour(1, o.texture(GL_RGBA8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false));
        colour(2, o.texture(GL_RG8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false));
        // The water height is attached for both kinds of mask pass, but with WarmMask only three
        // draw buffers are named below, so nothing is written to it. Its three levels have sides
        // of 256, 128 and 64, of which level 0 is attached.
        colour(3, o.texture(GL_RG32F, kTarget, 3, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, true));
        f->glNamedFramebufferTexture(fb, GL_DEPTH_STENCIL_ATTACHMENT,
                                     o.texture(GL_DEPTH24_STENCIL8, kTarget, 1, GL_NEAREST, GL_NEAREST, false), 0);
        buffers = targets == WarmMaskWater ? 4 : 3;
        break;
    case WarmMaterial: colour(0, o.texture(GL_RGBA8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false)); break;
    case WarmRegion: colour(0, o.texture(GL_R8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false)); break;
    case WarmBuildingMask: colour(0, o.texture(GL_R8, kTarget, 1, GL_LINEAR, GL_LINEAR, false)); break;
    case WarmLight: colour(0, o.texture(GL_RGBA16F, kTarget, 1, GL_LINEAR, GL_LINEAR, false)); break;
    case WarmColour: {
        // As ensureMultisampledFramebuffer makes them.
        GLint maxSamples = 1, maxColour = 1, maxDepth = 1;
        f->glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
        f->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxColour);
        f->glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &maxDepth);
        // A framebuffer is complete only if all its attachments have the same number of samples,
        // so one count that every limit allows serves them all. Limits of 8, 8 and 2 give 2;
        // limits of 8 or more give 4.
        const int samples = std::max(1, std::min({4, int(maxSamples), int(maxColour), int(maxDepth)}));
        o.renderbuffers.push_back(GLRenderbuffer::create());
        f->glNamedRenderbufferStorageMultisample(o.renderbuffers.back(), samples, GL_SRGB8_ALPHA8, kSplatTarget,
                                                 kSplatTarget);
        f->glNamedFramebufferRenderbuffer(fb, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, o.renderbuffers.back());
        const GLenum formats[2] = {GL_RGBA16F, GL_RGBA8};
        for (int i = 0; i < 2; ++i) {
            GLTexture t = GLTexture::create(GL_TEXTURE_2D_MULTISAMPLE);
            // The last argument asks for fixed sample locations. GL requires them of multisampled
            // textures that share a framebuffer with renderbuffers, as these do with attachment 0
            // and the depth.
            f->glTextureStorage2DMultisample(t, samples, formats[i], kSplatTarget, kSplatTarget, GL_TRUE);
            // Attachment 0 is the renderbuffer above, so the two textures become attachments 1 and
            // 2. They are attached before the move, after which t no longer holds the name.
            colour(i + 1, t);
            o.textures.push_back(std::move(t));
        }
        o.renderbuffers.push_back(GLRenderbuffer::create());
        f->glNamedRenderbufferStorageMultisample(o.renderbuffers.back(), samples, GL_DEPTH_COMPONENT16, kSplatTarget,
                                                 kSplatTarget);
        f->glNamedFramebufferRenderbuffer(fb, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, o.renderbuffers.back());
        buffers = 3;
        break;
    }
    case WarmSplat: {
        const GLenum formats[4] = {GL_SRGB8_ALPHA8, GL_RG16F, GL_RGBA8, GL_RGBA8};
        for (int i = 0; i < 4; ++i)
            colour(i, o.texture(formats[i], kTarget, 1, 0, 0, false));
        buffers = 4;
        break;
    }
    case WarmBuildingMap: {
        colour(0, o.texture(GL_R16F, kTarget, 1, GL_LINEAR, GL_LINEAR, true));
        GLTexture layers = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        f->glTextureStorage3D(layers, 1, GL_RGBA8, kTarget, kTarget, 2);
        // Each layer is attached by itself as a colour target of its own. Attaching the whole
        // array would instead make a layered framebuffer, where the layer is chosen per primitive.
        f->glNamedFramebufferTextureLayer(fb, GL_COLOR_ATTACHMENT1, layers, 0, 0);
        f->glNamedFramebufferTextureLayer(fb, GL_COLOR_ATTACHMENT2, layers, 0, 1);
        o.textures.push_back(std::move(layers));
        buffers = 3;
        break;
    }
    default: break;
    }
    const GLenum drawBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                                   GL_COLOR_ATTACHMENT3};
    // Only the first buffers entries of the list are used: with 3, fragment outputs 0 to 2 go to
    // attachments 0 to 2 and a fourth would go nowhere.
    f->glNamedFramebufferDrawBuffers(fb, buffers, drawBuffers);
}

// The inputs the passes read beside the map arrays (see the unit list at the top of
// CTerrainMapProcessorPasses.cpp).
void bindInputs(SWarmUpObjects& o, int program, bool normalMaps, bool surfaceData)
{
    using P = STerrainMapIndices;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Each map array is bound to the unit of its own map number. The normal and surface data maps
    // are bound only when their flags ask for them, and the bump map is left out for every
    // program.
    for (int m = 0; m < P::MapCount; ++m) {
        const bool wanted = (m != P::NormalMap || normalMaps) && m != P::BumpMap
                            && (m != P::SurfaceDataMap || surfaceData);
        if (wanted)
            f->glBindTextureUnit(GLuint(m), o.array(m));
    }
    // The splatting programs take a set of inputs of their own and return early, so that units 1
    // to 3 are not bound to the work targets at the end of this function.
    if (program == P::SplattingProgram || program == P::SplattingConstantProgram) {
        f->glBindTextureUnit(21, o.texture(GL_SRGB8_ALPHA8, kSplatTarget, 1, GL_LINEAR, GL_LINEAR, true));
        if (normalMaps)
            f->glBindTextureUnit(23, o.texture(GL_RG16F, kSplatTarget, 1, GL_LINEAR, GL_LINEAR, true));
        if (surfaceData)
            f->glBindTextureUnit(19, o.texture(GL_RGBA8, kSplatTarget, 1, GL_LINEAR, GL_LINEAR, true));
        f->glBindTextureUnit(20, o.texture(GL_RGBA8, kTarget, 1, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, false));
        f->glBindTextureUnit(24, o.texture(GL_R32F, kGridSize, 1, GL_LINEAR, GL_LINEAR, true));
        // Integer textures such as this one must be sampled with nearest filters; with linear ones
        // GL treats them as incomplete.
        f->glBindTextureUnit(30, o.texture(GL_R8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false));
        f->glBindTextureUnit(31, o.texture(GL_SRGB8, kTarget, 1, GL_LINEAR, GL_LINEAR, true));
        // The splatting reads and writes this image rather than sampling it, hence an image unit,
        // which is numbered apart from the texture units. warmUpMapProgram clears it after the
        // draw.
        f->glBindImageTexture(0, o.texture(GL_RGBA8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false), 0, GL_FALSE, 0,
                              GL_READ_WRITE, GL_RGBA8UI);
        return;
    }
    if (program == P::BuildingMapBlitProgram) {
        // The blit reads what the building map pass draws, so these inputs repeat the formats of
        // WarmBuildingMap: the height, and one array holding the two colour layers.
        f->glBindTextureUnit(21, o.texture(GL_R16F, kTarget, 1, GL_LINEAR, GL_LINEAR, true));
        GLTexture layers = GLTexture::create(GL_TEXTURE_2D_ARRAY);
        f->glTextureStorage3D(layers, 1, GL_RGBA8, kTarget, kTarget, 2);
        f->glTextureParameteri(layers, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glBindTextureUnit(22, layers);
        // The array must be kept in o: deleting it on leaving this block would also take it off
        // unit 22 before the draw.
        o.textures.push_back(std::move(layers));
        return;
    }
    // The height program gets one 85 x 85 image to write its samples into, and no work targets.
    if (program == P::HeightProgram) {
        f->glBindImageTexture(0, o.texture(GL_R32F, kGridSize, 1, GL_LINEAR, GL_LINEAR, true), 0, GL_FALSE, 0,
                              GL_WRITE_ONLY, GL_R32F);
        return;
    }
    // Mask passes: water class, mask and material work targets; material passes: the mask and the building mask;
    // colour passes: region and material work targets, the forest mask and the multisampled normals.
    f->glBindTextureUnit(1, o.texture(GL_RG8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false));
    f->glBindTextureUnit(2, o.texture(GL_RGBA8, kTarget, 1, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, false));
    f->glBindTextureUnit(3, o.texture(GL_RGBA8UI, kTarget, 1, GL_NEAREST, GL_NEAREST, false));
}

// Expects the program in use, its inputs bound and o.framebuffer built for this pass. It sets the
// pass's state from a known start, makes one draw and then undoes the state that could spoil the
// next pass.
void drawWarmPass(SWarmUpObjects& o, const SWarmPass& pass)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glBindFramebuffer(GL_FRAMEBUFFER, o.framebuffer);
    // The viewport has to match the side of the attached images: 384 for the colour passes, 256
    // for the others.
    const int side = pass.targets == WarmColour ? kSplatTarget : kTarget;
    f->glViewport(0, 0, side, side);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_COLOR_LOGIC_OP);
    f->glDepthMask(GL_FALSE);
    switch (pass.state) {
    case SWarmPass::MaxBlend:
        f->glEnable(GL_BLEND);
        // GL_MAX ignores the blend factors, so no blend function is set here. The mask applies to
        // colour buffer 0 alone; the other buffers stay writable.
        f->glBlendEquation(GL_MAX);
        f->glColorMaski(0, GL_FALSE, GL_FALSE, GL_TRUE, GL_FALSE);
        break;
    case SWarmPass::Blend:
    case SWarmPass::BlendAndDepth:
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_FUNC_ADD);
        // Source over for colours already multiplied by their alpha: 0.3 with alpha 0.5 over 0.8
        // gives 0.3 + 0.8 * 0.5 = 0.7.
        f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        if (pass.state == SWarmPass::BlendAndDepth) {
            f->glEnable(GL_DEPTH_TEST);
            f->glDepthFunc(GL_GREATER);
            f->glDepthMask(GL_TRUE);
        }
        break;
    case SWarmPass::AddBlend:
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_FUNC_ADD);
        f->glBlendFunc(GL_ONE, GL_ONE);
        break;
    case SWarmPass::LogicOr:
        // Blending has no effect on integer targets such as the material one, so bits are combined
        // by the logic operation instead: 0x12 over 0x40 leaves 0x52. Only the red channel is
        // written.
        f->glLogicOp(GL_OR);
        f->glEnable(GL_COLOR_LOGIC_OP);
        f->glColorMask(GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
        break;
    case SWarmPass::DepthAlways:
    case SWarmPass::DepthGreater:
        // The test must be enabled even for GL_ALWAYS to be part of the draw's state, and for
        // DepthGreater because GL writes no depth while the test is off.
        f->glEnable(GL_DEPTH_TEST);
        f->glDepthFunc(pass.state == SWarmPass::DepthAlways ? GL_ALWAYS : GL_GREATER);
        f->glDepthMask(pass.state == SWarmPass::DepthGreater ? GL_TRUE : GL_FALSE);
        break;
    case SWarmPass::Plain: break;
    }
    if (pass.type == kFullScreen) {
        f->glBindVertexArray(o.layout);
        drawFullScreenQuad();
    } else if (pass.type == kInstancedFan) {
        // No attribute is enabled in this vertex array, so the four corners of the fan cannot come
        // from vertex arrays; the program has to work them out by itself.
        f->glBindVertexArray(o.layout);
        f->glDrawArraysInstanced(GL_TRIANGLE_FAN, 0, 4, 1);
    } else {
        // One indirect draw of a degenerate primitive through the type's layout, its vertices and settings zero.
        const SSurfaceTypeInfo& info = kSurfaceTypes[size_t(pass.type)];
        // Lives only for this branch, which is why it is unbound again at the end.
        GLVertexArray layout = GLVertexArray::create();
        // Indexed by EVertexLayout and kept in step with kLayoutStride: two 16-bit values take 4
        // bytes, and four, three and two floats take 16, 12 and 8.
        const struct
        {
            GLint size;
            GLenum type;
            GLboolean normalised;
        } formats[VertexLayoutCount] = {
            {2, GL_UNSIGNED_SHORT, GL_TRUE}, {4, GL_FLOAT, GL_FALSE}, {3, GL_FLOAT, GL_FALSE}, {2, GL_FLOAT, GL_FALSE}};
        // The layout number serves as attribute and as binding index alike. LinearRoads, for
        // example, uses LineLayout, so attribute 1 reads four floats at a stride of 16, and six
        // vertices need 96 of the buffer's 4096 bytes.
        const GLuint k = GLuint(info.layout);
        f->glEnableVertexArrayAttrib(layout, k);
        f->glVertexArrayAttribFormat(layout, k, formats[k].size, formats[k].type, formats[k].normalised, 0);
        f->glVertexArrayAttribBinding(layout, k, k);
        f->glVertexArrayVertexBuffer(layout, k, o.vertices, 0, kLayoutStride[k]);
        f->glBindVertexArray(layout);
        // The zero buffer also stands in for the storage blocks at bindings 2 and 10. The draw
        // index and base instance are both 0, so the first record is the one a draw looks up, and
        // the largest record size in kSurfaceTypes is 48 bytes.
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, o.vertices);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, o.vertices);
        f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, o.commands);
        // With an indirect buffer bound, the null pointer means byte offset 0 in that buffer; one
        // command is read from there.
        f->glMultiDrawArraysIndirect(GLenum(info.primitive), nullptr, 1, kCommandSize);
        f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
        f->glBindVertexArray(0);
    }
    // Opens the masks of all colour buffers, including the one set for buffer 0 alone. Without
    // this, the second pass of a road program would still write only blue to its first target, as
    // the road mask pass left it.
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glBlendEquation(GL_FUNC_ADD);
    f->glDisable(GL_COLOR_LOGIC_OP);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
}
} // namespace

void surfacemap::warmUpMapProgram(int program, GLuint name, bool normalMaps, bool surfaceData)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Without GL functions, with no program object, or with a number outside the program list, it
    // returns before any GL object is made or state touched.
    if (!f || name == 0 || program < 0 || program >= STerrainMapIndices::ProgramCount)
        return;
    SWarmPass passes[2];
    int count = 0;
    warmPassesOf(program, passes, &count);
    SWarmUpObjects o;
    o.layout = GLVertexArray::create();
    // Zero vertices and settings records, and one command of a few of them: whatever a program reads is zero.
    const QByteArray zeros(4096, '\0');
    o.vertices = GLBuffer::create();
    f->glNamedBufferStorage(o.vertices, zeros.size(), zeros.constData(), 0);
    // Six vertices, one instance, first vertex 0, base instance 0: two triangles, three separate
    // lines or a strip of five segments, so one command suits every primitive in kSurfaceTypes.
    const SDrawCommand command{6, 1, 0, 0};
    o.commands = GLBuffer::create();
    f->glNamedBufferStorage(o.commands, sizeof command, &command, 0);
    // The view's state the passes meet: depth from 0 to 1 (the deferred renderer's), sRGB writes, no culling. The
    // worker's clip control and sRGB switch are put back afterwards (other warm-ups set their own).
    GLint clipOrigin = GL_LOWER_LEFT, clipDepth = GL_NEGATIVE_ONE_TO_ONE;
    f->glGetIntegerv(GL_CLIP_ORIGIN, &clipOrigin);
    f->glGetIntegerv(GL_CLIP_DEPTH_MODE, &clipDepth);
    const GLboolean srgb = f->glIsEnabled(GL_FRAMEBUFFER_SRGB);
    f->glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    f->glEnable(GL_FRAMEBUFFER_SRGB);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glClearDepth(0.0);
    bindless::bindSlots();
    bindInputs(o, program, normalMaps, surfaceData);
    f->glUseProgram(name);
    // Looking at the first pass is enough, since warmPassesOf gives WarmNone only to programs with
    // a single pass. One work group is dispatched, and no framebuffer is built.
    if (passes[0].targets == WarmNone) {
        f->glDispatchCompute(1, 1, 1);
    } else {
        for (int i = 0; i < count; ++i) {
            // The targets are built anew for each pass, as a program's two passes differ in
            // theirs, while the inputs bound above serve both.
            attachTargets(o, passes[i].targets);
            drawWarmPass(o, passes[i]);
        }
    }
    f->glUseProgram(0);
    f->glBindFramebuffer(GL_FRAMEBUFFER, 0);
    f->glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R32F);
    // The stand-ins leave their units as they are deleted, with the objects above.
    f->glClipControl(GLenum(clipOrigin), GLenum(clipDepth));
    // The switch was turned on above, so it needs undoing only if it was off on entry.
    if (!srgb)
        f->glDisable(GL_FRAMEBUFFER_SRGB);
    // A warm-up whose state the program does not accept only loses its gain; it is said, not hidden.
    for (GLenum error = f->glGetError(); error != GL_NO_ERROR; error = f->glGetError())
        qWarning() << "surface maps: the warm-up of" << STerrainMapIndices::programName(program) << "raised GL error" << Qt::hex << error;
}
