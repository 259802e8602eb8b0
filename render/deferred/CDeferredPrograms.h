#pragma once

#include "app/CPreparedProgramSlots.h"
#include "app/GLObject.h"
#include "render/deferred/DeferredMath.h"

#include <QString>

#include <vector>

// The programs of the deferred renderer's own passes: those asked for at its initialize (from the program
// preparation installed then, else built at once), the depth copy and the particle-field culling (asked for at
// initialize with a preparation, else built on first use), and the post-process programs of single tone curves
// (asked for by the first frame that uses the curve). A program is invalid (0) while it is on its way or missing; its
// pass is then skipped. Owned by CDeferredRenderer.
class CDeferredPrograms
{
public:
    CDeferredPrograms();

    // Asks for the programs (the temporal resolve's filter holds 9 x samples taps) and opens the tone curves' slots
    // to the preparation installed now. False when a program built at once failed (logged); with a preparation the
    // failures are logged as the programs come.
    bool initialize(int samples);
    void releaseGL();

    const GLProgram& preexposeProgram() const { return m_preexposeProgram; }
    const GLProgram& depthReductionProgram() const { return m_depthReductionProgram; }
    const GLProgram& classifyProgram() const { return m_classifyProgram; }
    const GLProgram& lightCullingProgram() const { return m_lightCullingProgram; }
    const GLProgram& resolveProgram() const { return m_resolveProgram; }
    const GLProgram& postProcessProgram() const { return m_postProcessProgram; }
    const GLProgram& blitProgram() const { return m_blitProgram; }
    const GLProgram& copyDepthProgram() const { return m_copyDepthProgram; }
    const GLProgram& particleFieldProgram() const { return m_particleFieldProgram; }

    // The particle-field culling's program, asked for on the first call (its emitter field bounds from the library
    // file); whether it is there.
    bool ensureParticleFieldProgram();
    void setParticleFieldLibrary(const QString& file);
    // The depth copy's program, asked for on the first call; whether it is there.
    bool ensureCopyDepthProgram();

    // The post-process program with the tone curve alone (TONE_MAPPING), asked for by the first frame that uses the
    // curve; the program with every curve (chosen by its subroutine) while it is on its way or missing.
    GLuint postProcessProgramFor(int toneMap);
    void setToneCurvePrograms(bool on) { m_useToneCurvePrograms = on; }
    GLuint toneCurveProgram(int toneMap) const { return m_toneCurvePrograms.program(toneMap); }

    // The resolve filter's taps, kept for (and uploaded into) the temporal resolve program, also one that comes later.
    void setResolveTaps(std::vector<deferred::SResolveTap> taps);
    const std::vector<deferred::SResolveTap>& resolveTaps() const { return m_resolveTaps; }

private:
    bool buildPrograms();
    // The resolve filter's taps into the temporal resolve program (when it has come).
    void uploadResolveTaps();

    int m_samples = 0;
    std::vector<deferred::SResolveTap> m_resolveTaps;
    CPreparedProgramSlots m_toneCurvePrograms{9}; // by tone curve index
    bool m_useToneCurvePrograms = true;
    GLProgram m_preexposeProgram, m_depthReductionProgram, m_classifyProgram, m_lightCullingProgram, m_resolveProgram;
    GLProgram m_postProcessProgram, m_blitProgram, m_copyDepthProgram, m_particleFieldProgram;
    QString m_particleFieldLibrary;
    bool m_particleFieldProgramTried = false;
    // Asked of the program preparation and not come yet.
    bool m_copyDepthPending = false;
};
