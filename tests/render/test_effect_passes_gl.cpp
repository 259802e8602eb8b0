// The effect renderer's programs and passes on llvmpipe.
#include "GLTestFixture.h"
#include "net/VisualTypes.h"
#include "render/effects/CEffectRenderer.h"

namespace
{
class EffectPassesGL : public GLTest
{
};
} // namespace

TEST_F(EffectPassesGL, ProgramsLink)
{
    loadSubstitutes();
    GlobalVisualSettings settings;
    CEffectRenderer effects(&settings, CEffectRenderer::SParameters{4, 4});
    ASSERT_TRUE(effects.initialize(0.0));
    for (int p = 0; p < CEffectRenderer::ProgramCount; ++p)
        EXPECT_TRUE(effects.programValid(CEffectRenderer::EProgram(p))) << CEffectRenderer::programName(CEffectRenderer::EProgram(p));
    EXPECT_TRUE(effects.particles().isReady());
    EXPECT_TRUE(effects.lightMaps().isReady());
    EXPECT_EQ(effects.lightMaps().layers(), 4);
    effects.releaseGL();
    EXPECT_FALSE(effects.particles().isReady());
}

VIEWER_GL_TEST_MAIN()
