/*
 * Packs rectangles into one byte image along a skyline: nodes lists, from left to right, spans
 * that together cover the atlas width, each with the first row still free below it. allocate tries
 * every span through fit, takes the place whose bottom edge ends highest up and moves the skyline
 * down there; setRegion then copies pixels into the rectangle returned. Single regions are not
 * given back; clear empties everything.
 */
#include "app/STextureAtlas.h"

#include <QtGlobal>

#include <climits>
#include <cstring>

STextureAtlas::STextureAtlas(int width_, int height_, int depth_)
    : width(qMax(width_, 1)), height(qMax(height_, 1)), depth(depth_ == 3 || depth_ == 4 ? depth_ : 1)
{
    clear();
}

void STextureAtlas::clear()
{
    nodes.clear();
    nodes.append(Node{0, 0, width});
    used = 0;
    data.fill('\0', width * height * depth);
}

// The lowest y at which a region of w x h can sit with its left edge on node index, or -1.
int STextureAtlas::fit(int index, int w, int h) const
{
    const int x = nodes[index].x;
    if (x + w > width)
        return -1;
    int y = nodes[index].y;
    int remaining = w;
    // A region wider than its first span rests on several, so the largest y counts: spans at 5 and
    // 8 put it at 8.
    for (int i = index; remaining > 0 && i < nodes.size(); ++i) {
        y = qMax(y, nodes[i].y);
        if (y + h > height)
            return -1;
        remaining -= nodes[i].width;
    }
    return remaining > 0 ? -1 : y;
}

QRect STextureAtlas::allocate(int w, int h)
{
    if (w < 0 || h < 0 || w >= INT_MAX / 2 || h >= INT_MAX / 2) {
        qWarning("Texture atlas is full");
        return QRect(-1, -1, 0, 0);
    }
    // One spare column and row separate neighbours. A 10 x 12 region takes 11 x 13, so a region as
    // wide as the atlas is refused.
    const int W = w + 1;
    const int H = h + 1;

    int best = -1;
    int bestBottom = INT_MAX;
    int bestWidth = INT_MAX;
    int bestY = 0;
    for (int i = 0; i < nodes.size(); ++i) {
        const int y = fit(i, W, H);
        if (y < 0)
            continue;
        const int bottom = y + H;
        // On equal bottoms the narrower span wins, leaving wide ones for wide regions.
        if (bottom < bestBottom || (bottom == bestBottom && nodes[i].width < bestWidth)) {
            best = i;
            bestBottom = bottom;
            bestWidth = nodes[i].width;
            bestY = y;
        }
    }
    if (best < 0) {
        qWarning("Texture atlas is full");
        return QRect(-1, -1, 0, 0);
    }

    const int x = nodes[best].x;
    nodes.insert(best, Node{x, bestY + H, W});

    // The new node covers the start of the nodes after it: cut them back or drop them.
    for (int i = best + 1; i < nodes.size();) {
        const Node& prev = nodes[i - 1];
        Node& node = nodes[i];
        const int end = prev.x + prev.width;
        if (node.x >= end)
            break;
        // With a new span of 11 before an old one at x 0 and width 64, the old one becomes x 11,
        // width 53.
        const int shrink = end - node.x;
        node.x += shrink;
        node.width -= shrink;
        if (node.width > 0)
            break;
        nodes.remove(i);
    }

    // Neighbours at the same height become one node.
    for (int i = 0; i + 1 < nodes.size();) {
        if (nodes[i].y == nodes[i + 1].y) {
            nodes[i].width += nodes[i + 1].width;
            // i stays, so a third span at the same height joins too.
            nodes.remove(i + 1);
        } else {
            ++i;
        }
    }

    used += W * H;
    return QRect(x, bestY, w, h);
}

void STextureAtlas::setRegion(int x, int y, int w, int h, const unsigned char* bitmap, int pitch)
{
    if (!bitmap || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > width || y + h > height)
        return;
    char* dst = data.data();
    const int rowBytes = w * depth;
    // pitch is the source's row distance in bytes and may exceed rowBytes.
    for (int row = 0; row < h; ++row)
        std::memcpy(dst + ((y + row) * width + x) * depth, bitmap + row * pitch, size_t(rowBytes));
}
