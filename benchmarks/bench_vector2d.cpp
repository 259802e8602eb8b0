// Label placement of 10 000 candidates (placing and the collision pass), and queries of the rectangle tree
// beside boost::geometry's R-tree built over the same rectangles and asked the same queries.
#include "BenchmarkRatios.h"

#include "view2d/CRectTree.h"
#include "view2d/LabelPlacement.h"
#include "view2d/SCachedTexTile.h"

#include <benchmark/benchmark.h>

// Boost's own headers include one of its deprecated headers, which prints a note in every build.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <QRandomGenerator>

#include <memory>
#include <vector>

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace
{
// Times label placement on one tile of synthetic candidates, and the building and querying of
// CRectTree beside Boost's R-tree. The inputs come from generators with fixed seeds, and both
// trees receive the same rectangles, so their times and hit counts can be compared directly. Input
// is prepared outside the timed loops. The main function pairs the tree benchmarks by name to
// report their ratios.
constexpr int kCount = 10000;
constexpr double kU = 1.0 / 2048.0; // units per pixel: the unit square is 2048 pixels wide

// Label-sized rectangles (20..120 x 10..30 pixels) over the unit square.
std::vector<QRectF> labelRects(quint32 seed)
{
    QRandomGenerator random(seed);
    std::vector<QRectF> rects;
    rects.reserve(kCount);
    // Only the corner is kept inside the unit square: a rectangle 100 pixels wide at x = 0.99 ends
    // near 1.04. The order in which the four random arguments are evaluated is up to the compiler,
    // so another compiler may produce other rectangles from the same seed.
    for (int i = 0; i < kCount; ++i)
        rects.emplace_back(random.bounded(1.0), random.bounded(1.0), (20 + random.bounded(100)) * kU,
                           (10 + random.bounded(20)) * kU);
    return rects;
}

// Adapts a plain vector to the interface the tree reads from. The tree is given a pointer to it,
// so the benchmarks declare the list before the tree and it outlives the tree. The index is not
// range-checked.
struct VectorList : IRectList
{
    std::vector<QRectF> rects;
    QRectF rect(int i) const override { return rects[size_t(i)]; }
    int count() const override { return int(rects.size()); }
};

// 10 000 candidates on one tile: mostly point labels of one or two lines, some area and path labels.
std::unique_ptr<SCachedTexTile> candidateTile()
{
    QRandomGenerator random(7);
    auto tile = std::make_unique<SCachedTexTile>();
    for (int i = 0; i < kCount; ++i) {
        STileLabel l;
        l.priority = random.bounded(50u);
        // Just 50 priorities for 10 000 labels, so about 200 labels share each one and ties are
        // common.
        l.color = Qt::black;
        const QPointF anchor(random.bounded(1.0), random.bounded(1.0));
        // Values 0 to 6 make point labels (0 to 3 with one line, 4 to 6 with two), 7 and 8 area
        // labels, and 9 a path label: roughly 70, 20 and 10 percent.
        const int kind = random.bounded(10);
        if (kind < 7) {
            // The label's kind is packed into the flags from bit 24 up; the other two branches do
            // the same.
            l.labelFlags = 1 | (quint32(STileLabel::KindPoint) << 24);
            l.anchor = anchor;
            l.lines = kind < 4 ? QStringList{"name"} : QStringList{"two", "lines"};
            // One size for each line of text, so the two lists stay the same length.
            for (int k = 0; k < l.lines.size(); ++k)
                l.lineSizes.append(QSize(20 + random.bounded(80), 12));
        } else if (kind < 9) {
            l.labelFlags = 1 | (quint32(STileLabel::KindArea) << 24);
            l.anchor = anchor;
            // Centres the area on the anchor. Its 0.02 units are about 41 pixels, narrower than
            // the 60 pixel text.
            l.rectPos = anchor - QPointF(0.01, 0.01);
            l.rectSize = QPointF(0.02, 0.02);
            l.lines = QStringList{"area"};
            l.lineSizes = {QSize(60, 12)};
            l.textWidth = 60;
            l.textHeight = 12;
        } else {
            l.labelFlags = 1 | (quint32(STileLabel::KindPath) << 24) | (4u << 16);
            l.lines = QStringList{"road"};
            l.textWidth = 50;
            l.textHeight = 12;
            // The path is about 233 pixels long (200 across, 120 down), well over the 50 pixel
            // text width.
            const QPolygonF line(QVector<QPointF>{anchor, anchor + QPointF(200 * kU, 120 * kU)});
            l.paths.append(qMakePair(line, QVector<float>{0.25f, 0.75f}));
        }
        tile->labels.append(l);
    }
    return tile;
}

void BM_PlaceLabels(benchmark::State& state)
{
    const auto tile = candidateTile();
    // The list holds a plain pointer; the unique_ptr above keeps ownership and must live through
    // the loop.
    const QList<SCachedTexTile*> tiles{tile.get()};
    SLabelView view;
    // Covers the whole unit square, so no anchor lies outside the view.
    view.visiblePolygon = QPolygonF(QRectF(0, 0, 1, 1));
    view.unitsPerPixel = kU;
    int accepted = 0;
    for (auto _ : state) {
        const QVector<SPlacedLabel> placed = placeLabels(tiles, view);
        accepted = acceptLabels(placed).size();
        benchmark::DoNotOptimize(accepted);
    }
    state.counters["accepted"] = accepted;
    // Counts candidates, not accepted labels, so the rate does not depend on how many survive the
    // collision pass.
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_PlaceLabels)->Unit(benchmark::kMillisecond);

void BM_RectTreeBuild(benchmark::State& state)
{
    VectorList list;
    list.rects = labelRects(1);
    for (auto _ : state) {
        // The tree is also destroyed within the iteration, so its release is part of the time, as
        // in the Boost counterpart.
        CRectTree tree(&list);
        benchmark::DoNotOptimize(tree.nodes().data());
    }
}
BENCHMARK(BM_RectTreeBuild)->Unit(benchmark::kMicrosecond);

using BoostBox = bg::model::box<bg::model::point<double, 2, bg::cs::cartesian>>;
using BoostValue = std::pair<BoostBox, int>;

// Boost wants the minimum and maximum corners, while QRectF stores a corner and a size: x 0.5 with
// width 0.1 becomes 0.5 to 0.6.
BoostBox toBox(const QRectF& r)
{
    return BoostBox({r.x(), r.y()}, {r.x() + r.width(), r.y() + r.height()});
}

// Pairs each box with its index in the list, so that a hit can be traced back to its rectangle.
std::vector<BoostValue> boostValues(const std::vector<QRectF>& rects)
{
    std::vector<BoostValue> values;
    values.reserve(rects.size());
    for (size_t i = 0; i < rects.size(); ++i)
        values.emplace_back(toBox(rects[i]), int(i));
    return values;
}

void BM_BoostRtreeBuild(benchmark::State& state)
{
    const std::vector<BoostValue> values = boostValues(labelRects(1));
    for (auto _ : state) {
        bgi::rtree<BoostValue, bgi::quadratic<16>> tree(values.begin(), values.end()); // packed bulk load
        benchmark::DoNotOptimize(tree.size());
    }
}
BENCHMARK(BM_BoostRtreeBuild)->Unit(benchmark::kMicrosecond);

// Each rectangle asked once against all (the collision pass's pattern).
void BM_RectTreeQueries(benchmark::State& state)
{
    VectorList list;
    list.rects = labelRects(1);
    const CRectTree tree(&list);
    // Declared outside the loops so that its memory can be reused from query to query.
    QVector<int> hits;
    size_t total = 0;
    for (auto _ : state) {
        // Starts again in each iteration, so the counter shows the hits of one pass, not a sum
        // that grows with the iteration count.
        total = 0;
        for (const QRectF& r : list.rects) {
            hits.clear();
            tree.intersecting(r, hits);
            total += size_t(hits.size());
        }
        benchmark::DoNotOptimize(total);
    }
    state.counters["hits"] = double(total);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_RectTreeQueries)->Unit(benchmark::kMicrosecond);

void BM_BoostRtreeQueries(benchmark::State& state)
{
    const std::vector<QRectF> rects = labelRects(1);
    const std::vector<BoostValue> values = boostValues(rects);
    const bgi::rtree<BoostValue, bgi::quadratic<16>> tree(values.begin(), values.end());
    std::vector<BoostValue> hits;
    size_t total = 0;
    for (auto _ : state) {
        // Each rectangle also finds itself, and an overlapping pair is counted from both sides:
        // two overlapping rectangles alone would give 4 hits.
        total = 0;
        for (const QRectF& r : rects) {
            hits.clear();
            // intersects() counts touching edges, as the rectangle tree does.
            tree.query(bgi::intersects(toBox(r)), std::back_inserter(hits));
            total += hits.size();
        }
        benchmark::DoNotOptimize(total);
    }
    // Comparable with the counter of the same name in BM_RectTreeQueries, as both ask the same
    // queries over the same rectangles.
    state.counters["hits"] = double(total);
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_BoostRtreeQueries)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
    // The second name in an entry is the one compared against. BM_PlaceLabels has no counterpart
    // and so appears in no ratio.
    return benchratio::runBenchmarks(argc, argv,
                                     {{"rectangle tree build / boost R-tree", "BM_RectTreeBuild", "BM_BoostRtreeBuild"},
                                      {"rectangle tree queries / boost R-tree", "BM_RectTreeQueries",
                                       "BM_BoostRtreeQueries"}});
}
