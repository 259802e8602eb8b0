#pragma once

#include "view2d/IRectList.h"
#include "view2d/IRectTree.h"

#include <vector>

// Rectangle tree: a binary partition of the items by the centres of their rectangles, x at even depth and y at
// odd depth, with ranges of at most 10 items in the leaves. Each inner node keeps the largest far edge of its
// left items and the smallest near edge of its right items, so that a query descends only where it can touch.
// Built once from a copy of the list's rectangles: later changes to the list do not reach the tree.
class CRectTree : public IRectTree
{
public:
    static constexpr int kLeafSize = 10;
    static constexpr int kMaxDepth = 23;

    // 32 bytes. Leaf: flag 1, items index[first .. last). Inner: flag 0, the two bounds and the child slots.
    struct Node
    {
        double leftMax = 0.0;
        double rightMin = 0.0;
        qint32 flag = 1;
        qint32 first = 0; // leaf: first position in index; inner: left child
        qint32 last = 0;  // leaf: last position + 1; inner: right child
        qint32 reserved = 0;
    };

    explicit CRectTree(const IRectList* list);

    QRectF boundingRect() const override;
    QVector<int> intersecting(const QRectF& query) const override;
    // As intersecting, appending to a vector the caller reuses.
    void intersecting(const QRectF& query, QVector<int>& result) const;

    const std::vector<Node>& nodes() const { return m_nodes; }
    const std::vector<qint32>& index() const { return m_index; }

private:
    struct Box
    {
        double min[2];
        double max[2];
    };
    void build(int node, int first, int last, const Box& box, int depth);
    void search(int node, int axis, const double* qmin, const double* qmax, QVector<int>& result) const;

    std::vector<qint32> m_index;
    std::vector<QRectF> m_rects; // copy of the list's rectangles, by item; in index order once built
    std::vector<Node> m_nodes;
    double m_x0;
    double m_y0;
    double m_x1;
    double m_y1;
};
