// One terrain tile's surface data on llvmpipe at test size (trend only): the CPU cost of uploading its blocks on the
// resource thread, and the GPU passes the processor runs for it (masks, materials, colour, compression, heights).
#include "GLBenchmarkMain.h"
#include "GLTestFixture.h"

#include "terrain/maps/CSurfaceContentPasses.h"
#include "terrain/maps/CTerrainMapProcessor.h"
#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/uploadTileSurfaceData.h"

#include "scene3d/CachedTile_2.h"
#include "scene3d/PreparedTileData.h"
#include "scene3d/STile3D_2.h"

#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "net/VisualTypes.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QtEndian>

#include <cmath>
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

void BM_TileSurfacePasses(benchmark::State& state)
{
    GlobalVisualSettings settings;
    P::SParameters parameters;
    parameters.layerCount = 4;
    parameters.gpuMemoryKiB = [] { return qint64(0); };
    P processor(&settings, parameters);
    processor.initialize(nullptr);
    CSurfaceContentPasses passes(&processor);
    processor.setContentPasses(&passes);

    PreparedTileData data;
    fillSurfaceData(data);
    uploadTileSurfaceData(&data);
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    for (auto _ : state) {
        STile3D_2 tile;
        tile.level = 16;
        tile.x = 5;
        tile.y = 7;
        CachedTilePtr cached = std::make_shared<CachedTile_2>();
        cached->slot = 1;
        cached->flags = quint32(16) << CachedTile_2::LevelShift;
        tile.handles[0] = cached;
        processor.processTile(tile, &data);
        f->glFinish();
    }
    releaseSurfaceBuffers(data);
}
BENCHMARK(BM_TileSurfacePasses)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    return runGLBenchmarks(argc, argv);
}
