#pragma once

// What the surface-map processor keeps of the tile in progress between its steps (CTerrainMapProcessorTiles.cpp).
#include "terrain/maps/CTerrainMapProcessor.h"

#include <QOpenGLFunctions_4_5_Compatibility>

namespace surfacemap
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
} // namespace surfacemap

// The tile in progress: its cache entry and prepared data (which tile it is), the data its passes draw from, what
// its first step found (work flags, data source) and the steps' results that later steps use.
struct CTerrainMapProcessor::STileWork
{
    const CachedTile_2* cached = nullptr;
    const PreparedTileData* data = nullptr;
    PreparedTileData* passData = nullptr; // the tile's own surface data or its level-18 ancestor's
    bool ancestorData = false;
    ETileStep next = StepArrays;
    int arrayLayers = 0; // the depth the map arrays grow to for the tile (StepArrays)
    surfacemap::SWorkFlags flags;
    surfacemap::SDataSource source;
    int splatRow = 0; // the first row of the splatting's next band
    int splatProgram = -1; // the splatting program its first band chose (EProgram), -1 before
    bool splatted = false;
    SSplattingOutputs outputs;
    surfacemap::SPassState state;
    bool stateTaken = false;
};
