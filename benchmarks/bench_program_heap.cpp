// Heap a linked program holds on llvmpipe: one of the large programs of the 3D view (the building renderer's wall,
// roof and flat-roof programs, the surface maps' splatting and grass-field programs, all of them linking the
// material library) linked on the test context, then drawn once (the driver compiles the draw's variants then),
// then deleted. Heap in use (mallinfo2: arena blocks in use plus blocks mapped on their own) is read around each
// step, after a malloc_trim; the counters are MiB:
//   link     what glLinkProgram left allocated
//   draw     what the first draw added
//   left     what stays allocated once the program is deleted
//   worker   (third argument 1) what the link held on a worker context of its own that shares with the drawing
//            one, as the program preparation links, before that context was destroyed; link is then what the
//            program kept once it was gone
// The second argument sets the substitute's 2D-array slot units the program declares (14 as the product does, fewer,
// or 0: BINDLESS_NO_2D_ARRAY), to tell what grows with the units the slot loops run over. Every unit of the
// substitute has a texture of its kind bound while the program is drawn, so the draw's variants are specialised on
// texture state as in the view.
//
// The shader cache is turned off (MESA_SHADER_CACHE_DISABLE) unless the environment says otherwise: a cached link
// skips the compile the measurement is about. Run under xvfb-run: bench_program_heap

#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "app/BindlessSubstitute.h"
#include "app/CShaderProgramBuilder.h"
#include "app/CWorkerContext.h"
#include "app/GLExtensions.h"
#include "app/GLObject.h"
#include "terrain/buildings/CBuildingRenderer.h"
#include "terrain/maps/CTerrainMapProcessor.h"

#include <benchmark/benchmark.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <malloc.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace
{
GLTestContext* gContext = nullptr;

struct SCase
{
    const char* name;
    std::function<CShaderProgramBuilder()> builder;
    GLenum mode; // what the program's first stages take
    int vertices;
};

CShaderProgramBuilder buildingProgram(CBuildingRenderer::EProgram p)
{
    static const CBuildingRenderer renderer;
    return renderer.programBuilder(p);
}

// As the processor puts its programs together from their sources.
CShaderProgramBuilder mapProgram(int p)
{
    using P = CTerrainMapProcessor;
    const P::SProgramSources sources = P::defaultSources(p);
    CShaderProgramBuilder builder(QLatin1String(P::programName(p)));
    for (const auto& define : sources.defines)
        builder.define(define.first, define.second);
    for (const auto& o : sources.vertex)
        builder.addStage(CShaderProgramBuilder::Vertex, o.file, o.headers);
    for (const auto& o : sources.geometry)
        builder.addStage(CShaderProgramBuilder::Geometry, o.file, o.headers);
    for (const auto& o : sources.fragment)
        builder.addStage(CShaderProgramBuilder::Fragment, o.file, o.headers);
    return builder;
}

const std::vector<SCase>& cases()
{
    using R = CBuildingRenderer;
    using P = CTerrainMapProcessor;
    static const std::vector<SCase> list = {
        {"buildingWall", [] { return buildingProgram(R::WallProgram); }, GL_LINES, 2},
        {"buildingRoof", [] { return buildingProgram(R::RoofProgram); }, GL_POINTS, 1},
        {"buildingFlatRoof", [] { return buildingProgram(R::FlatRoofProgram); }, GL_TRIANGLES, 3},
        {"splatting", [] { return mapProgram(P::SplattingProgram); }, GL_TRIANGLES, 3},
        {"grassFieldMap", [] { return mapProgram(P::GrassFieldMapProgram); }, GL_TRIANGLES, 3},
    };
    return list;
}

// The surface of the worker contexts, made once on this (the GUI) thread.
QOffscreenSurface* workerSurface()
{
    static QOffscreenSurface* surface = nullptr;
    if (!surface) {
        surface = new QOffscreenSurface;
        surface->setFormat(gContext->context()->format());
        surface->create();
    }
    return surface;
}

double heapMiB()
{
    malloc_trim(0);
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

// One small texture of each kind the substitute's units take, bound to every unit of that kind.
class SlotTextures
{
public:
    SlotTextures()
    {
        auto* f = gContext->functions();
        const auto make = [&](GLenum target, GLenum format, int w, int h, int d) {
            GLTexture t = GLTexture::create(target);
            const int levels = target == GL_TEXTURE_3D || format == GL_RGBA8UI ? 1 : 3;
            if (target == GL_TEXTURE_2D || target == GL_TEXTURE_1D_ARRAY || target == GL_TEXTURE_CUBE_MAP)
                f->glTextureStorage2D(t, levels, format, w, h);
            else
                f->glTextureStorage3D(t, levels, format, w, h, d);
            if (format != GL_RGBA8UI && levels > 1)
                f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
            else
                f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, format == GL_RGBA8UI ? GL_NEAREST : GL_LINEAR);
            f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, format == GL_RGBA8UI ? GL_NEAREST : GL_LINEAR);
            m_textures.push_back(std::move(t));
            return GLuint(m_textures.back());
        };
        const GLuint byKind[bindless::KindCount] = {0,
                                                    make(GL_TEXTURE_2D_ARRAY, GL_RGBA8, 4, 4, 2),
                                                    make(GL_TEXTURE_2D, GL_RGBA8, 4, 4, 1),
                                                    make(GL_TEXTURE_3D, GL_RGBA16F, 4, 4, 4),
                                                    make(GL_TEXTURE_CUBE_MAP, GL_RGBA8, 4, 4, 1),
                                                    make(GL_TEXTURE_CUBE_MAP_ARRAY, GL_RGBA8, 4, 4, 6),
                                                    make(GL_TEXTURE_1D_ARRAY, GL_RGBA8, 4, 2, 1),
                                                    make(GL_TEXTURE_2D_ARRAY, GL_RGBA8UI, 4, 4, 2),
                                                    make(GL_TEXTURE_2D, GL_RGBA8UI, 4, 4, 1)};
        GLuint names[bindless::kUnitCount] = {};
        for (int k = 1; k < int(bindless::KindCount); ++k)
            for (int s = 0; s < bindless::kBudget[k].slotCount; ++s)
                names[bindless::kBudget[k].firstUnit + s] = byKind[k];
        f->glBindTextures(bindless::kFirstUnit, bindless::kUnitCount, names);
    }
    ~SlotTextures()
    {
        gContext->functions()->glBindTextures(bindless::kFirstUnit, bindless::kUnitCount, nullptr);
    }

private:
    std::vector<GLTexture> m_textures;
};

// Arguments: the case, the 2D-array slot units the program declares.
void BM_ProgramHeap(benchmark::State& state)
{
    const SCase& c = cases()[size_t(state.range(0))];
    const int slotUnits = int(state.range(1));
    const bool onWorker = state.range(2) != 0;
    state.SetLabel(c.name);
    gContext->makeCurrent();
    auto* f = gContext->functions();
    GLOffscreenTarget target(64, 64);
    SlotTextures textures;
    const GLVertexArray vertexArray = GLVertexArray::create();
    double link = 0.0, draw = 0.0, left = 0.0, linkedOnWorker = 0.0;
    for (auto _ : state) {
        CShaderProgramBuilder builder = c.builder();
        if (slotUnits == 0)
            builder.define("BINDLESS_NO_2D_ARRAY");
        else if (slotUnits != bindless::kBudget[bindless::Kind2DArray].slotCount)
            builder.define("BINDLESS_2D_ARRAY_SLOTS", slotUnits);
        const double before = heapMiB();
        GLProgram program;
        if (onWorker) {
            // As the program preparation links: on a context of its own that shares with the view's.
            CWorkerContext worker(gContext->context(), workerSurface());
            if (!worker.create() || !worker.makeCurrent()) {
                state.SkipWithError("no worker context");
                break;
            }
            program = builder.build();
            worker.functions()->glFinish();
            worker.doneCurrent();
            gContext->makeCurrent();
            linkedOnWorker = heapMiB() - before;
            worker.destroy();
        } else {
            program = builder.build();
        }
        f->glFinish();
        const double linked = heapMiB();
        if (!program) {
            state.SkipWithError("the program does not link");
            break;
        }
        f->glUseProgram(program);
        f->glBindVertexArray(vertexArray);
        f->glDrawArrays(c.mode, 0, c.vertices);
        f->glFinish();
        const double drawn = heapMiB();
        f->glUseProgram(0);
        program.reset();
        f->glFinish();
        link = linked - before;
        draw = drawn - linked;
        left = heapMiB() - before;
    }
    f->glBindVertexArray(0);
    state.counters["link"] = link;
    state.counters["draw"] = draw;
    state.counters["left"] = left;
    if (onWorker)
        state.counters["worker"] = linkedOnWorker;
}

void programCases(benchmark::internal::Benchmark* b)
{
    for (int c = 0; c < int(cases().size()); ++c) {
        for (int slotUnits : {14, 7, 1, 0})
            b->Args({c, slotUnits, 0});
        for (int slotUnits : {14, 0})
            b->Args({c, slotUnits, 1});
    }
}
BENCHMARK(BM_ProgramHeap)->Apply(programCases)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    return runGLBenchmarks(argc, argv, &gContext, [] {
        MessageBoxCloser closer;
        loadARBBindlessTexture();
    });
}
