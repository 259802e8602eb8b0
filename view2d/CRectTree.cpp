/*
 * Sorts a list's rectangles into a fixed binary tree and finds those that touch a query rectangle.
 * The constructor copies the rectangles, lets build permute the item numbers until each node
 * covers one contiguous range, then puts the copy in that same order. A query starts at node 0,
 * switches between x and y in step with build, and skips a child whose bound lies beyond the
 * query.
 */
#include "view2d/CRectTree.h"

#include <limits>
#include <numeric>
#include <utility>

static_assert(sizeof(CRectTree::Node) == 32, "tree nodes are 32 bytes");

namespace
{
inline double nearEdge(const QRectF& r, int axis)
{
    return axis == 0 ? r.x() : r.y();
}
inline double farEdge(const QRectF& r, int axis)
{
    return axis == 0 ? r.x() + r.width() : r.y() + r.height();
}
inline double centre(const QRectF& r, int axis)
{
    return axis == 0 ? r.x() + r.width() / 2.0 : r.y() + r.height() / 2.0;
}
} // namespace

CRectTree::CRectTree(const IRectList* list)
{
    const double inf = std::numeric_limits<double>::infinity();
    m_x0 = m_y0 = inf;
    m_x1 = m_y1 = -inf;
    const int count = list ? list->count() : 0;
    m_index.resize(size_t(count));
    std::iota(m_index.begin(), m_index.end(), 0);
    m_rects.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const QRectF r = list->rect(i);
        m_rects.push_back(r);
        m_x0 = std::min(m_x0, r.x());
        m_y0 = std::min(m_y0, r.y());
        m_x1 = std::max(m_x1, r.x() + r.width());
        m_y1 = std::max(m_y1, r.y() + r.height());
    }
    m_nodes.reserve(size_t(count / kLeafSize * 2 + 1));
    // Slot 0 is the root: build fills a slot that its caller has already made, and search starts
    // here.
    m_nodes.emplace_back();
    build(0, 0, count, Box{{m_x0, m_y0}, {m_x1, m_y1}}, 0);
    // Leaves scan their rectangles in index order: keep them contiguous.
    std::vector<QRectF> ordered(static_cast<size_t>(count));
    for (size_t p = 0; p < size_t(count); ++p)
        ordered[p] = m_rects[size_t(m_index[p])];
    m_rects.swap(ordered);
}

void CRectTree::build(int node, int first, int last, const Box& box, int depth)
{
    if (last - first <= kLeafSize) {
        m_nodes[size_t(node)] = Node{0.0, 0.0, 1, first, last, 0};
        return;
    }
    const int axis = depth & 1;
    const double mid = (box.min[axis] + box.max[axis]) / 2.0;
    // These bounds come from real edges, not from mid, so the two sides may overlap. With mid 50,
    // a rectangle spanning 20 to 70 has centre 45 and goes left with leftMax 70, while one
    // spanning 40 to 70 has centre 55 and goes right with rightMin 40; a query from 45 to 60
    // descends into both.
    double leftMax = box.min[axis];
    double rightMin = box.max[axis];
    // Items whose centre lies below mid to the front, all others to the back.
    int lo = first;
    int hi = last;
    while (lo < hi) {
        const QRectF& r = m_rects[size_t(m_index[size_t(lo)])];
        if (centre(r, axis) < mid) {
            leftMax = std::max(leftMax, farEdge(r, axis));
            ++lo;
        } else {
            rightMin = std::min(rightMin, nearEdge(r, axis));
            --hi;
            // The item swapped in from the back is still untested, so lo stays where it is.
            std::swap(m_index[size_t(lo)], m_index[size_t(hi)]);
        }
    }
    const int left = int(m_nodes.size());
    const int right = left + 1;
    // Both children are made before either recursion, which keeps them adjacent. Growing the
    // vector can move its nodes, so they are addressed by slot number and no reference is held.
    m_nodes.emplace_back();
    m_nodes.emplace_back();
    Box leftBox = box;
    leftBox.max[axis] = leftMax;
    Box rightBox = box;
    rightBox.min[axis] = rightMin;
    // Rectangles with the same centre never separate, so the depth limit ends the recursion; these
    // leaves may hold more than kLeafSize items.
    if (depth >= kMaxDepth) {
        m_nodes[size_t(left)] = Node{0.0, 0.0, 1, first, lo, 0};
        m_nodes[size_t(right)] = Node{0.0, 0.0, 1, lo, last, 0};
    } else {
        build(left, first, lo, leftBox, depth + 1);
        build(right, lo, last, rightBox, depth + 1);
    }
    m_nodes[size_t(node)] = Node{leftMax, rightMin, 0, left, right, 0};
}

QRectF CRectTree::boundingRect() const
{
    return QRectF(m_x0, m_y0, m_x1 - m_x0, m_y1 - m_y0);
}

QVector<int> CRectTree::intersecting(const QRectF& query) const
{
    QVector<int> result;
    intersecting(query, result);
    return result;
}

void CRectTree::intersecting(const QRectF& query, QVector<int>& result) const
{
    if (m_index.empty())
        return;
    const double qmin[2] = {query.x(), query.y()};
    const double qmax[2] = {query.x() + query.width(), query.y() + query.height()};
    search(0, 0, qmin, qmax, result);
}

// Comparisons are inclusive, so rectangles that merely share an edge with the query match. Hits
// are appended in tree order, as item numbers of the original list.
void CRectTree::search(int node, int axis, const double* qmin, const double* qmax, QVector<int>& result) const
{
    const Node& n = m_nodes[size_t(node)];
    if (n.flag == 1) {
        for (int p = n.first; p < n.last; ++p) {
            const QRectF& r = m_rects[size_t(p)];
            if (!(qmin[0] > r.x() + r.width() || r.x() > qmax[0] || qmin[1] > r.y() + r.height() || r.y() > qmax[1]))
                result.append(m_index[size_t(p)]);
        }
        return;
    }
    if (n.leftMax >= qmin[axis])
        search(n.first, axis ^ 1, qmin, qmax, result);
    if (n.rightMin <= qmax[axis])
        search(n.last, axis ^ 1, qmin, qmax, result);
}
