// Relief tiles from untrusted bytes: the residual stream, and level-0 grids with any values as parents.
// Input: byte 0 = child level, byte 1 = quadrant bits, then the tile data. The parent grid is the first 28900
// bytes of the data read as a level-0 tile when there are that many, otherwise the data repeated as int32 values.
#include "net/ReliefTileCodec.h"

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const int level = data[0];
    const int qx = data[1] & 1, qy = (data[1] >> 1) & 1;
    const QByteArray tile(reinterpret_cast<const char*>(data + 2), static_cast<int>(size - 2));

    // Copy into an exactly sized heap block so that any read past its end is caught by the sanitizer.
    char* exact = new char[static_cast<size_t>(tile.size()) + 1];
    std::memcpy(exact, tile.constData(), static_cast<size_t>(tile.size()));
    const QByteArray stream = QByteArray::fromRawData(exact, tile.size());
    bool complete = false;
    const QVector<qint32> residuals = decodeReliefResidualGrid(stream, &complete);

    QVector<qint32> parent = reliefGridFromLevel0Data(tile.left(relief::kLevel0DataSize));
    if (parent.isEmpty()) {
        parent = QVector<qint32>(relief::kGridSize, 0x7fff0000);
        if (tile.size() >= 4)
            for (int i = 0; i < relief::kGridSize; ++i) {
                const int at = (4 * i) % (tile.size() - 3);
                std::memcpy(&parent[i], tile.constData() + at, 4);
            }
    }
    const QVector<qint32> child = buildReliefTile(parent, qx, qy, residuals, level);
    if (child.size() == relief::kGridSize) {
        const QPair<qint32, qint32> range = reliefMinMax(child.constData());
        if (range.first > range.second)
            __builtin_trap();
        const double u = tile.isEmpty() ? 0.5 : static_cast<signed char>(tile[0]) / 50.0;
        volatile float height = reliefHeightAt(child.constData(), u, 1.0 - u);
        (void)height;
    }
    delete[] exact;
    return 0;
}
