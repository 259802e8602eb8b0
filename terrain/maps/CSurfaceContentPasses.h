#pragma once

#include "terrain/maps/ISurfaceContentPasses.h"

#include "app/GLObject.h"

#include <array>

class CTerrainMapProcessor;

// The surface-map passes that compose and store a tile's surface: the normal resolve of the multisampled
// foreground, the splatting of the raster's ground types with the foreground, and the block compression of the
// colour (BC3 holding YCoCg) and normal (BC5) maps whose blocks the processor copies into its compressed arrays.
// The compression and resolve programs and their targets are made on first use and kept; all GL work runs on the
// GUI thread in the view's context, inside the processor's tile processing.
class CSurfaceContentPasses : public ISurfaceContentPasses
{
public:
    // The switches of the scene's visual mode that the splatting reads.
    struct SModes
    {
        bool plainColour = false;
        bool winter = false;
        bool autumn = false;
        bool hideSplatting = false;
        bool hideForeground = false;
    };

    explicit CSurfaceContentPasses(CTerrainMapProcessor* processor);
    ~CSurfaceContentPasses() override;
    CSurfaceContentPasses(const CSurfaceContentPasses&) = delete;
    CSurfaceContentPasses& operator=(const CSurfaceContentPasses&) = delete;

    void setModes(const SModes& modes) { m_modes = modes; }
    const SModes& modes() const { return m_modes; }

    bool blitNormalMap(const SSurfacePassContext& context) override;
    bool renderSplatting(const SSurfacePassContext& context, const SSplattingInputs& inputs,
                         SSplattingOutputs* outputs) override;
    GLuint compressColorBC3(GLuint source) override;
    GLuint compressNormalBC5(GLuint source) override;

    // Deletes the programs, targets and framebuffers (in the view's context).
    void releaseGL();

    // The 64 x 64 GL_RGBA32UI block targets (0 before first use).
    GLuint colourBlocks() const { return m_colourBlocks.id(); }
    GLuint normalBlocks() const { return m_normalBlocks.id(); }
    // The splatting outputs (0 before the first splatting).
    const SSplattingOutputs& splattingOutputs() const { return m_outputs; }

private:
    enum EProgram
    {
        ColourProgram,
        NormalProgram,
        ResolveProgram,
        ProgramCount
    };
    bool ensureProgram(int which);
    GLuint compress(int which, GLuint source, GLTexture& target, GLFramebuffer& framebuffer);
    void ensureSplattingTargets();

    CTerrainMapProcessor* m_processor;
    SModes m_modes;
    std::array<GLProgram, ProgramCount> m_programs;
    std::array<bool, ProgramCount> m_tried{};
    GLTexture m_colourBlocks, m_normalBlocks;
    GLFramebuffer m_colourBlocksFb, m_normalBlocksFb, m_resolveFb, m_splatFb;
    GLVertexArray m_emptyLayout;
    std::array<GLTexture, 4> m_splatTargets;
    SSplattingOutputs m_outputs;
};
