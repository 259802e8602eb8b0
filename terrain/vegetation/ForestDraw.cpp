// The tree and imposter draws of the forest renderer: triple and point-sprite imposters of the listed forest tiles
// into the G-buffer, the near trees as tessellated trunks and leaves, the imposters into the sun's shadow
// cascades; and the CPU twins of the shader rules they follow.
#include "terrain/vegetation/ForestDraw.h"

#include "terrain/vegetation/CForestRenderer.h"
#include "terrain/vegetation/ForestTables.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLDebugGroup.h"
#include "app/GLUniforms.h"
#include "app/SGLExtensionTable.h"
#include "app/ShaderSource.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <functional>
#include <cmath>

namespace forest
{
// ---------------------------------------------------------------- rules

int imposterViewIndex(int i, int j)
{
    // Rows run over j = -8..8, and row j holds i from -(8 - |j|) to 8 - |j|. Adding 8 - |j|
    // therefore makes the leftmost view of a row column 0: for j = 3, i = -5 gives 0 and i = 5
    // gives 10. Callers must keep |i| + |j| <= 8. Nothing is checked here, and a larger i would
    // land in a neighbouring row.
    const std::array<int, kImposterViewRows> offsets = imposterRowOffsets();
    return offsets[size_t(j + 8)] + i + (8 - std::abs(j));
}

// Projects the direction onto the octahedron |x| + |y| + |z| = 1, scales its x and y to the view
// grid of radius 8, and blends the three grid views around that point. The work is done in the
// positive quadrant and mirrored back at the end. For (1, 0, 1), n is 2 and ox is 0.5, so the
// point is (4, 0) and view (4, 0) gets the full weight.
SImposterViewChoice imposterViewsForDirection(const QVector3D& direction)
{
    // Views cover the upper half only. A direction from below loses its z and lands on the rim of
    // the diamond, on the horizontal view with the same heading.
    const float dx = direction.x(), dy = direction.y(), dz = std::max(direction.z(), 0.0f);
    const float n = std::abs(dx) + std::abs(dy) + dz;
    // n is zero for a zero vector and for a direction straight down. Both fall back to the centre
    // of the grid, the view from straight above.
    const float ox = n > 0.0f ? dx / n : 0.0f, oy = n > 0.0f ? dy / n : 0.0f;
    float ax = std::abs(ox) * 8.0f, ay = std::abs(oy) * 8.0f;
    // Mathematically the sum cannot exceed 8, but rounding can push it slightly over. Scaling both
    // coordinates back keeps the cell inside the diamond.
    if (ax + ay > 8.0f) {
        const float k = 8.0f / (ax + ay);
        ax *= k;
        ay *= k;
    }
    // Cell corner and, below, the position within the cell. Both coordinates are non-negative
    // here, so floor rounds toward the centre.
    int cx = int(std::floor(ax)), cy = int(std::floor(ay));
    // A point exactly on a rim view has no cell outside it, so it is taken as the far corner of
    // the cell before. With ax = 8 and ay = 0, cx becomes 7 and fx becomes 1, which puts all the
    // weight on view (8, 0).
    if (cx + cy >= 8) {
        if (cx > 0)
            --cx;
        else
            --cy;
    }
    const float fx = ax - float(cx), fy = ay - float(cy);
    int p[3][2];
    float w[3];
    // The cell's diagonal splits it into two triangles. In a cell with cx + cy = 7 the far corner
    // would have the coordinate sum 9, for which no view exists, so the lower triangle is used
    // even if rounding puts fx + fy a little over 1.
    if (fx + fy <= 1.0f || cx + cy >= 7) { // on the rim the upper triangle would leave the diamond
        const int q[3][2] = {{cx, cy}, {cx + 1, cy}, {cx, cy + 1}};
        std::copy(&q[0][0], &q[0][0] + 6, &p[0][0]);
        // Barycentric weights in the order of the corners in q. They add up to 1, and the first
        // can turn slightly negative on the rim, which the clamp below removes.
        w[0] = 1.0f - fx - fy;
        w[1] = fx;
        w[2] = fy;
    } else {
        // Here the far corner replaces the near one. For fx = 0.7 and fy = 0.6 the weights are
        // 0.3, 0.4 and 0.3, which reproduce the point: 0.3 + 0.4 = 0.7 and 0.3 + 0.3 = 0.6.
        const int q[3][2] = {{cx + 1, cy + 1}, {cx + 1, cy}, {cx, cy + 1}};
        std::copy(&q[0][0], &q[0][0] + 6, &p[0][0]);
        w[0] = fx + fy - 1.0f;
        w[1] = 1.0f - fy;
        w[2] = 1.0f - fx;
    }
    // Mirrors the corners into the quadrant of the direction. Zero counts as positive, which does
    // no harm: on an axis the corner off that axis has weight 0.
    const int sx = ox < 0.0f ? -1 : 1, sy = oy < 0.0f ? -1 : 1;
    SImposterViewChoice out;
    float sum = 0.0f;
    for (int k = 0; k < 3; ++k) {
        out.views[size_t(k)] = imposterViewIndex(sx * p[k][0], sy * p[k][1]);
        out.weights[size_t(k)] = std::max(w[k], 0.0f);
        sum += out.weights[size_t(k)];
    }
    // Renormalises after the clamp so that the blend neither brightens nor darkens. The lower
    // bound only guards the division.
    for (float& x : out.weights)
        x /= std::max(sum, 1e-6f);
    const auto& W = out.weights;
    // On a tie the earlier view wins, so weights of 0.5, 0.5 and 0 select views[0].
    out.best = W[0] >= W[1] && W[0] >= W[2] ? out.views[0] : (W[1] >= W[2] ? out.views[1] : out.views[2]);
    return out;
}

// Only on the mix level do imposters and near trees share the same tiles. There a tree belongs to
// the imposters from kNearTreeLod upwards, while other levels draw every imposter. Plain colour
// mode lifts the limit, so imposters then also appear where nearTreeDrawn holds.
bool imposterDrawn(int level, float lod, bool plainColor)
{
    return level != CForestRenderer::kImposterMixLevel || plainColor || lod >= kNearTreeLod;
}

bool nearTreeDrawn(float lod)
{
    // Strictly less, as the exact complement of the >= in imposterDrawn: a tree at exactly
    // kNearTreeLod is an imposter, and without plain colour none is drawn twice or dropped. Change
    // both comparisons together.
    return lod < kNearTreeLod;
}

bool shadowDrawn(bool bestLod, int level, float lodLevel)
{
    // Off the mix level both variants accept the tree, so the caller's choice of tiles has to keep
    // them apart.
    if (level != CForestRenderer::kImposterMixLevel)
        return true;
    // On the mix level the two variants split the trees at kShadowSwitchLevel. Exactly one of them
    // accepts a given lodLevel, with the switch value itself going to the best variant, so no tree
    // casts its shadow twice.
    return bestLod ? lodLevel >= kShadowSwitchLevel : lodLevel < kShadowSwitchLevel;
}

ETreeSeason treeSeason(bool winterMode, bool autumnMode, float snowFactor, std::uint32_t randomIndex, bool hasAutumn,
                       bool hasWinter)
{
    // Winter mode takes precedence over autumn mode and never falls through to it: without snow,
    // or without a winter look, the tree stays in its summer look.
    if (winterMode)
        return snowFactor > 0.0f && hasWinter ? SeasonWinter : SeasonSummer;
    // In autumn one index in 31 (0, 31, 62 and so on) shows the winter look, if the species has
    // one. A species without an autumn look stays in summer, even when it has a winter look.
    if (autumnMode && hasAutumn)
        return randomIndex % 31u == 0u && hasWinter ? SeasonWinter : SeasonAutumn;
    return SeasonSummer;
}

// ---------------------------------------------------------------- programs

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

const QString kDrawParameters = QStringLiteral(":/drawParameters.glsl");
const QString kBindless = QStringLiteral(":/gl/bindless.glsl");
const QString kBindlessFragment = QStringLiteral(":/bindlessFragment.glsl");
const QString kDeferredHeader = QStringLiteral(":/deferred_header.glsl");
const QString kMaterialHeader = QStringLiteral(":/materialHeader.glsl");
// The shared text of every stage that places trees: the blocks, the hashes and the rules.
const QStringList kPlacement = {kDeferredHeader,
                                QStringLiteral(":/frameTileBlock.glsl"),
                                QStringLiteral(":/plantHeader.glsl"),
                                QStringLiteral(":/plantResources.glsl"),
                                QStringLiteral(":/forestHash.glsl"),
                                QStringLiteral(":/treeImposterFunc.glsl")};
} // namespace

const char* CForestRenderer::drawProgramName(EDrawProgram program)
{
    // Indexed by EDrawProgram, so the order must follow the enum. The same strings name the
    // programs in the builder and in the message about a missing program.
    static const char* const kNames[DrawProgramCount] = {"treeImposterTriple", "treeImposterPointSprite",
                                                         "treeImposterShadowBest", "treeImposterShadow",
                                                         "treeLeaves", "treeTrunks"};
    return program >= 0 && program < DrawProgramCount ? kNames[program] : "unknown";
}

int CForestRenderer::drawProgramSamplers(EDrawProgram program, int stage) const
{
    // Out-of-range programs or stages report 0 samplers instead of reaching the slot table.
    if (program < 0 || program >= DrawProgramCount || stage < 0 || stage >= 6)
        return 0;
    return m_programSlots.samplerCount(slotOf(program), stage);
}

// Describes the six draw programs as build requests, each tied to its slot. Variants of a pair
// share their sources and differ by defines, so an edit to one shader file changes both. The
// constants are attached to all requests at the end.
std::vector<CForestRenderer::SGroupProgram> CForestRenderer::drawGroupPrograms()
{
    using B = CShaderProgramBuilder;
    std::vector<SGroupProgram> out;
    auto keep = [&](EDrawProgram p, B& b) {
        out.push_back({slotOf(p),
                       {b, {}, {},
                        QStringLiteral("forest renderer: program %1 is missing; its draw is skipped")
                            .arg(QLatin1String(drawProgramName(p)))}});
    };
    const QStringList vertexHeaders = QStringList{kDrawParameters, kBindless} + kPlacement;
    const QStringList fragmentHeaders = QStringList{kBindlessFragment, kBindless} + kPlacement;
    // The G-buffer functions are added as separate stage sources with their own headers. The
    // shadow programs leave them out.
    auto gBufferLibrary = [&](B& b) {
        b.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"), {kDeferredHeader});
        b.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
    };
    for (EDrawProgram p : {ProgramImposterTriple, ProgramImposterPointSprite}) {
        B b(QLatin1String(drawProgramName(p)));
        if (p == ProgramImposterPointSprite)
            b.define("POINT_SPRITE");
        b.addStage(B::Vertex, QStringLiteral(":/treeImposterTriple.vsh"), vertexHeaders);
        b.addStage(B::Fragment, QStringLiteral(":/treeImposterTriple.fsh"), fragmentHeaders);
        gBufferLibrary(b);
        keep(p, b);
    }
    for (EDrawProgram p : {ProgramImposterShadowBest, ProgramImposterShadow}) {
        B b(QLatin1String(drawProgramName(p)));
        if (p == ProgramImposterShadowBest)
            b.define("BEST_LOD");
        b.addStage(B::Vertex, QStringLiteral(":/treeImposterShadow.vsh"), vertexHeaders);
        b.addStage(B::Geometry, QStringLiteral(":/treeImposterShadow.gsh"), QStringList{kBindless} + kPlacement);
        b.addStage(B::Fragment, QStringLiteral(":/treeImposterShadow.fsh"), fragmentHeaders);
        keep(p, b);
    }
    for (EDrawProgram p : {ProgramTreeLeaves, ProgramTreeTrunks}) {
        // Leaves and trunks share every stage up to tessellation evaluation. TREE_TRUNK and the
        // fragment text below make the difference.
        const bool trunk = p == ProgramTreeTrunks;
        const QString nearTrees = QStringLiteral(":/treeMultiple.glsl");
        B b(QLatin1String(drawProgramName(p)));
        if (trunk)
            b.define("TREE_TRUNK");
        b.define("PARTICLE_WIND");
        b.addStage(B::Vertex, QStringLiteral(":/treeMultiple.vsh"), {kDrawParameters});
        b.addStage(B::TessControl, QStringLiteral(":/treeMultiple.tcsh"),
                   QStringList{kBindless} + kPlacement
                       + QStringList{QStringLiteral(":/plantFunc.glsl"), nearTrees});
        b.addStage(B::TessControl, QStringLiteral(":/particleWind.glsl"), {kDeferredHeader});
        b.addStage(B::TessControl, QStringLiteral(":/particleFieldBounds.glsl"));
        b.addStage(B::TessEvaluation, QStringLiteral(":/treeMultiple.tesh"),
                   {kBindless, kDeferredHeader, QStringLiteral(":/plantHeader.glsl"), nearTrees});
        // The material library as one object of the fragment stage (it holds the bindless functions); the main
        // object sees declarations.
        b.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"),
                   {kBindlessFragment, kBindless, kDeferredHeader, kMaterialHeader,
                    QStringLiteral(":/proceduralTexturing.glsl"), QStringLiteral(":/materialFunc.glsl")});
        b.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
        // The trunk text is the base of both programs, and leaves append the branch text to it.
        // The newline keeps the #line directive on a line of its own, and the directive restarts
        // the numbering, so compiler messages for the second part count from its own beginning.
        QByteArray text = readFileBytes(QStringLiteral(":/treeTrunk.fsh"));
        if (!trunk)
            text += "\n#line 1\n" + readFileBytes(QStringLiteral(":/treeBranch.fsh"));
        b.addStageSource(B::Fragment, text,
                         {kBindlessFragment, kDeferredHeader, kMaterialHeader, QStringLiteral(":/plantHeader.glsl"),
                          QStringLiteral(":/plantResources.glsl"), nearTrees});
        keep(p, b);
    }

    // The constants of the passes.
    const std::array<int, kImposterViewRows> offsets = imposterRowOffsets();
    const int imposterTextureSize = m_imposterTextureSize;
    // Captures by value because the lambda is stored in the returned requests and outlives these
    // locals. The imposter texture size is therefore the one at the time of this call, and a later
    // change needs new requests.
    const auto constants = [offsets, imposterTextureSize](GLuint p) {
        setUniformInt(p, "vertexHandleLayerSize", kVertexHandleLayerSize);
        setUniformInt(p, "numTexVertical", kNumTexVertical);
        setUniformInt(p, "numTexHorizontal", kNumTexHorizontal);
        setUniformInt(p, "MAX_PLANTS_PER_PATCH", kMaxPlantsPerPatch);
        setUniformInt(p, "orderedNoiseSize", kOrderedNoiseSize);
        setUniformInt(p, "FOREST_BASE_LEVEL", kForestBaseLevel);
        setUniformInt(p, "UNIQUE_PATCHES", kUniquePatches);
        setUniformInt(p, "FOREST_MIN_LEVEL", kForestMinLevel);
        setUniformInt(p, "IMPOSTER_MIX_LEVEL", kImposterMixLevel);
        setUniformInt(p, "MAX_VECTOR_DATA_LEVEL", kMaxVectorDataLevel);
        setUniformInt(p, "MIN_SHADOW_LEVEL", kMinShadowLevel);
        setUniformInt(p, "IMPOSTER_TEXTURE_SIZE", imposterTextureSize);
        setUniformFloat(p, "selfShadowSigma", 1.0f);
        setUniformFloat(p, "ambientSigma", 0.5f);
        // The row offsets are the same table that imposterViewIndex reads, so the shader and the
        // CPU rule number the views alike. The location is -1 when a program does not use the
        // array.
        const GLint location = gl()->glGetUniformLocation(p, "yOffset");
        if (location >= 0)
            gl()->glProgramUniform1iv(p, location, kImposterViewRows, offsets.data());
    };
    for (SGroupProgram& program : out)
        program.request.setup = constants;
    return out;
}

// ---------------------------------------------------------------- lists

void CForestRenderer::setTileListCount(int list, int count)
{
    // The lists keep their last slot free (511 of 512 entries).
    if (list >= 0 && list < ForestTileListCount)
        m_tileListCounts[size_t(list)] = std::clamp(count, 0, kTileListEntries - 1);
}

void CForestRenderer::setNearTreeDrawBound(int bound)
{
    // This is an upper limit, not the number of trees: renderTrees takes the real count from the
    // GPU counter. At 0 renderTrees draws nothing.
    m_nearTreeDrawBound = std::clamp(bound, 0, kMaxTreeCount);
}

void CForestRenderer::setSeasonModes(bool winterMode, bool autumnMode, bool plainColor)
{
    // These are only stored here and reach the programs as uniforms at the next draw. The plain
    // colour flag is sent by renderImposters alone, while renderTrees sends just the two season
    // flags.
    m_winterMode = winterMode;
    m_autumnMode = autumnMode;
    m_plainColor = plainColor;
}

// ---------------------------------------------------------------- draws

void CForestRenderer::bindWindEmitters(GLuint program)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const SWindEmitters& w = m_windEmitters;
    // Wind fields count as present only when every buffer and texture is there. The byte size must
    // be positive because glBindBufferRange rejects an empty range.
    const bool on = w.emitterCount > 0 && w.fieldTiles && w.fieldIndices && w.fields && w.fieldsBytes > 0;
    // The numbers 21 to 23 are uniform locations and must match the layout qualifiers in the
    // shaders.
    f->glProgramUniform1ui(program, 21, GLuint(std::max(w.maxEmittersPerTile, 0)));
    f->glProgramUniform2i(program, 22, w.tileSizeOffset[0], w.tileSizeOffset[1]);
    // Written even when wind is off. A program keeps its uniform values between draws, so skipping
    // this would leave the emitter count of an earlier frame in place without its buffers being
    // bound.
    f->glProgramUniform1ui(program, 23, on ? GLuint(w.emitterCount) : 0u);
    if (!on)
        return;
    f->glBindTextureUnit(kWindTilesUnit, w.fieldTiles);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kWindIndicesBinding, w.fieldIndices);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kWindFieldsBinding, w.fields, w.fieldsOffset, w.fieldsBytes);
}

// The tables every tree draw reads: the imposter views, the forest types, tree resources and imposter materials,
// the planting patches; with geometry the trunk and leaf records and the near trees.
void CForestRenderer::bindDrawTables(bool geometry)
{
    // Buffer bindings belong to the context and not to a program, so one call before the draws
    // serves every program of a pass. Callers must run it before their first draw.
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glBindBufferBase(GL_UNIFORM_BUFFER, kImposterViewBinding, m_imposterViews);
    // An empty range is a GL error, hence the test. The range also limits the shader's view of the
    // block to the entries in use.
    if (m_forestTypes.count > 0)
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kForestTypesBinding, m_forestTypes.name(), 0,
                             GLsizeiptr(m_forestTypes.count) * GLsizeiptr(sizeof(ForestBlock)));
    // The uniform blocks are declared with their full tables: bound whole (entries past the count are never read).
    f->glBindBufferBase(GL_UNIFORM_BUFFER, kTreeResourcesBinding, m_treeResources.name());
    f->glBindBufferBase(GL_UNIFORM_BUFFER, kImposterMaterialsBinding, m_imposterMaterials.name());
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPatchBinding, m_patches[0]);
    if (geometry) {
        bindTrunkGeometry();
        bindLeafGeometry();
        // Binding 18 is a literal that the shaders have to repeat, like binding 19 for the tile
        // list in drawTileList.
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 18, m_nearTrees.buffer);
    }
    // The imposter arrays, bounding boxes and materials of the tree resources; the substitute's slots also hold the
    // tiles' instance images.
    makeTreeHandlesResident();
    if (bindless::substituteActive())
        bindless::bindSlots();
}

// One indirect draw of points per listed tile of a tile list with a draw program, after `setUniforms` has set that
// program's per-pass values; nothing when the list is empty or the program did not link.
void CForestRenderer::drawTileList(EDrawProgram p, int list, int count,
                                   const std::function<void(GLuint)>& setUniforms)
{
    if (count <= 0)
        return;
    // A program that is missing yields 0. The caller's other draws still go ahead, so one failed
    // program costs only its own trees.
    const GLuint program = drawProgram(p);
    if (!program)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // The list has one buffer per frame slot, and this binds the current one, limited to the first
    // count entries.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 19, m_tileLists[size_t(list)].buffers[m_frameSlot], 0,
                         GLsizeiptr(count) * GLsizeiptr(sizeof(TreeTileIndex)));
    f->glUseProgram(program);
    // May be empty: renderShadows passes no function, as its programs get no per-pass values.
    if (setUniforms)
        setUniforms(program);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_tileCommands[size_t(list)].buffer);
    // The null pointer is offset 0 in the bound command buffer. Commands are read at a stride of
    // one IndirectDrawArrays, one for each listed tile.
    f->glMultiDrawArraysIndirect(GL_POINTS, nullptr, count, GLsizei(sizeof(IndirectDrawArrays)));
}

void CForestRenderer::renderImposters(int viewportWidth, int viewportHeight)
{
    const int triple = m_tileListCounts[TripleList];
    const int sprites = m_tileListCounts[PointSpriteList];
    // One non-empty list is enough to go on, since drawTileList skips the other by itself.
    if (!m_initialized || (triple <= 0 && sprites <= 0))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLDebugGroup group("forest: imposters");
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    bindDrawTables(false);
    // No vertex attributes are used: the vertex shaders fetch what they need from the bound
    // tables. A vertex array object is bound all the same.
    f->glBindVertexArray(m_emptyVertexArray);
    // Lets the vertex shader set the point size. In the compatibility profile GL_POINT_SPRITE is
    // needed as well for gl_PointCoord to vary across the point.
    f->glEnable(GL_PROGRAM_POINT_SIZE);
    f->glEnable(GL_POINT_SPRITE);
    auto draw = [&](EDrawProgram p, int list, int count) {
        drawTileList(p, list, count, [&](GLuint program) {
            setUniformInt(program, "winterMode", m_winterMode ? 1 : 0);
            setUniformInt(program, "autumnMode", m_autumnMode ? 1 : 0);
            setUniformInt(program, "usePlainColor", m_plainColor ? 1 : 0);
            // At least 1 in both directions, so that a minimised window cannot give the shaders a
            // zero resolution.
            setUniformVec2(program, "resolution", float(std::max(viewportWidth, 1)),
                           float(std::max(viewportHeight, 1)));
        });
    };
    // Triples are drawn without multisampling. The sprites that follow turn alpha into sample
    // coverage, which takes effect only while GL_MULTISAMPLE is enabled, so both switches are set
    // together.
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    draw(ProgramImposterTriple, TripleList, triple);
    f->glEnable(GL_MULTISAMPLE);
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    draw(ProgramImposterPointSprite, PointSpriteList, sprites);
    // Undoes the state of this pass. GL_MULTISAMPLE stays enabled, which is the GL default.
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_PROGRAM_POINT_SIZE);
    f->glDisable(GL_POINT_SPRITE);
    f->glBindVertexArray(0);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glUseProgram(0);
}

void CForestRenderer::renderTrees(int viewportWidth, int viewportHeight, float timeStampPreviousFrameMs,
                                  const QVector2D& windVector, float windSpeed)
{
    SGLExtensionTable* ext = currentGLExtensions();
    // The draw count lives in a GPU buffer, which needs the indirect count extension. There is no
    // fallback: without the entry point no near tree is drawn.
    if (!m_initialized || m_nearTreeDrawBound <= 0 || !ext || !ext->glMultiDrawArraysIndirectCountARB)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLDebugGroup group("forest: near trees");
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    bindDrawTables(true);
    f->glBindVertexArray(m_emptyVertexArray);
    // Each patch is a single vertex that carries no shape of its own. The tessellation stages
    // build the leaf or trunk from the tables bound above.
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    // The counter buffer supplies the number of draws for both calls below, so the leaf and trunk
    // command buffers must hold the same number of commands.
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, m_nearTreeCounter.buffer);
    auto draw = [&](EDrawProgram p, GLuint commands) {
        const GLuint program = drawProgram(p);
        if (!program)
            return;
        f->glUseProgram(program);
        setUniformInt(program, "winterMode", m_winterMode ? 1 : 0);
        setUniformInt(program, "autumnMode", m_autumnMode ? 1 : 0);
        setUniformVec2(program, "resolution", float(std::max(viewportWidth, 1)), float(std::max(viewportHeight, 1)));
        setUniformFloat(program, "timeStampPreviousFrameMs", timeStampPreviousFrameMs);
        setUniformVec2(program, "windVector", windVector.x(), windVector.y());
        setUniformFloat(program, "windSpeed", windSpeed);
        bindWindEmitters(program);
        f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands);
        // Draws the smaller of the counter and the bound: with a counter of 300 and a bound of
        // 200, the first 200 commands run. The 0 is the offset of the count in the parameter
        // buffer.
        ext->glMultiDrawArraysIndirectCountARB(GL_PATCHES, nullptr, 0, m_nearTreeDrawBound,
                                               GLsizei(sizeof(IndirectDrawArrays)));
    };
    // Leaves are visible from both sides, so culling is off for them and comes back on only for
    // the trunks.
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    draw(ProgramTreeLeaves, m_leafCommands.buffer);
    f->glEnable(GL_CULL_FACE);
    f->glFrontFace(GL_CCW);
    f->glCullFace(GL_BACK);
    // Only multisampling returns for the trunks; alpha to coverage stays off from the leaf draw.
    f->glEnable(GL_MULTISAMPLE);
    draw(ProgramTreeTrunks, m_trunkCommands.buffer);
    f->glDisable(GL_CULL_FACE);
    // A parameter buffer left bound would cap later plain indirect draws (Mesa).
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

void CForestRenderer::renderShadows()
{
    // The triple list also feeds renderImposters, so the same tiles appear in the G-buffer and
    // cast shadows. Framebuffer and viewport are the caller's, as this pass sets neither.
    const int triple = m_tileListCounts[TripleList];
    const int shadows = m_tileListCounts[ShadowList];
    if (!m_initialized || (triple <= 0 && shadows <= 0))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLDebugGroup group("forest: imposter shadows");
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    bindDrawTables(false);
    f->glBindVertexArray(m_emptyVertexArray);
    f->glEnable(GL_MULTISAMPLE);
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    // The best variant takes the near tiles of the triple list, and the plain variant takes the
    // shadow list. Where a mix-level tile is in both lists, the rule of shadowDrawn divides its
    // trees between them.
    drawTileList(ProgramImposterShadowBest, TripleList, triple, {});
    drawTileList(ProgramImposterShadow, ShadowList, shadows, {});
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}
} // namespace forest
