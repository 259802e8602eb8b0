// Relief tile codec: residual bit stream, odd-point order, prediction from the parent, range and height look-up.
#include <gtest/gtest.h>

#include "net/ReliefTileCodec.h"

#include <QtEndian>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{
using relief::kGridSide;
using relief::kGridSize;

int at(int column, int row)
{
    return row * kGridSide + column;
}

QByteArray bytes(std::initializer_list<std::pair<int, uchar>> set, int size)
{
    QByteArray data(size, '\0');
    for (const auto& [index, value] : set)
        data[index] = static_cast<char>(value);
    return data;
}

// A buffer whose last byte is the last byte of a readable page, followed by an inaccessible page: any read past
// the end of the data faults.
class GuardedBuffer
{
public:
    explicit GuardedBuffer(const QByteArray& data)
    {
        m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_size = ((static_cast<size_t>(data.size()) + m_page - 1) / m_page + 1) * m_page;
        m_base = static_cast<char*>(mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        char* guard = m_base + m_size - m_page;
        mprotect(guard, m_page, PROT_NONE);
        m_data = guard - data.size();
        std::memcpy(m_data, data.constData(), static_cast<size_t>(data.size()));
        m_view = QByteArray::fromRawData(m_data, data.size());
    }
    ~GuardedBuffer() { munmap(m_base, m_size); }
    const QByteArray& data() const { return m_view; }

private:
    size_t m_page = 0;
    size_t m_size = 0;
    char* m_base = nullptr;
    char* m_data = nullptr;
    QByteArray m_view;
};

// Smooth parent heights (1/128 m units) with some detail, the same for every test.
QVector<qint32> sampleParent()
{
    QVector<qint32> grid(kGridSize);
    for (int row = 0; row < kGridSide; ++row)
        for (int column = 0; column < kGridSide; ++column)
            grid[at(column, row)] =
                static_cast<qint32>(128.0 * (300.0 * std::sin(column * 0.11) * std::cos(row * 0.07) + 5.0 * row));
    return grid;
}
} // namespace

TEST(ReliefOddPointTable, MortonOrderOfOddPoints)
{
    const QVector<quint16>& table = reliefOddPointTable();
    ASSERT_EQ(table.size(), 5376);
    // Morton keys 1, 2, 3, 5, 6, 7, 9: (1,0) (0,1) (1,1) (3,0) (2,1) (3,1) (1,2); key 4 is (2,0), both even.
    const int first[] = {at(1, 0), at(0, 1), at(1, 1), at(3, 0), at(2, 1), at(3, 1), at(1, 2)};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(table[i], first[i]) << i;
    std::vector<bool> seen(kGridSize, false);
    for (quint16 index : table) {
        const int column = index % kGridSide, row = index / kGridSide;
        EXPECT_TRUE((column | row) & 1) << column << "," << row;
        EXPECT_FALSE(seen[index]);
        seen[index] = true;
    }
    // Row bits weigh more than column bits of the same place: (83, 84) comes after (84, 83).
    EXPECT_EQ(table.last(), at(83, 84));
}

// Stream written bit by bit from the format (least significant bit first):
// block 0: width 2 (bits 0-4), shift 0 (5-9), codes 0, 1, 2, 3 then zeros (10-57);
// block 1: width 0 (58-62): exactly five bits;
// block 2: width 1 (63-67), shift 2 (68-72), codes 1, 0, 1 then zeros (73-96);
// blocks 3..223: width 0. 1202 bits, 151 bytes.
TEST(ReliefResiduals, DecodesHandWrittenStream)
{
    const QByteArray stream = bytes({{0, 0x02}, {1, 0x90}, {2, 0x03}, {7, 0x80}, {8, 0x20}, {9, 0x0A}}, 151);
    const QVector<quint16>& table = reliefOddPointTable();
    std::vector<qint32> expected(relief::kResidualGridSize, 0);
    expected[table[1]] = -1;  // m = 1
    expected[table[2]] = 1;   // m = 2
    expected[table[3]] = -2;  // m = 3
    expected[table[48]] = -4; // m = 1 << 2
    expected[table[50]] = -4;

    bool complete = false;
    const QVector<qint32> grid = decodeReliefResidualGrid(stream, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(grid.size(), relief::kResidualGridSize);
    for (int i = 0; i < relief::kResidualGridSize; ++i)
        ASSERT_EQ(grid[i], expected[i]) << "grid index " << i;

    // The same stream ending at an inaccessible page decodes the same (the reading window stays inside).
    GuardedBuffer guarded(stream);
    EXPECT_EQ(decodeReliefResidualGrid(guarded.data()), grid);
}

TEST(ReliefResiduals, ShortOrEmptyData)
{
    EXPECT_TRUE(decodeReliefResidualGrid(QByteArray()).isEmpty());

    // 224 zero widths: 1120 bits, 140 bytes, all residuals 0.
    bool complete = false;
    const QVector<qint32> zeros = decodeReliefResidualGrid(QByteArray(140, '\0'), &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(zeros, QVector<qint32>(relief::kResidualGridSize, 0));
    EXPECT_FALSE(decodeReliefResidualGrid(QByteArray(139, '\0'), &complete).isEmpty());
    EXPECT_FALSE(complete);

    // Truncated streams with wide blocks: reported incomplete, never read past the end.
    const QByteArray wide(400, '\xff');
    for (int size : {1, 2, 3, 4, 7, 64, 399}) {
        GuardedBuffer guarded(wide.left(size));
        decodeReliefResidualGrid(guarded.data(), &complete);
        EXPECT_FALSE(complete) << size;
    }
}

TEST(ReliefResiduals, EncoderRoundTrip)
{
    std::mt19937 random(7);
    const QVector<quint16>& table = reliefOddPointTable();
    for (int run = 0; run < 20; ++run) {
        std::vector<qint32> residuals(relief::kResidualGridSize, 0);
        for (int block = 0; block < relief::kBlockCount; ++block) {
            const int kind = static_cast<int>(random() % 4); // zero, small, shifted, wide
            for (int i = 0; i < relief::kBlockSize && kind != 0; ++i) {
                const qint32 value = static_cast<qint32>(random() % 2001) - 1000;
                residuals[table[block * relief::kBlockSize + i]] = kind == 1   ? value / 100
                                                                   : kind == 2 ? value * 64
                                                                               : value * 1000;
            }
        }
        // Extremes, alone in their blocks: the most negative value and a large shift.
        for (int i = 0; i < relief::kBlockSize; ++i)
            residuals[table[i]] = residuals[table[relief::kOddPointCount - 1 - i]] = 0;
        residuals[table[0]] = std::numeric_limits<qint32>::min();
        residuals[table[relief::kOddPointCount - 1]] = -(1 << 24);
        bool ok = false;
        const QByteArray stream = encodeReliefResiduals(residuals.data(), &ok);
        ASSERT_TRUE(ok);
        GuardedBuffer guarded(stream);
        bool complete = false;
        const QVector<qint32> decoded = decodeReliefResidualGrid(guarded.data(), &complete);
        EXPECT_TRUE(complete);
        ASSERT_EQ(decoded.size(), relief::kResidualGridSize);
        EXPECT_TRUE(std::equal(residuals.begin(), residuals.end(), decoded.begin())) << "run " << run;
    }

    std::vector<qint32> zero(relief::kResidualGridSize, 0);
    EXPECT_EQ(encodeReliefResiduals(zero.data()), QByteArray(140, '\0'));

    bool ok = true;
    std::vector<qint32> even = zero;
    even[at(2, 4)] = 5; // both coordinates even: no place in the stream
    EXPECT_TRUE(encodeReliefResiduals(even.data(), &ok).isEmpty());
    EXPECT_FALSE(ok);
    std::vector<qint32> wide = zero;
    wide[at(1, 0)] = (1 << 26) + 1; // needs a 28-bit code
    EXPECT_TRUE(encodeReliefResiduals(wide.data(), &ok).isEmpty());
    EXPECT_FALSE(ok);
}

TEST(ReliefLevel0, RawLittleEndianGrid)
{
    QByteArray data(relief::kLevel0DataSize, '\0');
    data[0] = '\x01';
    data[1] = '\x02';
    data[2] = '\x03';
    data[3] = '\x84';
    data[4 * 7224] = '\x80';
    const QVector<qint32> grid = reliefGridFromLevel0Data(data);
    ASSERT_EQ(grid.size(), kGridSize);
    EXPECT_EQ(grid[0], static_cast<qint32>(0x84030201u));
    EXPECT_EQ(grid[7224], 0x80);
    EXPECT_EQ(reliefLevel0Data(grid), data);
    EXPECT_TRUE(reliefGridFromLevel0Data(data.left(28899)).isEmpty());
    EXPECT_TRUE(reliefGridFromLevel0Data(data + '\0').isEmpty());
}

// Four-point rule with hand-computed values: x = ((p0 + p1) 9/16 - (p2 + p-1) 1/16) / 2^h, rounded half up,
// shifted back by h.
TEST(ReliefPrediction, MidpointRuleRoundingAndQuantisation)
{
    struct Case
    {
        int level;
        qint32 pm1, p0, p1, p2;
        qint32 expected;
    } cases[] = {
        {5, 0, 1280, 2560, 0, 17 * 128}, // 16.875 -> 17, metres below level 12
        {5, 0, 0, 0, -5120, 3 * 128},    // 2.5 -> 3
        {5, 0, 0, 0, 5120, -2 * 128},    // -2.5 -> -2 (halves toward +infinity)
        {11, 0, 100, 100, 0, 128},       // h = 7: 0.88 -> 1 m
        {12, 0, 100, 100, 0, 128},       // h = 6: 112.5 / 64 = 1.76 -> 2, times 64
        {17, 0, 3, 4, 0, 4},             // h = 1: 3.9375 / 2 = 1.97 -> 2, times 2
        {18, 0, 3, 4, 0, 4},             // h = 0: 3.9375 -> 4
        {25, 16, 3, 4, 0, 3},            // h stays 0: 3.9375 - 1 -> 3
    };
    for (const Case& c : cases) {
        // Child column 1 of quadrant (0, 0): p0 at parent column 1, row 1 (child row 0); steps along the row.
        QVector<qint32> parent(kGridSize, 0);
        parent[at(0, 1)] = c.pm1;
        parent[at(1, 1)] = c.p0;
        parent[at(2, 1)] = c.p1;
        parent[at(3, 1)] = c.p2;
        const QVector<qint32> child = buildReliefTile(parent, 0, 0, {}, c.level);
        ASSERT_EQ(child.size(), kGridSize);
        EXPECT_EQ(child[at(1, 0)], c.expected) << "level " << c.level << " p0 " << c.p0;
    }
}

// With parent heights linear in column and row, every prediction is the exact value at the child point: this pins
// the parent point of each child point, the step direction (along the row, the column or the diagonal) and the
// quadrant offsets.
TEST(ReliefPrediction, LinearParentGivesExactChildForEveryQuadrant)
{
    QVector<qint32> parent(kGridSize);
    for (int row = 0; row < kGridSide; ++row)
        for (int column = 0; column < kGridSide; ++column)
            parent[at(column, row)] = 1000 * column + 14 * row;
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            const QVector<qint32> child = buildReliefTile(parent, qx, qy, {}, 18);
            ASSERT_EQ(child.size(), kGridSize);
            int wrong = 0;
            for (int k = 0; k < kGridSide; ++k)
                for (int j = 0; j < kGridSide; ++j) {
                    // Child point j lies at parent column qx * 40 + 1 + j / 2.
                    const double pc = qx * 40 + 1 + j / 2.0, pr = qy * 40 + 1 + k / 2.0;
                    wrong += child[at(j, k)] != static_cast<qint32>(1000 * pc + 14 * pr);
                }
            EXPECT_EQ(wrong, 0) << "quadrant " << qx << "," << qy;
        }
}

TEST(ReliefPrediction, ResidualsCorrectOddPointsOnly)
{
    const QVector<qint32> parent = sampleParent();
    const QVector<qint32> predicted = buildReliefTile(parent, 1, 0, {}, 9);
    // An all-zero stream (140 bytes) changes nothing.
    EXPECT_EQ(buildReliefTile(parent, 1, 0, decodeReliefResidualGrid(QByteArray(140, '\0')), 9), predicted);

    std::vector<qint32> residuals(relief::kResidualGridSize, 0);
    residuals[at(3, 2)] = 256;
    residuals[at(83, 83)] = -640;
    const QVector<qint32> grid = decodeReliefResidualGrid(encodeReliefResiduals(residuals.data()));
    const QVector<qint32> child = buildReliefTile(parent, 1, 0, grid, 9);
    ASSERT_EQ(child.size(), kGridSize);
    for (int i = 0; i < kGridSize; ++i)
        EXPECT_EQ(child[i], predicted[i] + residuals[i]) << i;
    // Even points keep the parent's values: child (2, 2) of quadrant (1, 0) is parent (42, 2).
    EXPECT_EQ(child[at(2, 2)], parent[at(42, 2)]);
    EXPECT_EQ(child[at(84, 84)], parent[at(83, 43)]);

    EXPECT_TRUE(buildReliefTile(parent.mid(1), 0, 0, {}, 3).isEmpty());
    EXPECT_TRUE(buildReliefTile(parent, 0, 0, QVector<qint32>(100, 0), 3).isEmpty());
}

TEST(ReliefRange, ApronIsIgnored)
{
    const int apron[][2] = {{0, 40}, {1, 40}, {83, 40}, {84, 40}, {40, 0}, {40, 1}, {40, 83}, {40, 84}, {0, 0}};
    for (const auto& point : apron) {
        QVector<qint32> grid(kGridSize, 500);
        grid[at(2, 2)] = -7;
        grid[at(82, 82)] = 900;
        grid[at(point[0], point[1])] = 1 << 30;
        grid[at(point[1], point[0])] = -(1 << 30);
        const QPair<qint32, qint32> range = reliefMinMax(grid.constData());
        EXPECT_EQ(range.first, -7) << point[0] << "," << point[1];
        EXPECT_EQ(range.second, 900) << point[0] << "," << point[1];
    }
}

TEST(ReliefHeight, CornersAndTriangles)
{
    QVector<qint32> grid(kGridSize, 0);
    grid[at(2, 2)] = 1280;   // 10 m
    grid[at(82, 82)] = -256; // -2 m
    EXPECT_FLOAT_EQ(reliefHeightAt(grid.constData(), 0.0, 0.0), 10.0f);
    EXPECT_FLOAT_EQ(reliefHeightAt(grid.constData(), 1.0, 1.0), -2.0f);

    // Cell (10, 20): h00 = 0, h10 = 1 m, h01 = 2 m, h11 = 10 m. Above the diagonal (fy >= fx) the triangle
    // (x0,y0) (x0,y1) (x1,y1), below it (x0,y0) (x1,y0) (x1,y1).
    grid[at(11, 20)] = 128;
    grid[at(10, 21)] = 256;
    grid[at(11, 21)] = 1280;
    auto u = [](double x) { return (x - 2.0) / 80.0; };
    EXPECT_NEAR(reliefHeightAt(grid.constData(), u(10.25), u(20.5)), 0 + 2 * 0.5 + 8 * 0.25, 1e-4);
    EXPECT_NEAR(reliefHeightAt(grid.constData(), u(10.5), u(20.25)), 0 + 1 * 0.5 + 9 * 0.25, 1e-4);
    EXPECT_NEAR(reliefHeightAt(grid.constData(), u(11.0), u(21.0)), 10.0, 1e-4);

    // Equal corners give that height whatever the fractions; positions outside the tile clamp to the grid.
    QVector<qint32> flat(kGridSize, -333);
    for (double f : {0.0, 0.013, 0.5, 0.987, 1.0, -3.0, 7.0})
        EXPECT_FLOAT_EQ(reliefHeightAt(flat.constData(), f, 1.0 - f), -333 / 128.0f) << f;
}
