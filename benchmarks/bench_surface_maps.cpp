// One terrain tile's surface data on llvmpipe at test size (trend only): the CPU cost of uploading its blocks on the
// resource thread, and the GPU passes the processor runs for it (masks, materials, colour, compression, heights).
#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapArrays.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/uploadTileSurfaceData.h"

#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/GpuResourceRecords.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/STile3D_2.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "net/VisualTypes.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <ctime>
#include <utility>
#include <string>
#include <vector>

using namespace surfacemap;
using P = CTerrainMapProcessor;

namespace
{
void appendU16(QByteArray& out, quint16 v)
{
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void appendU32(QByteArray& out, quint32 v)
{
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

QByteArray command(quint32 count, quint32 first, quint32 base)
{
    QByteArray out;
    appendU32(out, count);
    appendU32(out, 1);
    appendU32(out, first);
    appendU32(out, base);
    return out;
}

// A level-16 tile with 200 field triangles and 200 standing-water triangles spread over its square, each a draw of
// its own with a settings record: the vertex, command and settings blocks as a map server sends them.
void fillSurfaceData(PreparedTileData& data)
{
    QByteArray vertices, fields, water;
    quint32 first = 0;
    for (int i = 0; i < 400; ++i) {
        const double x = (i % 20) / 20.0, y = (i / 20 % 20) / 20.0;
        const double corners[3][2] = {{x, y}, {x + 0.04, y}, {x, y + 0.04}};
        for (const auto& c : corners) {
            appendU16(vertices, quint16(std::lround(c[0] * 65535.0)));
            appendU16(vertices, quint16(std::lround(c[1] * 65535.0)));
        }
        (i < 200 ? fields : water).append(command(3, first, quint32(i % 200)));
        first += 3;
    }
    data.vectorTile.field21 = vertices;
    data.vectorTile.field22 = {{quint8(Fields), fields}, {quint8(StandingWaterAreas), water}};
    data.vectorTile.field23 = {{quint8(Fields), QByteArray(200 * kFieldRecordSize, '\0')},
                               {quint8(StandingWaterAreas), QByteArray(200 * kWaterRecordSize, '\0')}};
    // Region 0 (the region target's cleared value) with a material for snow and each of the four ground types.
    QByteArray region;
    for (quint16 v : {0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0})
        appendU16(region, v);
    data.vectorTile.field2 = {{0, region}};
    data.level = 16;
}

void releaseSurfaceBuffers(PreparedTileData& data)
{
    for (SGLBuffer& b : data.buffers) {
        GLBuffer::adopt(b.name).reset();
        b = SGLBuffer();
    }
}

void BM_UploadTileSurfaceData(benchmark::State& state)
{
    PreparedTileData data;
    fillSurfaceData(data);
    for (auto _ : state) {
        uploadTileSurfaceData(&data);
        state.PauseTiming();
        releaseSurfaceBuffers(data);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (data.vectorTile.field21.size() + 400 * 16 + 200 * 80));
}
BENCHMARK(BM_UploadTileSurfaceData)->Unit(benchmark::kMicrosecond);

// The content passes of the processor with each call timed: the GL finished before and after it (llvmpipe runs
// queued work when it must, so without the finish a pass would be charged for work queued before it), wall and
// process CPU time summed by pass. Benchmark-only: it serialises the GL work.
class TimedContentPasses : public ISurfaceContentPasses
{
public:
    enum EPass
    {
        LightMap,
        BuildingMap,
        NormalResolve,
        Splatting,
        ColourBC3,
        NormalBC5,
        TreeGeneration,
        PassCount
    };
    static const char* passName(int pass)
    {
        static const char* const kNames[PassCount] = {"light_map", "building_map", "normal_resolve", "splatting",
                                                       "colour_bc3", "normal_bc5", "tree_generation"};
        return kNames[pass];
    }

    explicit TimedContentPasses(CSurfaceContentPasses* inner) : m_inner(inner) {}

    bool hasBuildingRecords(const SSurfacePassContext& c) override { return m_inner->hasBuildingRecords(c); }
    bool bindVegetationInputs(const SSurfacePassContext& c) override { return m_inner->bindVegetationInputs(c); }
    bool renderLightMap(const SSurfacePassContext& c) override
    {
        return timed(LightMap, [&] { return m_inner->renderLightMap(c); });
    }
    bool renderBuildingMap(const SSurfacePassContext& c) override
    {
        return timed(BuildingMap, [&] { return m_inner->renderBuildingMap(c); });
    }
    bool blitNormalMap(const SSurfacePassContext& c) override
    {
        return timed(NormalResolve, [&] { return m_inner->blitNormalMap(c); });
    }
    bool renderSplatting(const SSurfacePassContext& c, const SSplattingInputs& in, SSplattingOutputs* out) override
    {
        return timed(Splatting, [&] { return m_inner->renderSplatting(c, in, out); });
    }
    GLuint compressColorBC3(GLuint source) override
    {
        return timed(ColourBC3, [&] { return m_inner->compressColorBC3(source); });
    }
    GLuint compressNormalBC5(GLuint source) override
    {
        return timed(NormalBC5, [&] { return m_inner->compressNormalBC5(source); });
    }
    void generateTileForest(const SSurfacePassContext& c, GLuint buildingMask, GLuint mask, GLuint material,
                            GLuint region) override
    {
        timed(TreeGeneration, [&] {
            m_inner->generateTileForest(c, buildingMask, mask, material, region);
            return true;
        });
    }

    void reset()
    {
        m_wall = {};
        m_cpu = {};
    }
    double wallMs(int pass) const { return m_wall[size_t(pass)]; }
    double cpuMs(int pass) const { return m_cpu[size_t(pass)]; }
    double totalWallMs() const
    {
        double sum = 0.0;
        for (double v : m_wall)
            sum += v;
        return sum;
    }

    static double processCpuMs()
    {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
    }

private:
    template <typename F>
    auto timed(int pass, F&& work) -> decltype(work())
    {
        QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
        f->glFinish();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = processCpuMs();
        auto result = work();
        f->glFinish();
        m_wall[size_t(pass)] +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        m_cpu[size_t(pass)] += processCpuMs() - cpuStart;
        return result;
    }

    CSurfaceContentPasses* m_inner;
    std::array<double, PassCount> m_wall{};
    std::array<double, PassCount> m_cpu{};
};

// A material table bound where the shared one would be: materials 0-4 (snow and the four ground types) plain
// colours without maps, each with layers - 1 extra layers (the materials after it, plain as well).
GLuint plainMaterials(int layers, std::vector<Material>* kept = nullptr)
{
    const float colours[5][3] = {
        {0.9f, 0.9f, 0.9f}, {0.35f, 0.25f, 0.15f}, {0.2f, 0.3f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.2f, 0.45f, 0.15f}};
    std::vector<Material> records(512);
    for (int i = 0; i < 5 + layers; ++i) {
        Material& m = records[size_t(i)];
        const float* c = colours[i % 5];
        m.albedoColor = quint32(std::lround(c[0] * 255)) | quint32(std::lround(c[1] * 255)) << 8
                        | quint32(std::lround(c[2] * 255)) << 16 | 0xFF000000u;
        m.opacity = 1.0f;
        m.roughness = 0.5f;
        m.heightFactor = 0.2f;
        m.scaleFactor[0] = m.scaleFactor[1] = 0.5f;
        m.maxArrayLayers = 1;
        m.numExtraLayers = i < 5 ? layers - 1 : 0;
    }
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    GLuint buffer = 0;
    f->glCreateBuffers(1, &buffer);
    f->glNamedBufferStorage(buffer, GLsizeiptr(records.size() * sizeof(Material)), records.data(), 0);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 9, buffer);
    if (kept)
        *kept = std::move(records);
    return buffer;
}

void processOneTile(P& processor, PreparedTileData& data)
{
    STile3D_2 tile;
    tile.level = 16;
    tile.x = 5;
    tile.y = 7;
    CachedTilePtr cached = std::make_shared<CachedTile_2>();
    cached->slot = 1;
    cached->flags = quint32(16) << CachedTile_2::LevelShift;
    tile.handles[0] = cached;
    processor.processTile(tile, &data);
}

// One warm tile through the processor: a first tile outside the timing links every program and lets llvmpipe
// compile the variants it makes at first use, so the figures are the work of a tile, not of LLVM. Counters give
// each content pass's wall time per tile (GL finished around it) and "vector_and_copies", the rest of the tile
// (the processor's mask, material and colour passes, its copies into the arrays and the heights). The first
// argument is the ground materials' layers; with the second 1 the processor reads the material records (as the
// scene has it do), so that a ground of constant materials (one layer) is splatted by the program without the
// material library; with 0 every tile is splatted by the program with it.
void BM_TileSurfacePasses(benchmark::State& state)
{
    GlobalVisualSettings settings;
    P::SParameters parameters;
    parameters.layerCount = 4;
    parameters.gpuMemoryKiB = [] { return qint64(0); };
    P processor(&settings, parameters);
    processor.initialize(nullptr);
    CSurfaceContentPasses passes(&processor);
    TimedContentPasses timed(&passes);
    processor.setContentPasses(&timed);
    // Plain ground materials (no maps) of the number of layers the argument gives.
    std::vector<Material> records;
    const GLuint materials = plainMaterials(int(state.range(0)), &records);
    if (state.range(1) != 0)
        processor.setMaterialFlagsSource([&records](int slot) {
            const Material& m = records.at(size_t(slot));
            return P::SMaterialFlags{m.flags, m.numExtraLayers};
        });

    PreparedTileData data;
    fillSurfaceData(data);
    processor.updateTileCache(&data);
    uploadTileSurfaceData(&data);
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    processOneTile(processor, data); // warm-up, untimed
    f->glFinish();
    timed.reset();
    double tileWall = 0.0, tileCpu = 0.0;
    for (auto _ : state) {
        f->glFinish();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = TimedContentPasses::processCpuMs();
        processOneTile(processor, data);
        f->glFinish();
        tileWall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        tileCpu += TimedContentPasses::processCpuMs() - cpuStart;
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    for (int p = 0; p < TimedContentPasses::PassCount; ++p)
        if (timed.wallMs(p) > 0.0)
            state.counters[std::string(TimedContentPasses::passName(p)) + "_ms"] = timed.wallMs(p) / n;
    state.counters["vector_and_copies_ms"] = (tileWall - timed.totalWallMs()) / n;
    state.counters["tile_ms"] = tileWall / n;
    state.counters["tile_cpu_ms"] = tileCpu / n;
    releaseSurfaceBuffers(data);
    f->glDeleteBuffers(1, &materials);
}
BENCHMARK(BM_TileSurfacePasses)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The map arrays growing from 32 to 64 layers at the product's depth (2000) when a tile takes slot 32: new arrays,
// their new layers cleared where they start cleared, the 32 layers copied over; GL finished. Argument: the GPU-memory
// tier (0 low, as on llvmpipe; 1 high, with the normal and surface-data arrays). A fresh processor each iteration
// (its set-up untimed).
void BM_MapArrayGrowth(benchmark::State& state)
{
    GlobalVisualSettings settings;
    P::SParameters parameters;
    parameters.gpuMemoryKiB = [high = state.range(0) != 0] { return high ? qint64(8) << 20 : qint64(0); };
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    for (auto _ : state) {
        state.PauseTiming();
        auto processor = std::make_unique<P>(&settings, parameters);
        processor->initialize(nullptr);
        f->glFinish();
        state.ResumeTiming();
        processor->reserveLayers(33);
        f->glFinish();
        state.PauseTiming();
        state.counters["layers"] = processor->allocatedLayers();
        processor.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MapArrayGrowth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The arrays grown from the argument's layers to twice as many one array at a time, as a tile's steps grow them
// (normal and surface-data maps on, as both tiers have them): the whole growth and its longest step, the longest
// time a paint holds the GUI thread for it (GL finished after each array).
void BM_MapArrayGrowthSteps(benchmark::State& state)
{
    const int from = int(state.range(0));
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    double longest = 0.0;
    int steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CTerrainMapArrays arrays;
        arrays.create(from, true, false, true);
        f->glFinish();
        state.ResumeTiming();
        bool more = true;
        steps = 0;
        while (more) {
            const auto start = std::chrono::steady_clock::now();
            more = arrays.growNext(2 * from);
            f->glFinish();
            longest = std::max(longest,
                               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            ++steps;
        }
        state.PauseTiming();
        arrays.release();
        f->glFinish();
        state.ResumeTiming();
    }
    state.counters["longest_step_ms"] = longest;
    state.counters["steps"] = steps;
}
BENCHMARK(BM_MapArrayGrowthSteps)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv);
}
