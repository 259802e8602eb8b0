// The passes of the surface maps that draw with the processor's own programs (the mask, material and colour passes
// of a tile, its height grid) and the draw helpers they share.
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/TerrainMapGL.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLExtensions.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

using namespace surfacemap;

// Texture units of the vector passes beside those the passes' own programs name: the water-class target on unit 1
// (field and water borders), the mask work target on unit 2 (the water depth pass) and the material work target on
// unit 3 (river centre lines); the material passes read the mask work target on unit 10 and the building mask on
// unit 11, the colour passes the region target on unit 30, the material work target on unit 24, the forest mask on
// unit 13 and the multisampled normals on unit 5. Settings records of the drawn type are at storage binding 10, the
// vertex block (as floats) at storage binding 2.

namespace
{
// Fetched anew on every call instead of being kept in a member. computeTileHeights tests the
// pointer for null; the passes use it directly, so they need a current context.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}
} // namespace

// --- uniforms and draws ---------------------------------------------------------------------------------------

bool CTerrainMapProcessor::useProgram(int program)
{
    // A program name of 0 makes this return false without touching the bound program. Callers
    // therefore put the call last in their condition and set uniforms and draw only when it
    // succeeds.
    const GLuint name = this->program(program);
    if (name == 0) {
        // The flag is kept per program, so a missing program is logged on its first use and not
        // again for each later tile.
        if (!m_skipReported[size_t(program)]) {
            m_skipReported[size_t(program)] = true;
            qWarning() << "surface maps: program" << programName(program) << "is not built; its pass is skipped";
        }
        return false;
    }
    gl()->glUseProgram(name);
    return true;
}

// Gives a vector program the border factors and the transform of m_currentSource, which has to
// describe the source of the vertices before this runs. One scale serves both axes. Callers ask
// for the raster size when they draw borders and roads, water or markings as lines, and leave it
// out for areas and river centre lines.
void CTerrainMapProcessor::setVectorUniforms(int program, bool withRasterSize, float rasterSizeValue)
{
    m_programs.setUniform2f(program, 19, kBorderFactorX, kBorderFactorY);
    const SDataSource& s = m_currentSource;
    m_programs.setUniform4f(program, 20, s.scale, s.scale, s.offsetX, s.offsetY);
    if (withRasterSize)
        m_programs.setUniform1f(program, 21, rasterSizeValue);
}

// Draws all commands of one surface type in a single indirect call. Null data, a zero count or a
// missing buffer makes it return quietly, so a caller may test two types together and then draw
// both. Program, masks, blending and depth state are the caller's job.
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
    // Vertex attributes come from the buffer that attachVertexBuffer last put on the layouts;
    // nothing here attaches one, so that call has to come before the draw.
    f->glBindVertexArray(m_layouts[size_t(info.layout)]);
    // A negative settings type marks a surface type that has no settings records.
    if (info.settingsType >= 0) {
        const GLuint settings = data->furtherBuffers[size_t(info.settingsType)];
        if (settings != 0)
            f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 10, settings);
    }
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, vertices);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
    // While a buffer is bound to the indirect target, the pointer argument is a byte offset into
    // that buffer, hence the cast of the type's command offset. Commands lie kCommandSize bytes
    // apart.
    f->glMultiDrawArraysIndirect(GLenum(info.primitive),
                                 reinterpret_cast<const void*>(quintptr(data->surfaceCommandOffsets[size_t(type)])),
                                 GLsizei(count), kCommandSize);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
}

// Replaces the vertex array left bound by the last drawType. Like drawType, it relies on the
// caller for the program and the write masks.
void CTerrainMapProcessor::drawFullScreen()
{
    gl()->glBindVertexArray(m_emptyLayout);
    drawFullScreenQuad();
}

// Puts one buffer on every vertex layout. Layout k reads from binding point k with its own stride,
// so the layout number and the binding index must stay equal. The binding is part of the vertex
// array object and stays until the next call.
void CTerrainMapProcessor::attachVertexBuffer(GLuint buffer)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    for (int k = 0; k < VertexLayoutCount; ++k)
        f->glVertexArrayVertexBuffer(m_layouts[size_t(k)], GLuint(k), buffer, 0, kLayoutStride[k]);
}

// Builds the mask in one framebuffer, group by group: roads write blue, fields green and water
// borders red, so each group keeps the coverage of the others. The mask colour is not cleared
// here. Depth, class and height targets are scratch that the field and water groups clear for
// themselves.
void CTerrainMapProcessor::renderMaskPasses(const SWorkFlags& flags, PreparedTileData* data, int level, int layer)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const float raster = rasterSize(kTarget, level);
    const GLenum none = GL_NONE;
    // Slot k receives either attachment k or nothing. Keep it that way: glColorMaski counts draw
    // buffer slots, so only this makes an index such as 3 in the water passes mean attachment 3.
    const auto drawBuffers = [f, this](GLenum a, GLenum b, GLenum c, GLenum d) {
        const GLenum buffers[4] = {a, b, c, d};
        f->glNamedFramebufferDrawBuffers(m_maskFb, 4, buffers);
    };
    // With null data every test is false and the vector draws drop out, while the full-screen
    // water depth pass and the height blit still run when water is flagged.
    const auto has = [data](int type) { return data && data->surfaceCommandCounts[size_t(type)] > 0; };
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_maskFb);
    f->glViewport(0, 0, kTarget, kTarget);

    if (flags.roads) {
        GLDebugGroup group("surface maps: road mask");
        drawBuffers(GL_COLOR_ATTACHMENT0, none, none, none);
        f->glEnable(GL_BLEND);
        // Overlapping roads keep the larger coverage instead of summing: 0.4 and 0.7 give 0.7.
        // GL_MAX ignores the blend factors, so none are set.
        f->glBlendEquation(GL_MAX);
        f->glDisable(GL_MULTISAMPLE);
        f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        f->glDisable(GL_DEPTH_TEST);
        f->glDepthMask(GL_FALSE);
        // Only blue is open, so the road draws can't disturb the coverage in the other channels.
        f->glColorMaski(0, GL_FALSE, GL_FALSE, GL_TRUE, GL_FALSE);
        m_tables.bindRoads(11);
        if (has(LinearRoads) && useProgram(RoadLinearProgram)) {
            setVectorUniforms(RoadLinearProgram, true, raster);
            // Index 1 is the mask variant of the fragment shader; the colour pass selects 0 in the
            // same program. OpenGL drops subroutine choices when a program is bound, so this has
            // to follow useProgram each time.
            m_programs.selectSubroutine(RoadLinearProgram, GL_FRAGMENT_SHADER, 1);
            drawType(LinearRoads, data);
        }
        if (has(ArealRoads) && useProgram(RoadArealProgram)) {
            setVectorUniforms(RoadArealProgram, false, 0.0f);
            m_programs.selectSubroutine(RoadArealProgram, GL_FRAGMENT_SHADER, 1);
            drawType(ArealRoads, data);
        }
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // The equation is global state. The forest draws of renderColourPasses enable blending
        // without setting an equation, so a GL_MAX left here would reach them.
        f->glBlendEquation(GL_FUNC_ADD);
    }

    // Common start for the field and water groups. The depth function and depth mask are left out
    // because areas and borders need different ones.
    const auto maskState = [f] {
        f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
        f->glDisable(GL_MULTISAMPLE);
        f->glDisable(GL_BLEND);
        f->glEnable(GL_DEPTH_TEST);
    };
    if (flags.fields) {
        GLDebugGroup group("surface maps: field mask");
        // A null data pointer clears to zero. The class target holds integers, so the format has
        // to be an integer one too.
        f->glClearTexImage(m_waterClassTarget, 0, GL_RG_INTEGER, GL_UNSIGNED_BYTE, nullptr);
        // Zero is the lowest depth and goes with the GL_GREATER test of the borders: any fragment
        // above 0 passes first. After one at 0.3, a fragment at 0.8 replaces it and a later one at
        // 0.5 is rejected.
        f->glClearTexImage(m_depthStencilTarget, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, nullptr);
        maskState();
        // Fields add their green coverage and keep the road and water channels.
        f->glColorMaski(0, GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
        if (has(Fields) && useProgram(FieldMaskProgram)) {
            f->glDepthFunc(GL_ALWAYS);
            // Field areas leave the cleared depth alone, so the borders afterwards compete only
            // with each other.
            f->glDepthMask(GL_FALSE);
            setVectorUniforms(FieldMaskProgram, false, 0.0f);
            drawBuffers(GL_COLOR_ATTACHMENT0, none, GL_COLOR_ATTACHMENT2, none);
            drawType(Fields, data);
        }
        if (has(FieldBorders) && useProgram(FieldMaskBorderProgram)) {
            f->glDepthFunc(GL_GREATER);
            f->glDepthMask(GL_TRUE);
            setVectorUniforms(FieldMaskBorderProgram, true, raster);
            // Attachment 2, which the areas wrote, is switched off while the borders sample the
            // water-class target. The areas must be drawn first, because the borders read what
            // they left.
            drawBuffers(GL_COLOR_ATTACHMENT0, none, none, none);
            f->glBindTextureUnit(1, m_waterClassTarget);
            drawType(FieldBorders, data);
        }
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glDisable(GL_DEPTH_TEST);
        f->glDisable(GL_BLEND);
        // Both targets are scratch from here on and their contents become undefined. The water
        // group clears what it needs again, and nothing later may rely on the field classes.
        f->glInvalidateTexImage(m_depthStencilTarget, 0);
        f->glInvalidateTexImage(m_waterClassTarget, 0);
    }

    if (flags.water) {
        GLDebugGroup group("surface maps: water mask");
        // The field borders may have written depth, so the water group starts from zero again.
        f->glClearTexImage(m_depthStencilTarget, 0, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, nullptr);
        f->glClearTexImage(m_waterHeightTarget, 0, GL_RG, GL_FLOAT, nullptr);
        const bool areasOrBorders =
            has(StandingWaterAreas) || has(RiverAreas) || has(StandingWaterBorders) || has(RiverAreaBorders);
        if (areasOrBorders)
            f->glClearTexImage(m_waterClassTarget, 0, GL_RG_INTEGER, GL_UNSIGNED_BYTE, nullptr);
        maskState();
        // One program serves both kinds of area, so either kind is enough to enter; drawType skips
        // the one that has no commands.
        if ((has(StandingWaterAreas) || has(RiverAreas)) && useProgram(WaterMaskIndirectProgram)) {
            setVectorUniforms(WaterMaskIndirectProgram, false, 0.0f);
            drawBuffers(GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3);
            f->glDepthFunc(GL_ALWAYS);
            f->glDepthMask(GL_FALSE);
            drawType(StandingWaterAreas, data);
            // River areas take their water height from their centre lines.
            f->glColorMaski(3, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            drawType(RiverAreas, data);
            // The standing water borders write heights to attachment 3 next and need this mask
            // open again.
            f->glColorMaski(3, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
        if ((has(StandingWaterBorders) || has(RiverAreaBorders)) && useProgram(WaterMaskBorderIndirectProgram)) {
            setVectorUniforms(WaterMaskBorderIndirectProgram, true, raster);
            drawBuffers(GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, none, GL_COLOR_ATTACHMENT3);
            f->glDepthFunc(GL_GREATER);
            f->glDepthMask(GL_TRUE);
            // Borders may change only red here, and red and alpha in attachment 1. The remaining
            // channels keep what the areas or earlier groups wrote.
            f->glColorMaski(0, GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
            f->glColorMaski(1, GL_TRUE, GL_FALSE, GL_FALSE, GL_TRUE);
            f->glBindTextureUnit(1, m_waterClassTarget);
            drawType(StandingWaterBorders, data);
            // River borders, like river areas, must not write a height; the centre lines supply it
            // further down.
            f->glColorMaski(3, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            drawType(RiverAreaBorders, data);
            f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        }
        if (useProgram(WaterDepthProgram)) {
            // Seeds the depth from the water coverage; reads the water class and the mask, writes no colour.
            drawBuffers(none, none, none, none);
            // GL_ALWAYS together with depth writes lets the seeded values replace those left by
            // the borders. The linear water below is tested with GL_GREATER against this depth, so
            // the pass has to stay between the two.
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
            // Only the height attachment is written, which fills in the heights withheld from the
            // river areas. Without a depth test, a centre line is not held back by the depth of
            // the water already drawn.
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
            // A blit reads the one selected read buffer, so attachment 3 is chosen for it and
            // attachment 0 put back afterwards. If no draw wrote a height, the cleared zeros are
            // copied, which also removes old heights from the layer.
            f->glNamedFramebufferReadBuffer(m_maskFb, GL_COLOR_ATTACHMENT3);
            f->glNamedFramebufferTextureLayer(m_blitFb[2], GL_COLOR_ATTACHMENT0, m_maps[WaterHeightMap], 0, layer);
            f->glBlitNamedFramebuffer(m_maskFb, m_blitFb[2], 0, 0, kTarget, kTarget, 0, 0,
                                      CTerrainMapArrays::info(WaterHeightMap).size,
                                      CTerrainMapArrays::info(WaterHeightMap).size, GL_COLOR_BUFFER_BIT, GL_LINEAR);
            f->glNamedFramebufferReadBuffer(m_maskFb, GL_COLOR_ATTACHMENT0);
        }
        f->glInvalidateTexImage(m_depthStencilTarget, 0);
        // Only the reduced copy in the tile's layer outlives this point, so the blit has to come
        // first.
        f->glInvalidateTexImage(m_waterHeightTarget, 0);
        if (areasOrBorders)
            f->glInvalidateTexImage(m_waterClassTarget, 0);
    }
    // The area draws switch depth writes off, and later depth clears through a framebuffer obey
    // this mask.
    f->glDepthMask(GL_TRUE);
    const GLenum maskBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    // Goes back to three draw buffers, so later users of this framebuffer don't write to the
    // height attachment.
    f->glNamedFramebufferDrawBuffers(m_maskFb, 3, maskBuffers);
}

// Fills the channels of the material target in layers: regions write blue, fields red and blue,
// forests red and green, roads red. The order matters because later layers work on red that
// earlier ones left. It samples the mask target, so renderMaskPasses has to run before it when the
// mask is being updated.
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
        // The logic operation applies to every open channel, so the fields are drawn twice: once
        // with only red open to combine with the stored value, then with blue open to replace it.
        // The operation itself is not selected here; the one set by glLogicOp applies.
        f->glEnable(GL_COLOR_LOGIC_OP);
        drawType(Fields, data);
        f->glDisable(GL_COLOR_LOGIC_OP);
        f->glColorMask(GL_FALSE, GL_FALSE, GL_TRUE, GL_FALSE);
        drawType(Fields, data);
    }
    if (has(ForestAreas) && level <= kOwnDataLevel && useProgram(ForestMaterialMapProgram)) {
        setVectorUniforms(ForestMaterialMapProgram, false, 0.0f);
        m_programs.setUniform1i(ForestMaterialMapProgram, 11, flags.maskWork ? 1 : 0);
        // The building mask is bound in either case, and this switch tells the program whether to
        // use it.
        m_programs.setUniform1i(ForestMaterialMapProgram, 12, flags.buildingMask ? 1 : 0);
        f->glBindTextureUnit(11, m_buildingMaskTarget);
        f->glColorMask(GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
        f->glEnable(GL_COLOR_LOGIC_OP);
        drawType(ForestAreas, data);
        f->glDisable(GL_COLOR_LOGIC_OP);
        // The second forest draw writes green and leaves the blue of regions and fields as it is.
        f->glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_FALSE);
        drawType(ForestAreas, data);
    }
    if (flags.roads && useProgram(RoadMaterialMapProgram)) {
        m_programs.setUniform4f(RoadMaterialMapProgram, 0, 4.0f, 0.0f, 0.0f, 0.0f);
        // Roads come last and without the logic operation, so where this pass writes, its red
        // replaces the combined value of fields and forests.
        f->glColorMask(GL_TRUE, GL_FALSE, GL_FALSE, GL_FALSE);
        drawFullScreen();
    }
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Paints the tile's foreground into the multisampled targets from bottom to top: forests, fields,
// roads, markings, buildings. It then resolves the colour for splatting. Each step sets the blend
// and depth state it changes, so moving a step means checking what the one before it leaves
// behind.
void CTerrainMapProcessor::renderColourPasses(const STile3D_2& tile, const SWorkFlags& flags, PreparedTileData* data,
                                              int level, bool ancestorData)
{
    GLDebugGroup group("surface maps: colour");
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const auto has = [data](int type) { return data && data->surfaceCommandCounts[size_t(type)] > 0; };
    const float raster = rasterSize(kSplatTarget, level);
    // Has to come before the first use of m_msFb, which the clears below already address.
    ensureMultisampledFramebuffer();
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    // Framebuffer clears obey the colour mask, so a mask left by an earlier pass would keep old
    // channels alive.
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const GLfloat zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const GLfloat flatNormal[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    f->glClearNamedFramebufferfv(m_msFb, GL_COLOR, 0, zero);
    f->glClearNamedFramebufferfv(m_msFb, GL_COLOR, 1, flatNormal);
    f->glClearNamedFramebufferfv(m_msFb, GL_COLOR, 2, zero);
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_msFb);
    // For sRGB attachments, blending then works on linear values and the result is encoded on
    // writing.
    f->glEnable(GL_FRAMEBUFFER_SRGB);
    f->glViewport(0, 0, kSplatTarget, kSplatTarget);
    f->glDisable(GL_DEPTH_TEST);

    const auto setTargetSize = [f, this](int program) {
        const GLuint p = m_programs.program(program);
        const GLint location = f->glGetUniformLocation(p, "renderTargetSize");
        // The location is -1 when a program has no active uniform of this name, and the call is
        // then left out. Setting it through the program name does not depend on which program is
        // bound.
        if (location >= 0)
            f->glProgramUniform2f(p, location, float(kSplatTarget), float(kSplatTarget));
    };
    f->glBindTextureUnit(10, m_maskTarget);
    // The canopy draws need a source tile with a valid forest mask, the tile's own data and a
    // level of at most 14. If one of these is missing, both are skipped and the pass goes on with
    // the fields.
    const CachedTile_2* forestSource = tile.sourceB.get();
    if (m_vegetationInputs && forestSource && forestSource->resources.forestMask.isValid() && !ancestorData
        && level <= 14) {
        f->glBindTextureUnit(13, forestSource->resources.forestMask);
        m_tables.bindRegions(9); // the canopy programs read the region table
        // The number of levels between this tile and the one that owns the forest mask: a tile at
        // level 14 with a mask from level 12 gets 2.
        const int forestParentLod = level - forestSource->level();
        const auto forestUniforms = [&](int program) {
            setVectorUniforms(program, false, 0.0f);
            m_programs.setUniform1i(program, 11, flags.water ? 1 : 0);
            m_programs.setUniform1i(program, "tileLevel", level);
            m_programs.setUniform1i(program, "x0", int(tile.x));
            m_programs.setUniform1i(program, "y0", int(tile.y));
            m_programs.setUniform1i(program, "forestParentLod", forestParentLod);
            // The material target is bound only when it was worked on, so the program has to be
            // told whether unit 24 holds it.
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
            // Four corners of three floats lie one after another in the nested arrays, so a
            // pointer to the first corner serves as the source of all 12 values.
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
        // Blending for premultiplied colours: a source of 0.3 with alpha 0.5 over 0.8 gives 0.3 +
        // 0.8 * 0.5 = 0.7.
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
        // Depth writes must be on before the depth clear below, since that clear obeys the mask.
        f->glDepthMask(GL_TRUE);
        f->glEnable(GL_DEPTH_TEST);
        f->glDisable(GL_BLEND);
        // Starts the roads at depth 0, so under GL_GREATER a lower road drawn later is rejected
        // where a higher one already lies. A depth clear reads only the first of the four values.
        f->glClearNamedFramebufferfv(m_msFb, GL_DEPTH, 0, zero);
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_FUNC_ADD);
        f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        m_tables.bindRegions(9);
        m_tables.bindRoads(11);
        // Bindless textures must be resident before a shader samples them, so this precedes all
        // road draws.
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
            // The mask pass uses this program with variant 1, so the colour variant has to be
            // chosen explicitly.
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
        // Markings and buildings are drawn on top in call order; the road depth must not reject
        // them.
        f->glDisable(GL_DEPTH_TEST);
    }
    if (flags.markings) {
        f->glEnable(GL_BLEND);
        f->glBlendEquation(GL_FUNC_ADD);
        f->glBlendFunci(0, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        f->glBlendFuncSeparatei(1, GL_ONE, GL_ONE, GL_ZERO, GL_SRC_ALPHA);
        // Marking output replaces the values of attachment 1 instead of blending with them, while
        // attachments 0 and 2 blend as premultiplied colours.
        f->glDisablei(GL_BLEND, 1);
        f->glBlendFunci(2, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        m_tables.bindMarkings(11);
        m_tables.makeMarkingHandlesResident();
        f->glBindTextureUnit(11, m_maskTextures[MarkingEdgeMask]);
        f->glBindTextureUnit(5, m_msNormal);
        // The table fixes the drawing order: area borders, areas, then lines. The last entry says
        // whether the program takes the raster size.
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
            // The normals are sampled on unit 5 while they belong to the framebuffer being drawn.
            // The barrier makes the writes of earlier passes visible to this one; it gives no such
            // order between overlapping primitives within one draw.
            f->glTextureBarrier();
            setVectorUniforms(pass.program, pass.raster, raster);
            drawType(pass.type, data);
        }
        f->glColorMaski(2, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glEnablei(GL_BLEND, 1);
        // Sets the factors of all draw buffers alike again, so the building map does not inherit
        // the indexed settings of the markings.
        f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    if (flags.buildingMap && m_content) {
        // Buildings are kept out of attachment 2, which therefore still holds the ground beneath
        // them.
        f->glColorMaski(2, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        m_content->renderBuildingMap(m_context);
    }
    f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    f->glDisable(GL_BLEND);

    // The foreground colour, resolved into the splatting colour input.
    f->glNamedFramebufferReadBuffer(m_msFb, GL_COLOR_ATTACHMENT0);
    f->glNamedFramebufferTexture(m_blitFb[0], GL_COLOR_ATTACHMENT0, m_splatColour, 0);
    // Resolves the samples to one value per pixel. OpenGL requires equal source and target sizes
    // for a multisampled blit, so this step cannot scale as the water height blit does.
    f->glBlitNamedFramebuffer(m_msFb, m_blitFb[0], 0, 0, kSplatTarget, kSplatTarget, 0, 0, kSplatTarget, kSplatTarget,
                              GL_COLOR_BUFFER_BIT, GL_NEAREST);
    const GLenum colour0 = GL_COLOR_ATTACHMENT0;
    // Only the colour samples are given up, and only after the resolve. The normals in attachment
    // 1 stay valid for the normal map blit that follows.
    f->glInvalidateNamedFramebufferData(m_msFb, 1, &colour0);
    if (m_normalMapSwitch && m_content)
        m_content->blitNormalMap(m_context);
}

// Brings a tile's positions and heights into the map layers at its slot: the position grid is
// uploaded directly, the heights are computed into a work target and then copied. Both source
// buffers are released on the way, so the data can supply them only once.
void CTerrainMapProcessor::computeTileHeights(const STile3D_2& tile, PreparedTileData* data)
{
    CachedTile_2* cached = tile.tile().get();
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // A slot is a layer index and must lie below the layer count: with 64 layers, 0 to 63 are
    // accepted. Returning here leaves both source buffers in place.
    if (!m_initialized || !cached || !data || !f || cached->slot < 0 || cached->slot >= m_parameters.layerCount)
        return;
    GLDebugGroup group("surface maps: heights");
    reserveTileLayers(tile);
    const int layer = cached->slot;

    SGLBuffer& grid = data->buffers[PreparedTileData::VertexGridBuffer];
    if (grid.name != 0) {
        // The upload reads 13 by 13 positions of three 4-byte floats, 2028 bytes. A shorter buffer
        // would make it read past the end.
        if (grid.byteSize >= 13u * 13u * 12u) {
            m_maps.invalidateLayer(CoordMap, layer);
            // A row takes 13 * 12 = 156 bytes, a multiple of 4, so this alignment adds no padding
            // between rows.
            f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
            f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, grid.name);
            // The null pointer means offset 0 in the bound unpack buffer. That buffer is unbound
            // right after, as later uploads from memory would otherwise have their pointers taken
            // as offsets.
            f->glTextureSubImage3D(m_maps[CoordMap], 0, 0, 0, layer, 13, 13, 1, GL_RGB, GL_FLOAT, nullptr);
            f->glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        } else {
            qWarning() << "surface maps: a position grid of" << grid.byteSize << "bytes is too short; ignored";
        }
        // Released whether it was uploaded or refused as too short.
        deleteBuffer(grid);
    }

    SGLBuffer& relief = data->buffers[PreparedTileData::HeightGridBuffer];
    if (useProgram(HeightProgram)) {
        f->glBindBufferBase(GL_UNIFORM_BUFFER, 0, m_tileBlock);
        // drawType uses the same binding for vertices, so without a residual it is set to 0 rather
        // than left with a foreign buffer. m_lastTileBlock and m_tileBlock have to describe this
        // tile by now.
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_lastTileBlock.hasResidual ? relief.name : 0);
        f->glBindTextureUnit(4, m_maps[HeightMap]);
        f->glBindTextureUnit(5, m_maps[MaterialMap]);
        // The program samples the height map array, so its result goes to a separate target and
        // reaches the layer only by the copy below.
        f->glBindImageTexture(0, m_heightTarget, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R32F);
        m_programs.selectSubroutine(HeightProgram, GL_COMPUTE_SHADER, 0);
        // The 3 by 3 groups must cover kGridSize texels per side, so the count, the shader's group
        // size and that constant have to change together.
        f->glDispatchCompute(3, 3, 1);
        // Image writes are not ordered with later texture access by themselves; without the
        // barrier the copy could pick up old heights.
        f->glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
        m_maps.copyIntoLayer(m_heightTarget, HeightMap, layer, 0, 0, kGridSize, kGridSize);
        f->glUseProgram(0);
    }
    // Released even when the height program isn't built; the tile's height layer then keeps its
    // previous content.
    deleteBuffer(relief);
    f->glInvalidateTexImage(m_heightTarget, 0);
}
