/*
 * Assembles the shader programs for terrain, moon, stars and precipitation and issues their draws.
 * Each program has one builder function listing its stages, shared by two ways in: the build
 * functions return the program directly, while the prepare functions hand the same builder to
 * prepareProgram with a callback that moves the result into the caller's target. The draw
 * functions work on the current context, return early when the program or the records they check
 * are missing, and set GL state directly, so what one leaves behind is what the next begins with.
 */
#include "scene3d/SceneDraws.h"

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLRecordDraws.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/FrameRecords.h"

#include <QFile>
#include <QOpenGLFunctions_4_5_Compatibility>

namespace scenedraw
{
namespace
{
const QString kHeader = QStringLiteral(":/deferred_header.glsl");
const QString kWaterTable = QStringLiteral(":/waterTable.glsl");
const QString kTerrainHeader = QStringLiteral(":/terrain_header.glsl");

QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

GLint location(GLuint program, const char* name)
{
    return gl()->glGetUniformLocation(program, name);
}
} // namespace

namespace
{
CShaderProgramBuilder terrainBuilder(ETerrainProgram which, const QByteArray& fragmentDefines,
                                     const QList<QByteArray>& defines)
{
    using B = CShaderProgramBuilder;
    // Indexed by the enum value, so the order has to match the enumerators of ETerrainProgram.
    static const char* const names[] = {"terrain", "terrain depth", "terrain shadow"};
    B builder(QString::fromLatin1(names[which]));
    if (which == TerrainShadowProgram)
        builder.define("SHADOW_PASS");
    for (const QByteArray& name : defines)
        builder.define(name);
    const QStringList headers = {kHeader, kWaterTable, kTerrainHeader};
    builder.addStage(B::Vertex, QStringLiteral(":/terrain.vsh"))
        .addStage(B::TessControl, QStringLiteral(":/terrain.tcs"), headers)
        .addStage(B::TessEvaluation, QStringLiteral(":/terrain.tes"), headers);
    switch (which) {
    case TerrainProgram: {
        QFile file(QStringLiteral(":/terrain.fsh"));
        if (!file.open(QIODevice::ReadOnly)) {
            builder.addStage(B::Fragment, QStringLiteral(":/terrain.fsh")); // reported as missing by the build
        } else {
            // The extra defines are text placed in front of the fragment source, which is why the
            // file is read here instead of being named to the builder. They reach this one stage
            // only; the depth and shadow programs ignore them.
            builder.addStageSource(B::Fragment, fragmentDefines + file.readAll(), headers);
        }
        builder.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"))
            .addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"), {kHeader});
        break;
    }
    case TerrainDepthProgram:
        builder.addStage(B::Fragment, QStringLiteral(":/terrainDepth.fsh"), {kHeader});
        break;
    case TerrainShadowProgram:
        builder.addStage(B::Geometry, QStringLiteral(":/terrain_shadow.gsh"), {kHeader})
            .addStage(B::Fragment, QStringLiteral(":/shadow.fsh"));
        break;
    }
    return builder;
}

// The G-buffer program's fixed uniforms, on whichever context linked it.
CProgramPreparation::Setup terrainSetup(ETerrainProgram which, float colorBorderOverSize)
{
    // An empty function means there is nothing to set; buildTerrainProgram tests for that before
    // calling it.
    if (which != TerrainProgram)
        return {};
    // The float is captured by value because the setup can run after this function has returned.
    // glProgramUniform sets values without binding the program, so the current program stays as it
    // was.
    return [colorBorderOverSize](GLuint program) {
        gl()->glProgramUniform1f(program, location(program, "COLOR_BORDER_OVER_SIZE"), colorBorderOverSize);
        gl()->glProgramUniform1f(program, location(program, "RASTER_BORDER_OVER_SIZE"), 1.0f / 256.0f);
        gl()->glProgramUniform1i(program, location(program, "LIGHTMAP_MIX_LEVEL"), 14);
    };
}

CShaderProgramBuilder moonBuilder()
{
    using B = CShaderProgramBuilder;
    B builder(QStringLiteral("moon"));
    builder.addStage(B::Vertex, QStringLiteral(":/moonImposter.vsh"))
        .addStage(B::Geometry, QStringLiteral(":/moonImposter.gsh"), {kHeader})
        .addStage(B::Fragment, QStringLiteral(":/moonImposter.fsh"), {kHeader});
    return builder;
}

CShaderProgramBuilder starBuilder()
{
    using B = CShaderProgramBuilder;
    B builder(QStringLiteral("stars"));
    builder.addStage(B::Vertex, QStringLiteral(":/starImposter.vsh"), {kHeader})
        .addStage(B::Fragment, QStringLiteral(":/starImposter.fsh"), {kHeader});
    return builder;
}

CShaderProgramBuilder precipitationBuilder(const QList<QByteArray>& defines)
{
    using B = CShaderProgramBuilder;
    B builder(QStringLiteral("precipitation"));
    for (const QByteArray& name : defines)
        builder.define(name);
    builder.useBindless().define("BINDLESS_NO_2D_ARRAY");
    builder.addStage(B::Vertex, QStringLiteral(":/precipitation.vsh"), {kHeader})
        .addStage(B::Geometry, QStringLiteral(":/precipitation.gsh"), {kHeader})
        .addStage(B::Fragment, QStringLiteral(":/precipitation.fsh"), AtmosphereGLModel::shaderHeaders());
    return builder;
}

// The callback keeps the bare pointer, so the target must still exist when the program is
// delivered. Whatever it held before is replaced by the move.
CProgramPreparation::Deliver into(GLProgram* target)
{
    return [target](GLProgram program) { *target = std::move(program); };
}
} // namespace

GLProgram buildTerrainProgram(ETerrainProgram which, const QByteArray& fragmentDefines,
                              const QList<QByteArray>& defines, float colorBorderOverSize)
{
    GLProgram program = terrainBuilder(which, fragmentDefines, defines).build();
    // Uniforms can only be set on a linked program, so a failed build skips the setup and is
    // returned invalid for the caller to check.
    if (program.isValid())
        if (const CProgramPreparation::Setup setup = terrainSetup(which, colorBorderOverSize))
            setup(program);
    return program;
}

GLProgram buildMoonProgram()
{
    return moonBuilder().build();
}

GLProgram buildStarProgram()
{
    return starBuilder().build();
}

GLProgram buildPrecipitationProgram(const QList<QByteArray>& defines)
{
    return precipitationBuilder(defines).build();
}

// Takes the same stages and uniforms as buildTerrainProgram, so a change to the builder or the
// setup reaches both. The target has to outlive the preparation.
void prepareTerrainProgram(GLProgram* target, ETerrainProgram which, const QByteArray& fragmentDefines,
                           const QList<QByteArray>& defines, float colorBorderOverSize)
{
    prepareProgram(terrainBuilder(which, fragmentDefines, defines), into(target),
                   terrainSetup(which, colorBorderOverSize));
}

void prepareMoonProgram(GLProgram* target)
{
    prepareProgram(moonBuilder(), into(target));
}

void prepareStarProgram(GLProgram* target)
{
    prepareProgram(starBuilder(), into(target));
}

void preparePrecipitationProgram(GLProgram* target)
{
    prepareProgram(precipitationBuilder({}), into(target));
}

// Covers stencil, culling, multisampling and the depth test switch. The depth function, the depth
// mask and blending are not touched, so a caller sets those itself, as drawTerrain does for depth.
void setDefaultDrawState()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glDisable(GL_STENCIL_TEST);
    f->glEnable(GL_DEPTH_TEST);
    f->glEnable(GL_CULL_FACE);
    f->glCullFace(GL_BACK);
    f->glFrontFace(GL_CCW);
    f->glEnable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}

void drawTerrain(const STerrainDraw& d)
{
    if (d.visibleTiles <= 0 || !d.program)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    setDefaultDrawState();
    f->glUseProgram(d.program);
    // Fills texture units 0 to 10. Without the check, a null array would make GL unbind those
    // units instead of keeping them.
    if (d.maps)
        f->glBindTextures(0, 11, d.maps);
    // Each entry takes 16 bytes, so 100 entries bind 1600. The count is checked first because GL
    // rejects a range of size zero.
    if (d.perTileEntries > 0 && d.perTileBuffer)
        f->glBindBufferRange(GL_UNIFORM_BUFFER, 12, d.perTileBuffer, 0, 16 * d.perTileEntries);
    f->glDepthMask(GL_TRUE);
    // Larger depth values win, so the depth buffer must have been cleared to a small value for the
    // terrain to appear.
    f->glDepthFunc(GL_GREATER);
    if (d.bindResourceTables) {
        bindModelBuffer();
        bindMaterialBuffer();
    }
    // Each patch is a single vertex; the tessellation stages make the surface from it.
    f->glPatchParameteri(GL_PATCH_VERTICES, 1);
    drawRecordPatches(f, 3, d.visibleTiles, kTerrainTileRecordBytes, 8, kTerrainTilesPerDraw);
    // Draws the same tiles a second time as lines over the filled surface, with the bindings made
    // above still in place.
    if (d.wireframe && d.depthProgram) {
        f->glUseProgram(d.depthProgram);
        // Closes every colour buffer and then reopens buffer 0. The order matters, since
        // glColorMask sets all buffers and would undo the indexed call.
        f->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        f->glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        // The positive offset raises the depth of the lines, which under GL_GEQUAL puts them in
        // front of the surface they lie on.
        f->glPolygonOffset(1.0f, 1.0f);
        f->glEnable(GL_POLYGON_OFFSET_LINE);
        f->glDepthFunc(GL_GEQUAL);
        f->glDepthMask(GL_FALSE);
        drawRecordPatches(f, 3, d.visibleTiles, kTerrainTileRecordBytes, 8, kTerrainTilesPerDraw);
        f->glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        f->glDisable(GL_POLYGON_OFFSET_LINE);
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glDepthMask(GL_TRUE);
    }
}

// Returns the factor handed to the shader, or 0 when nothing was drawn.
float drawStars(const SStarDraw& d)
{
    if (d.starCount <= 0 || !d.program || !d.starBuffer)
        return 0.0f;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    // Stars are tested against the scene's depth but write none, so they cannot hide what is drawn
    // later.
    f->glDepthMask(GL_FALSE);
    f->glDisable(GL_BLEND);
    f->glDisable(GL_CULL_FACE);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 11, d.starBuffer, 0, 16 * d.starCount);
    f->glUseProgram(d.program);
    const float fovFactor = framerecords::starScale(d.renderSize, d.fovxDeg, d.fovyDeg).fovFactor;
    f->glUniform1f(location(d.program, "fovFactor"), fovFactor);
    f->glUniform1f(location(d.program, "defaultStarSize"), 4.0f);
    f->glEnable(GL_POINT_SPRITE);
    // Lets the vertex shader choose the point size; otherwise the fixed glPointSize value would
    // apply.
    f->glEnable(GL_PROGRAM_POINT_SIZE);
    f->glDrawArrays(GL_POINTS, 0, d.starCount);
    // Writing is switched on again because a disabled depth mask would also block later depth
    // clears.
    f->glDepthMask(GL_TRUE);
    return fovFactor;
}

void drawPrecipitation(const SPrecipitationDraw& d)
{
    if (d.rainPointCount <= 0 || !d.program || !d.dropBuffer || d.dropCount <= 0)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glDisable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_STENCIL_TEST);
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthFunc(GL_GREATER);
    // Drops are hidden by nearer geometry but leave no depth, so blended drops do not cut each
    // other out.
    f->glDepthMask(GL_FALSE);
    f->glEnable(GL_BLEND);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    f->glDisable(GL_CULL_FACE);
    f->glUseProgram(d.program);
    f->glUniform1i(location(d.program, "rainPointNum"), d.rainPointCount);
    f->glUniform1f(location(d.program, "windTexHeight"), 20000.0f);
    f->glUniform3f(location(d.program, "velocity"), d.velocity.x(), d.velocity.y(), d.velocity.z());
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 11, d.rainPoints, 0, 80 * d.rainPointCount);
    // The cast makes the multiplication pointer-sized, so a large drop count does not overflow an
    // int; 0x20000 drops at 16 bytes come to 2 MiB.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 10, d.dropBuffer, 0, GLsizeiptr(16) * d.dropCount);
    f->glBindTextureUnit(11, d.windTexture);
    f->glDrawArrays(GL_POINTS, 0, d.dropCount);
    f->glDisable(GL_BLEND);
    f->glDepthMask(GL_TRUE);
}

// Sets only the program and its texture, so the depth, blend and cull state is whatever the
// previous draw left.
void drawMoon(GLuint program, GLuint moonTexture)
{
    if (!program)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glUseProgram(program);
    f->glBindTextureUnit(6, moonTexture);
    f->glDrawArrays(GL_POINTS, 0, 1);
}
} // namespace scenedraw
