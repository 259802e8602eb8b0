// One tree species made ready for drawing: the generator grows a 3-trunk species with leaves, its records go into
// the geometry buffers and its 145 imposter views are captured and block-compressed, at the imposter sizes of the
// tests and of the low memory tier, on the current GL (llvmpipe under Xvfb: a trend, not a target). Each capture
// ends with a fence waited on with a time-out.
// Run under xvfb-run: bench_forest

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "terrain/vegetation/CForestRenderer.h"

#include <benchmark/benchmark.h>

#include <QOpenGLFunctions_4_5_Compatibility>

#include <cstring>
#include <memory>
#include <vector>

namespace
{
GLTestContext* gContext = nullptr;
constexpr GLuint64 kCaptureTimeoutNs = 60'000'000'000ull; // 60 s

class Provider : public IContextProvider
{};

void growThreeTrunkSpecies(forest::CTreeGenerator& generator, std::uint32_t seed)
{
    generator.clearNodes();
    generator.setSeed(seed);
    forest::STreeNode root;
    root.key = 0;
    root.parent = -1;
    root.children = {1};
    root.kind = 0;
    generator.insertNode(root);
    forest::STreeNode trunks;
    trunks.key = 1;
    trunks.parent = 0;
    trunks.children = {2};
    trunks.kind = 0;
    trunks.count = 3;
    trunks.length = 9.0f;
    trunks.radiusStart = 0.5f;
    trunks.radiusEnd = 0.2f;
    trunks.angleMax[0] = 20.0f;
    trunks.segments = 8;
    generator.insertNode(trunks);
    forest::STreeNode leaves;
    leaves.key = 2;
    leaves.parent = 1;
    leaves.kind = 1;
    leaves.count = 30;
    leaves.coordMin = 0.4f;
    leaves.length = 2.0f;
    leaves.segments = 2; // the coarsest leaf grid: tessellation is slow on llvmpipe
    generator.insertNode(leaves);
    generator.reset();
    generator.generate(0);
}

void BM_ForestSpeciesCapture(benchmark::State& state)
{
    gContext->makeCurrent();
    auto* f = gContext->functions();
    forest::CForestRenderer::SSettings settings;
    settings.imposterTextureSize = int(state.range(0));
    Provider provider;
    auto renderer = std::make_unique<forest::CForestRenderer>(settings);
    if (!renderer->initialize(&provider)) {
        state.SkipWithError("the forest renderer could not be initialised");
        return;
    }
    // Two plain materials (trunk, leaves) at uniform binding 9.
    std::vector<std::uint32_t> materials(512 * 32, 0u);
    const float one = 1.0f;
    for (int m = 0; m < 2; ++m) {
        materials[size_t(m) * 32 + 1] = m == 0 ? 0xFF204060u : 0xFF20C020u;
        std::memcpy(&materials[size_t(m) * 32 + 5], &one, 4);
        std::memcpy(&materials[size_t(m) * 32 + 8], &one, 4);
        std::memcpy(&materials[size_t(m) * 32 + 9], &one, 4);
        materials[size_t(m) * 32 + 12] = 0xFFFFFFFFu;
    }
    GLBuffer materialBuffer = GLBuffer::create();
    f->glNamedBufferStorage(materialBuffer, GLsizeiptr(materials.size() * 4), materials.data(), 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 9, materialBuffer);

    std::uint32_t seed = 1;
    for (auto _ : state) {
        growThreeTrunkSpecies(renderer->generator(), seed++);
        int species = renderer->addSpeciesGeometry(renderer->generator());
        if (species < 0) { // tables full: start again with an empty renderer
            state.PauseTiming();
            renderer = std::make_unique<forest::CForestRenderer>(settings);
            renderer->initialize(&provider);
            state.ResumeTiming();
            species = renderer->addSpeciesGeometry(renderer->generator());
        }
        forest::STreeImposters imposters = renderer->captureTreeImposters({species, 0, 1, false});
        const GLenum r = GLFence::insert(false).clientWait(kCaptureTimeoutNs, true);
        forest::CForestRenderer::releaseImposters(imposters);
        if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) {
            state.SkipWithError("a capture did not finish within the time-out");
            break;
        }
    }
    renderer->releaseGL();
    materialBuffer.reset();
}
// Imposter edge: 32 texels in the tests, 64 in the low memory tier.
BENCHMARK(BM_ForestSpeciesCapture)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv, &gContext);
}
