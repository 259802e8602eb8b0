/*
 * Turns a coarser relief grid and a packed stream of corrections into a grid of twice the
 * resolution, and packs such corrections back into a stream. Samples at an even column and even
 * row are copied from the parent; the others are interpolated, and corrections exist for those
 * alone. Decoder and encoder walk these odd points through one shared table, block by block, so
 * its order is part of the data format. A grid stored whole is plain little-endian integers and
 * needs no parent. The last two functions query a finished grid for its height range and for
 * interpolated heights.
 */
#include "net/ReliefTileCodec.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace relief;

namespace
{
// Interleaves the bits, column in the even positions and row in the odd ones: column 3, row 1
// gives 1 + 4 + 2 = 7. Eight bits each keep the keys unique for coordinates below 256.
quint32 mortonKey(int column, int row)
{
    quint32 key = 0;
    for (int bit = 0; bit < 8; ++bit) {
        key |= static_cast<quint32>((column >> bit) & 1) << (2 * bit);
        key |= static_cast<quint32>((row >> bit) & 1) << (2 * bit + 1);
    }
    return key;
}

QVector<quint16> initReliefOddPointTable()
{
    QVector<QPair<quint32, quint16>> points;
    points.reserve(kOddPointCount);
    for (int row = 0; row < kGridSide; ++row)
        for (int column = 0; column < kGridSide; ++column)
            if ((column | row) & 1)
                points.append({mortonKey(column, row), static_cast<quint16>(row * kGridSide + column)});
    // Sorting by key puts neighbouring points into the same block, where residuals of similar size
    // can share one width and shift.
    std::sort(points.begin(), points.end());
    QVector<quint16> table;
    table.reserve(points.size());
    for (const auto& point : points)
        table.append(point.second);
    return table;
}

// Inverse of the point table: grid index to position in the table, with -1 left at the even-even
// points, which carry no residual.
QVector<qint16> initReliefOddPointIndex()
{
    QVector<qint16> index(kGridSize, -1);
    const QVector<quint16>& table = reliefOddPointTable();
    for (int i = 0; i < table.size(); ++i)
        index[table[i]] = static_cast<qint16>(i);
    return index;
}

// Both tables exist before main; the accessors also work for callers in other static initialisers.
[[maybe_unused]] const bool tablesBuiltBeforeMain = (reliefOddPointIndex(), true);

// Reads fields of up to 32 bits, least significant bit first, from a byte buffer. Bytes past the end of the
// buffer read as 0; the window is assembled byte by byte there, so nothing outside the buffer is touched.
class BitReader
{
public:
    BitReader(const uchar* data, qint64 size) : m_data(data), m_size(size) {}

    quint32 read(int width)
    {
        const qint64 byte = m_bit >> 3;
        const int offset = static_cast<int>(m_bit & 7);
        quint64 window = 0;
        if (byte + 8 <= m_size)
            window = qFromLittleEndian<quint64>(m_data + byte);
        else
            for (qint64 i = 0; i < 5 && byte + i < m_size; ++i)
                window |= static_cast<quint64>(m_data[byte + i]) << (8 * i);
        m_bit += width;
        const quint64 mask = (quint64(1) << width) - 1;
        return static_cast<quint32>((window >> offset) & mask);
    }

    // Ending exactly on the last bit is no overrun, and unread bits or bytes after the last field
    // are not reported.
    bool overran() const { return m_bit > m_size * 8; }

private:
    const uchar* m_data;
    qint64 m_size;
    qint64 m_bit = 0;
};

class BitWriter
{
public:
    void write(quint32 value, int width)
    {
        for (int i = 0; i < width; ++i, ++m_bit) {
            // A zero byte is added whenever the position reaches a byte boundary, so unused high
            // bits of the last byte stay 0.
            if ((m_bit & 7) == 0)
                m_bytes.append('\0');
            if ((value >> i) & 1)
                m_bytes[static_cast<int>(m_bit >> 3)] =
                    static_cast<char>(static_cast<uchar>(m_bytes[static_cast<int>(m_bit >> 3)]) | (1u << (m_bit & 7)));
        }
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    qint64 m_bit = 0;
};

// Keeps the low 32 bits, so a sum past the range wraps instead of saturating: 2147483648 becomes
// -2147483648.
inline qint32 wrapToInt32(qint64 value)
{
    return static_cast<qint32>(static_cast<quint32>(static_cast<quint64>(value)));
}
} // namespace

const QVector<quint16>& reliefOddPointTable()
{
    static const QVector<quint16> table = initReliefOddPointTable();
    return table;
}

const QVector<qint16>& reliefOddPointIndex()
{
    static const QVector<qint16> index = initReliefOddPointIndex();
    return index;
}

QVector<qint32> reliefGridFromLevel0Data(const QByteArray& data)
{
    if (data.size() != kLevel0DataSize)
        return {};
    QVector<qint32> grid(kGridSize);
    const uchar* bytes = reinterpret_cast<const uchar*>(data.constData());
    for (int i = 0; i < kGridSize; ++i)
        grid[i] = qFromLittleEndian<qint32>(bytes + 4 * i);
    return grid;
}

QByteArray reliefLevel0Data(const QVector<qint32>& grid)
{
    QByteArray data(kLevel0DataSize, '\0');
    uchar* bytes = reinterpret_cast<uchar*>(data.data());
    // A shorter grid leaves the rest of the data at zero, and samples past the grid size are
    // dropped.
    for (int i = 0; i < kGridSize && i < grid.size(); ++i)
        qToLittleEndian<qint32>(grid[i], bytes + 4 * i);
    return data;
}

// The caller provides kResidualGridSize entries, all cleared first. On false the grid is still
// filled, with missing bits taken as 0.
bool decodeReliefResiduals(const QByteArray& data, qint32* residualGrid)
{
    std::fill(residualGrid, residualGrid + kResidualGridSize, 0);
    const quint16* table = reliefOddPointTable().constData();
    BitReader reader(reinterpret_cast<const uchar*>(data.constData()), data.size());
    for (int block = 0; block < kBlockCount; ++block) {
        const int width = static_cast<int>(reader.read(5));
        // A zero width stands for a block without residuals and has no shift field after it;
        // reading one here would misalign all later blocks.
        if (width == 0)
            continue;
        const int shift = static_cast<int>(reader.read(5));
        const quint16* points = table + block * kBlockSize;
        for (int i = 0; i < kBlockSize; ++i) {
            const quint32 code = reader.read(width);
            // Undoes the sign folding: codes 0, 1, 2, 3 become 0, -1, 1, -2. With a shift of 2,
            // code 3 gives -8. The arithmetic stays unsigned so that negative values shift without
            // undefined behaviour.
            const quint32 value = (code >> 1) ^ (0u - (code & 1u));
            residualGrid[points[i]] = static_cast<qint32>(value << shift);
        }
    }
    return !reader.overran();
}

QVector<qint32> decodeReliefResidualGrid(const QByteArray& data, bool* complete)
{
    // No data counts as complete and gives an empty grid, which buildReliefTile takes as a pure
    // prediction.
    if (data.isEmpty()) {
        if (complete)
            *complete = true;
        return {};
    }
    QVector<qint32> grid(kResidualGridSize);
    const bool ok = decodeReliefResiduals(data, grid.data());
    if (complete)
        *complete = ok;
    return grid;
}

QByteArray encodeReliefResiduals(const qint32* residualGrid, bool* ok)
{
    if (ok)
        *ok = false;
    const QVector<qint16>& index = reliefOddPointIndex();
    // The stream has no place for a residual at an even-even point, so a grid with one is refused
    // rather than losing it silently.
    for (int i = 0; i < kGridSize; ++i)
        if (index[i] < 0 && residualGrid[i] != 0)
            return {};

    const quint16* table = reliefOddPointTable().constData();
    BitWriter writer;
    for (int block = 0; block < kBlockCount; ++block) {
        const quint16* points = table + block * kBlockSize;
        quint32 bits = 0;
        for (int i = 0; i < kBlockSize; ++i)
            bits |= static_cast<quint32>(residualGrid[points[i]]);
        if (bits == 0) {
            writer.write(0, 5);
            continue;
        }
        int shift = 0;
        // Ends because bits is not zero here. The result is the number of low zero bits common to
        // the whole block.
        while (((bits >> shift) & 1) == 0)
            ++shift;
        quint32 codes[kBlockSize];
        quint32 largest = 0;
        for (int i = 0; i < kBlockSize; ++i) {
            const qint32 value = residualGrid[points[i]] >> shift; // exact: the low bits are zero
            // Folds the sign into bit 0 to keep small negatives short. Residuals 8 and -8 give
            // shift 3, values 1 and -1, codes 2 and 1, and so a width of 2.
            codes[i] = (static_cast<quint32>(value) << 1) ^ static_cast<quint32>(value >> 31);
            largest = std::max(largest, codes[i]);
        }
        int width = 0;
        // The bound of 32 comes first because shifting a 32-bit value by 32 is undefined.
        while (width < 32 && (largest >> width) != 0)
            ++width;
        if (width > kMaxCodeWidth)
            return {};
        writer.write(static_cast<quint32>(width), 5);
        writer.write(static_cast<quint32>(shift), 5);
        for (int i = 0; i < kBlockSize; ++i)
            writer.write(codes[i], width);
    }
    if (ok)
        *ok = true;
    return writer.bytes();
}

// The two grids must not overlap, since parent samples are read again after child samples are
// written. Changing the arithmetic, even its float precision, changes the heights that residuals
// are added to.
void predictReliefFromParent(const qint32* parent, qint32* child, int qx, int qy, int childLevel)
{
    // Interpolated heights are rounded to multiples of 2^h: h is 7 below level 12, 6 at level 12,
    // 4 at level 14, and 0 from level 18 on.
    int h = childLevel < 12 ? 7 : 18 - childLevel;
    if (h < 0)
        h = 0;
    const float scale = 1.0f / static_cast<float>(1 << h); // exact: a power of two
    qx &= 1;
    qy &= 1;
    for (int k = 0; k < kGridSide; ++k) {
        // Child sample 2 falls on parent sample 2 or 42, and child sample 82 on 42 or 82,
        // depending on the quadrant. The samples outside 2 to 82 give the four-point filter its
        // outer neighbours.
        const int pr = qy * 40 + (k + 2) / 2;
        for (int j = 0; j < kGridSide; ++j) {
            const int pc = qx * 40 + (j + 2) / 2;
            const int i0 = pr * kGridSide + pc;
            const qint64 p0 = parent[i0];
            if (((j | k) & 1) == 0) {
                child[k * kGridSide + j] = parent[i0];
                continue;
            }
            // Steps along the row, down the column, or along the main diagonal when both
            // coordinates are odd.
            const int step = (j & 1) ? ((k & 1) ? kGridSide + 1 : 1) : kGridSide;
            const float nearSum = static_cast<float>(p0 + parent[i0 + step]);
            const float farSum = static_cast<float>(static_cast<qint64>(parent[i0 + 2 * step]) + parent[i0 - step]);
            // The weights 9/16 and -1/16 on two samples each add up to 1, so level ground stays
            // level. Near samples 10 and 20 with far samples 0 and 30 give 15.
            const float x = (nearSum * 0.5625f - farSum * 0.0625f) * scale;
            // Nearest integer, halves toward positive infinity (floor of x + 0.5, exact in double for every float
            // x); clamped to the int32 range first, which sums of int32 heights can leave.
            double t = static_cast<double>(x) + 0.5;
            if (!(t >= -2147483648.0))
                t = -2147483648.0;
            if (t > 2147483647.0)
                t = 2147483647.0;
            qint64 rounded = static_cast<qint64>(t);
            // The cast truncates toward zero, so negative fractions need one step down: -2.5 is
            // cast to -2 and becomes -3.
            if (static_cast<double>(rounded) > t)
                --rounded;
            child[k * kGridSide + j] = wrapToInt32(rounded * (qint64(1) << h));
        }
    }
}

void reconstructReliefTile(const qint32* parent, qint32* child, const qint32* residualGrid, int childLevel, int qx,
                           int qy)
{
    predictReliefFromParent(parent, child, qx, qy, childLevel);
    if (!residualGrid)
        return;
    for (int i = 0; i < kGridSize; ++i)
        child[i] = wrapToInt32(static_cast<qint64>(child[i]) + residualGrid[i]);
}

QVector<qint32> buildReliefTile(const QVector<qint32>& parent, int qx, int qy, const QVector<qint32>& residualGrid,
                                int childLevel)
{
    // An empty result signals a parent of the wrong size or a residual grid that is too short.
    if (parent.size() != kGridSize || (!residualGrid.isEmpty() && residualGrid.size() < kGridSize))
        return {};
    QVector<qint32> child(kGridSize);
    reconstructReliefTile(parent.constData(), child.data(), residualGrid.isEmpty() ? nullptr : residualGrid.constData(),
                          childLevel, qx, qy);
    return child;
}

// Covers samples 2 to 82, the area that reliefHeightAt maps to 0 to 1; extremes in the border do
// not count.
QPair<qint32, qint32> reliefMinMax(const qint32* grid)
{
    qint32 low = std::numeric_limits<qint32>::max();
    qint32 high = std::numeric_limits<qint32>::min();
    for (int row = 2; row <= 82; ++row)
        for (int column = 2; column <= 82; ++column) {
            const qint32 value = grid[row * kGridSide + column];
            low = std::min(low, value);
            high = std::max(high, value);
        }
    return {low, high};
}

float reliefHeightAt(const qint32* grid, double u, double v)
{
    const double x = u * 80.0 + 2.0;
    const double y = v * 80.0 + 2.0;
    // Corner indices clamped to the grid; a NaN position clamps to corner 0 and yields a NaN height.
    auto corner = [](double value) {
        if (!(value >= 0.0))
            return 0;
        // Sample 84 is the last one, so positions slightly outside 0 to 1 still interpolate within
        // the border.
        return value >= 84.0 ? 84 : static_cast<int>(value);
    };
    const int x0 = corner(std::floor(x));
    const int x1 = corner(std::ceil(x));
    const int y0 = corner(std::floor(y));
    const int y1 = corner(std::ceil(y));
    const float fx = static_cast<float>(x - x0);
    const float fy = static_cast<float>(y - y0);
    auto height = [grid](int column, int row) {
        return static_cast<float>(grid[row * kGridSide + column]) * 0.0078125f;
    };
    const float h00 = height(x0, y0);
    const float h11 = height(x1, y1);
    // Each cell is split along the diagonal from h00 to h11, and the height lies on the plane of
    // the triangle containing the point. Both formulas agree where fx equals fy, so the surface
    // has no step there.
    if (fy >= fx) {
        const float h01 = height(x0, y1);
        return h00 + (h01 - h00) * fy + (h11 - h01) * fx;
    }
    const float h10 = height(x1, y0);
    return h00 + (h10 - h00) * fx + (h11 - h10) * fy;
}
