// Label placement by priority without overlap, and the rectangle tree against a brute-force search.
#include "view2d/CRectTree.h"
#include "view2d/LabelPlacement.h"
#include "view2d/SCachedTexTile.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace
{
constexpr double kU = 1.0 / 1024.0; // units per pixel of the test view

SLabelView testView(float rotation = 0.0f)
{
    SLabelView view;
    view.visiblePolygon = QPolygonF(QRectF(0, 0, 1, 1));
    view.unitsPerPixel = kU;
    view.rotation = rotation;
    return view;
}

// A point label of one 40 x 10 pixel line; its box starts 2 pixels above the anchor, centred on it.
STileLabel pointLabel(quint32 priority, QPointF anchor, int style = 1)
{
    STileLabel l;
    l.priority = priority;
    l.labelFlags = quint32(style) | (quint32(STileLabel::KindPoint) << 24);
    l.anchor = anchor;
    l.lines = QStringList{QStringLiteral("x%1").arg(priority)};
    l.lineSizes = {QSize(40, 10)};
    l.color = Qt::black;
    return l;
}

QPolygonF poly(std::initializer_list<QPointF> points)
{
    return QPolygonF(QVector<QPointF>(points));
}

QPair<QPolygonF, QVector<float>> pathAt(const QPolygonF& line, float t)
{
    return qMakePair(line, QVector<float>{t});
}

struct Tiles
{
    std::vector<std::unique_ptr<SCachedTexTile>> owned;
    QList<SCachedTexTile*> list;

    SCachedTexTile& add(const QList<STileLabel>& labels, quint8 mask = 15)
    {
        owned.push_back(std::make_unique<SCachedTexTile>());
        owned.back()->labels = labels;
        owned.back()->quarterMask = mask;
        list.append(owned.back().get());
        return *owned.back();
    }
};

QStringList acceptedTexts(const Tiles& tiles, const SLabelView& view = testView())
{
    const QVector<SPlacedLabel> placed = placeLabels(tiles.list, view);
    QStringList texts;
    for (int i : acceptLabels(placed))
        texts << placed[i].lines.join('|');
    return texts;
}
} // namespace

// Priority order, ties (the later candidate wins), edges that only touch, partly drawn tiles.
TEST(LabelPlacement, PriorityTiesAndTouching)
{
    const QPointF a(0.5, 0.5);
    {
        Tiles tiles;
        tiles.add({pointLabel(5, a), pointLabel(3, a + QPointF(10 * kU, 0))});
        EXPECT_EQ(acceptedTexts(tiles), QStringList{"x3"}) << "the lower priority value is placed first";
    }
    {
        STileLabel first = pointLabel(4, a);
        first.lines = QStringList{"first"};
        STileLabel second = pointLabel(4, a + QPointF(0, 5 * kU));
        second.lines = QStringList{"second"};
        Tiles tiles;
        tiles.add({first, second});
        EXPECT_EQ(acceptedTexts(tiles), QStringList{"second"}) << "same priority: the later one is drawn";
    }
    {
        // Boxes 40 pixels wide: anchors 40 pixels apart touch at an edge; 41 apart they are free.
        Tiles touching;
        touching.add({pointLabel(1, a), pointLabel(2, a + QPointF(40 * kU, 0))});
        EXPECT_EQ(acceptedTexts(touching).size(), 1);
        Tiles apart;
        apart.add({pointLabel(1, a), pointLabel(2, a + QPointF(41 * kU, 0))});
        EXPECT_EQ(acceptedTexts(apart).size(), 2);
    }
    {
        Tiles tiles;
        tiles.add({pointLabel(1, a)}, 7);
        tiles.add({pointLabel(2, a + QPointF(0.1, 0))}, 15);
        EXPECT_EQ(acceptedTexts(tiles), QStringList{"x2"}) << "a tile drawn in part shows no labels";
    }
    {
        Tiles tiles;
        tiles.add({pointLabel(1, QPointF(1.5, 0.5)), pointLabel(2, a)});
        EXPECT_EQ(acceptedTexts(tiles), QStringList{"x2"}) << "outside the view: not placed";
    }
}

TEST(LabelPlacement, PointLinesStackUpwardsFromTheLast)
{
    STileLabel l = pointLabel(1, QPointF(0.5, 0.5));
    l.labelFlags |= 3 << 16; // 3 pixels of extra gap
    l.lines = QStringList{"top", "bottom"};
    l.lineSizes = {QSize(20, 10), QSize(40, 12)};
    Tiles tiles;
    tiles.add({l});
    const QVector<SPlacedLabel> placed = placeLabels(tiles.list, testView());
    ASSERT_EQ(placed.size(), 1);
    const SPlacedLabel& p = placed[0];
    EXPECT_NEAR(p.positions[1].x(), 0.5 - 20 * kU, 1e-12);
    EXPECT_NEAR(p.positions[1].y(), 0.5 + 5 * kU, 1e-12);
    EXPECT_NEAR(p.positions[0].x(), 0.5 - 10 * kU, 1e-12);
    EXPECT_NEAR(p.positions[0].y(), 0.5 + 17 * kU, 1e-12);
    EXPECT_NEAR(p.rect.left(), 0.5 - 20 * kU, 1e-12);
    EXPECT_NEAR(p.rect.top(), 0.5 + 5 * kU, 1e-12);
    EXPECT_NEAR(p.rect.width(), 40 * kU, 1e-12);
    EXPECT_NEAR(p.rect.height(), 22 * kU, 1e-12);
    EXPECT_EQ(p.textColor, QColor(Qt::black));
    EXPECT_EQ(p.secondColor, QColor(230, 230, 230, 255));
    EXPECT_EQ(p.background, 1);
}

// Areas and paths whose text does not fit: dropped without a fallback, otherwise placed inside or beside.
TEST(LabelPlacement, FitAndFallbackOptions)
{
    struct Case
    {
        const char* name;
        quint32 options; // bits 27..29
        bool fits;
        int placed; // 0 dropped, 1 centred on the anchor, 2 above the rectangle
    };
    const quint32 b27 = 1u << 27, b28 = 1u << 28, b29 = 1u << 29;
    const Case cases[] = {
        {"no options, does not fit", 0, false, 2},     {"fallback only, does not fit", b27, false, 0},
        {"fallback only, fits", b27, true, 1},         {"fallback and inside", b27 | b28, false, 1},
        {"fallback and outside", b27 | b29, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STileLabel area;
        area.labelFlags = c.options | 1;
        area.anchor = QPointF(0.5, 0.5);
        area.rectPos = QPointF(0.45, 0.45);
        area.rectSize = c.fits ? QPointF(0.1, 0.1) : QPointF(10 * kU, 10 * kU);
        area.lines = QStringList{"lake"};
        area.lineSizes = {QSize(40, 10)};
        area.textWidth = 40;
        area.textHeight = 10;
        Tiles tiles;
        tiles.add({area});
        const QVector<SPlacedLabel> placed = placeLabels(tiles.list, testView());
        ASSERT_EQ(placed.size(), c.placed == 0 ? 0 : 1);
        if (c.placed == 1) {
            EXPECT_NEAR(placed[0].rect.center().y(), 0.5, 1e-12);
        } else if (c.placed == 2) {
            EXPECT_NEAR(placed[0].rect.top(), 0.45 + area.rectSize.y() / 2 + area.rectSize.y() / 2 + 2 * kU, 1e-12);
        }

        STileLabel path;
        path.labelFlags = c.options | 1 | (quint32(STileLabel::KindPath) << 24) | (quint32(c.fits ? 12 : 4) << 16);
        path.lines = QStringList{"road"};
        path.textWidth = 40;
        path.textHeight = 10;
        path.paths.append(pathAt(poly({QPointF(0.4, 0.5), QPointF(0.6, 0.5)}), 0.5f));
        Tiles pathTiles;
        pathTiles.add({path});
        const QVector<SPlacedLabel> onPath = placeLabels(pathTiles.list, testView());
        ASSERT_EQ(onPath.size(), c.placed == 0 ? 0 : 1);
        if (c.placed == 1) {
            EXPECT_FLOAT_EQ(onPath[0].offset, -3.0f) << "on the line";
        } else if (c.placed == 2) {
            EXPECT_FLOAT_EQ(onPath[0].offset, (c.fits ? 12 : 4) * 0.5f + 2.0f) << "beside the line";
        }
    }
}

// A label along a diagonal path collides through its turned box, not its bounding rectangle.
TEST(LabelPlacement, PathLabelBesideAPointLabel)
{
    STileLabel path;
    path.priority = 1;
    path.labelFlags = 1 | (quint32(STileLabel::KindPath) << 24) | (1u << 27) | (20u << 16);
    path.lines = QStringList{"diagonal"};
    path.textWidth = 200;
    path.textHeight = 10;
    path.paths.append(pathAt(poly({QPointF(0.5, 0.5), QPointF(0.5 + 400 * kU, 0.5 + 400 * kU)}), 0.5f));
    // The path label's centre is at 200 px along both axes; a point label in the empty corner of its bounding box.
    STileLabel corner = pointLabel(2, QPointF(0.5 + 250 * kU, 0.5 + 140 * kU));
    STileLabel onTop = pointLabel(3, QPointF(0.5 + 200 * kU, 0.5 + 195 * kU));
    Tiles tiles;
    tiles.add({path, corner, onTop});
    const QVector<SPlacedLabel> placed = placeLabels(tiles.list, testView());
    ASSERT_EQ(placed.size(), 3);
    EXPECT_TRUE(placed[0].rect.intersects(placed[1].rect)) << "bounding rectangles overlap";
    EXPECT_EQ(acceptedTexts(tiles), (QStringList{"diagonal", "x2"}));
}

// The text of a marker goes to the side its vector points to on screen; markers are placed even off screen.
TEST(LabelPlacement, MarkerSideFollowsTheRotation)
{
    STileLabel marker;
    marker.labelFlags = 2 | (1u << 8) | (quint32(STileLabel::KindPoint) << 24) | STileLabel::kMarkerBit;
    marker.color = QColor(200, 100, 0, 255);
    marker.lines = QStringList{"m"};
    marker.textWidth = 40;
    marker.textHeight = 10;
    marker.markers.append({QPointF(0.5, 0.5), QPointF(1, 0)});
    marker.markers.append({QPointF(5.0, 5.0), QPointF(1, 0)});
    Tiles tiles;
    tiles.add({marker});

    // Both entries share the candidate's priority, so the later one comes first.
    QVector<SPlacedLabel> level = placeLabels(tiles.list, testView(0.0f));
    ASSERT_EQ(level.size(), 2);
    EXPECT_GT(level[0].positions[0].x(), 4.0) << "markers are placed off screen too";
    level.removeFirst();
    EXPECT_EQ(level[0].direction[0], 1.0);
    EXPECT_NEAR(level[0].positions[0].x(), 0.5 - 10 * kU, 1e-12);
    EXPECT_EQ(level[0].textColor, QColor(55, 155, 255, 255));
    EXPECT_EQ(level[0].secondColor, marker.color);
    EXPECT_EQ(level[0].background, 0);

    QVector<SPlacedLabel> turned = placeLabels(tiles.list, testView(150.0f));
    ASSERT_EQ(turned.size(), 2);
    turned.removeFirst();
    EXPECT_EQ(turned[0].direction[0], -1.0) << "flipped to read left to right on screen";
    EXPECT_NEAR(turned[0].positions[0].x(), 0.5 + 10 * kU, 1e-12);
}

// ---- rectangle tree ----

namespace
{
struct VectorList : IRectList
{
    std::vector<QRectF> rects;
    QRectF rect(int i) const override { return rects[size_t(i)]; }
    int count() const override { return int(rects.size()); }
};

std::vector<int> bruteForce(const std::vector<QRectF>& rects, const QRectF& q)
{
    std::vector<int> hits;
    for (size_t i = 0; i < rects.size(); ++i) {
        const QRectF& r = rects[i];
        if (!(q.left() > r.right() || r.left() > q.right() || q.top() > r.bottom() || r.top() > q.bottom()))
            hits.push_back(int(i));
    }
    return hits;
}
} // namespace

TEST(RectTree, ShapeOfSmallTrees)
{
    VectorList list;
    {
        CRectTree empty(&list);
        EXPECT_EQ(empty.boundingRect().x(), std::numeric_limits<double>::infinity());
        EXPECT_EQ(empty.boundingRect().width(), -std::numeric_limits<double>::infinity());
        EXPECT_EQ(empty.boundingRect().height(), -std::numeric_limits<double>::infinity());
        EXPECT_TRUE(empty.intersecting(QRectF(-1e9, -1e9, 2e9, 2e9)).isEmpty());
    }
    for (int i = 0; i < 10; ++i)
        list.rects.push_back(QRectF(i, 0, 1, 1));
    {
        CRectTree ten(&list);
        ASSERT_EQ(ten.nodes().size(), 1u);
        EXPECT_EQ(ten.nodes()[0].flag, 1);
        EXPECT_EQ(ten.boundingRect(), QRectF(0, 0, 10, 1));
    }
    list.rects.push_back(QRectF(10, 0, 1, 1));
    CRectTree eleven(&list);
    ASSERT_EQ(eleven.nodes().size(), 3u);
    EXPECT_EQ(eleven.nodes()[0].flag, 0);
    EXPECT_EQ(eleven.nodes()[1].flag, 1);
    EXPECT_EQ(eleven.nodes()[2].flag, 1);
    // Centres below x = 5.5 go left: items 0..4 (far edge 5); the right side starts at item 5 (near edge 5).
    EXPECT_EQ(eleven.nodes()[0].leftMax, 5.0);
    EXPECT_EQ(eleven.nodes()[0].rightMin, 5.0);
    EXPECT_EQ(eleven.intersecting(QRectF(5, 0.5, 0, 0)), (QVector<int>{4, 5})) << "an edge touches both sides";
}

// Random rectangles (with zero-sized and coincident ones) against the brute-force search: same sets of hits.
TEST(RectTree, MatchesBruteForce)
{
    QRandomGenerator random(20261214);
    for (int round = 0; round < 40; ++round) {
        VectorList list;
        const int count = int(random.bounded(0, 600));
        for (int i = 0; i < count; ++i) {
            const double w = random.bounded(4) == 0 ? 0.0 : random.bounded(50.0);
            const double h = random.bounded(4) == 0 ? 0.0 : random.bounded(50.0);
            // Integer corners make touching edges frequent.
            list.rects.push_back(QRectF(std::floor(random.bounded(1000.0)), std::floor(random.bounded(1000.0)),
                                        std::floor(w), std::floor(h)));
            if (random.bounded(20) == 0)
                list.rects.push_back(list.rects.back());
        }
        const CRectTree tree(&list);
        for (int q = 0; q < 50; ++q) {
            const QRectF query(std::floor(random.bounded(1100.0)) - 50, std::floor(random.bounded(1100.0)) - 50,
                               std::floor(random.bounded(120.0)), std::floor(random.bounded(120.0)));
            QVector<int> hits = tree.intersecting(query);
            std::sort(hits.begin(), hits.end());
            const std::vector<int> expected = bruteForce(list.rects, query);
            ASSERT_EQ(std::vector<int>(hits.begin(), hits.end()), expected) << "round " << round << " query " << q;
        }
    }
}

// All items with one centre: the partition makes no progress, the depth limit ends the build.
TEST(RectTree, CoincidentItemsEndAtTheDepthLimit)
{
    VectorList list;
    list.rects.assign(1000, QRectF(3, 3, 2, 2));
    const CRectTree tree(&list);
    EXPECT_LT(tree.nodes().size(), 200u);
    EXPECT_EQ(tree.intersecting(QRectF(5, 5, 1, 1)).size(), 1000);
    EXPECT_TRUE(tree.intersecting(QRectF(5.01, 5, 1, 1)).isEmpty());
}
