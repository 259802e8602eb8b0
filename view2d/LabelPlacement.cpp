/*
 * Turns the label candidates of map tiles into positioned labels and then picks those that can be
 * drawn without overlapping. Placement runs first: a Placer takes the candidates one by one,
 * computes boxes in map units from pixel sizes, drops most of what is out of view and finally
 * sorts by priority. The collision pass relies on that sorted order, because an earlier label wins
 * over a later one. Labels that follow a line carry a turned outline besides their upright
 * rectangle, and the second pass uses it for the exact test.
 */
#include "view2d/LabelPlacement.h"

#include "app/IGLFontManager.h"
#include "geo/GeoConstants.h"
#include "view2d/CRectTree.h"
#include "view2d/RectList.h"
#include "view2d/SCachedTexTile.h"

#include <QVarLengthArray>

#include <algorithm>
#include <cmath>

namespace
{
constexpr int kOptionFallback = 27; // the text must fit, unless bit 28 or 29 allows otherwise
constexpr int kOptionInside = 28;
constexpr int kOptionOutside = 29;
constexpr int kOptionMetricWidth = 30;

// Union that starts from "no rectangle" (a null QRectF) and grows by every box, also boxes of zero width.
QRectF unite(const QRectF& a, const QRectF& b)
{
    // QRectF is null only when width and height are both zero, so a box with zero width but some
    // height still takes part in the union.
    if (a.isNull())
        return b;
    const double x0 = std::min(a.left(), b.left());
    const double y0 = std::min(a.top(), b.top());
    const double x1 = std::max(a.right(), b.right());
    const double y1 = std::max(a.bottom(), b.bottom());
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

// Rectangles that touch at an edge count as intersecting.
bool touches(const QRectF& a, const QRectF& b)
{
    return !(a.left() > b.right() || b.left() > a.right() || a.top() > b.bottom() || b.top() > a.bottom());
}

// Collects labels over many place() calls. It keeps a reference to the view, which must outlive
// it, and ordered() moves the labels out, so that call comes last and once.
class Placer
{
public:
    explicit Placer(const SLabelView& view)
        : m_view(view), m_u(view.unitsPerPixel), m_p(view.unitsPerPixel != 0.0 ? 1.0 / view.unitsPerPixel : 0.0)
    {
        const double r = double(view.rotation) * geo::kDegToRad;
        m_cos = std::cos(r);
        m_sin = std::sin(r);
        m_bounds = view.visiblePolygon.boundingRect();
        // Whole turns such as 0, 360 or -720 count as unrotated; the visible polygon then equals
        // its bounding rectangle and visible() can skip the polygon test. A quarter turn still
        // takes the exact test.
        m_axisAligned = std::fmod(double(view.rotation), 360.0) == 0.0;
    }

    void place(const STileLabel& candidate)
    {
        if (candidate.isMarker())
            placeMarkers(candidate);
        else if (candidate.kind() == STileLabel::KindPath)
            placePaths(candidate);
        else if (candidate.kind() == STileLabel::KindPoint)
            placePoint(candidate);
        else if (candidate.kind() == STileLabel::KindArea)
            placeArea(candidate);
    }

    QVector<SPlacedLabel> ordered()
    {
        // Ascending priority; among equal priorities the later one first.
        std::vector<int> order(size_t(m_labels.size()));
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = int(i);
        // Indices are sorted instead of labels so that equal priorities can be told apart by
        // insertion order. Priorities 5, 2, 5 at indices 0, 1, 2 give the order 1, 2, 0.
        std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
            if (m_priorities[a] != m_priorities[b])
                return m_priorities[a] < m_priorities[b];
            return a > b;
        });
        QVector<SPlacedLabel> result;
        result.reserve(m_labels.size());
        for (int i : order)
            result.append(std::move(m_labels[i]));
        return result;
    }

private:
    bool visible(const QRectF& rect) const
    {
        // The cheap bounding-rectangle test comes first. With a turned map it lets through boxes
        // in the corners outside the polygon, which the last test removes.
        if (!touches(rect, m_bounds))
            return false;
        if (m_axisAligned)
            return true;
        return m_view.visiblePolygon.intersects(QPolygonF(rect));
    }

    SPlacedLabel base(const STileLabel& c) const
    {
        SPlacedLabel label;
        label.styleId = c.styleId();
        label.param = c.sizeParam();
        if (c.isMarker()) {
            // Marker text takes the inverse of the marker's colour to stand out against it: (200,
            // 30, 0) gives (55, 225, 255), with alpha kept.
            label.textColor = QColor(255 - c.color.red(), 255 - c.color.green(), 255 - c.color.blue(), c.color.alpha());
            label.secondColor = c.color;
            label.background = 0;
        } else {
            label.textColor = c.color;
            label.secondColor = QColor(230, 230, 230, 255);
            label.background = 1;
        }
        label.lines = c.lines;
        label.direction[0] = m_cos;
        label.direction[1] = m_sin;
        return label;
    }

    // Where a path or area label goes, from its placement options and whether its text fits: on the anchor
    // (on the line or the area's anchor), beside (past the line or below the area's rectangle), or nowhere.
    enum class Spot
    {
        None,
        OnAnchor,
        Beside
    };
    // With bit 27 clear the answer is Beside, whatever the fit. With it set, fitting text goes on
    // the anchor; text that does not fit goes there if bit 28 is set, Beside if only bit 29 is
    // set, and nowhere if neither is.
    static Spot spotFor(const STileLabel& c, bool fits)
    {
        const bool fallback = c.option(kOptionFallback);
        const bool inside = c.option(kOptionInside);
        const bool outside = c.option(kOptionOutside);
        if (fallback && !fits && !inside && !outside)
            return Spot::None;
        return fallback && (fits || inside || !outside) ? Spot::OnAnchor : Spot::Beside;
    }

    // Stacks the label's lines from the last one upwards, centred on origin.x, the last line's top at
    // origin.y + y; sets the line positions and returns rect grown by every line's box.
    QRectF stackLines(const STileLabel& c, SPlacedLabel& label, const QPointF& origin, double y, QRectF rect) const
    {
        // The shorter of the two lists bounds the loop, so neither index runs past its end.
        const int n = std::min(c.lines.size(), c.lineSizes.size());
        label.positions.resize(c.lines.size());
        for (int i = n - 1; i >= 0; --i) {
            const double wi = c.lineSizes[i].width() * m_u;
            const double hi = c.lineSizes[i].height() * m_u;
            const QPointF position = origin + QPointF(-0.5 * wi, y);
            label.positions[i] = position;
            rect = unite(rect, QRectF(position.x(), position.y(), wi, hi));
            y += hi;
        }
        return rect;
    }

    void insert(const STileLabel& c, SPlacedLabel&& label)
    {
        // Both containers grow together: ordered() looks up a label's priority under the label's
        // own index.
        m_priorities.push_back(c.priority);
        m_labels.append(std::move(label));
    }

    void placeMarkers(const STileLabel& c)
    {
        const double w = c.textWidth * m_u;
        const double h = c.textHeight * m_u;
        for (const auto& marker : c.markers) {
            const QPointF& p = marker.first;
            const QPointF& v = marker.second;
            // Flips the direction when it points against the map's horizontal axis on screen, so
            // that the text does not run backwards. On an unrotated map v = (-1, 0) gives s = -1
            // and the direction (1, 0). A product of exactly zero also flips.
            const double s = v.x() * m_cos + v.y() * m_sin > 0.0 ? 1.0 : -1.0;
            const QPointF a = s * QPointF(-v.y() / 2.0, v.x() / 2.0);
            const QPointF b = s * QPointF(v.x() / 2.0, v.y() / 2.0);
            SPlacedLabel label = base(c);
            const QPointF position = p - b * (0.5 * w) - a * (0.3 * h);
            label.positions = {position};
            label.direction[0] = s * v.x();
            label.direction[1] = s * v.y();
            label.rect = QRectF(position.x(), position.y(), w, h);
            insert(c, std::move(label));
        }
    }

    void placePaths(const STileLabel& c)
    {
        const double w = c.textWidth * m_u;
        const double h = c.textHeight * m_u;
        const double lineWidth = c.groupByte() * m_u;
        // The line's width in map units: the pixel width converted, or the metric size when bit 30
        // is set and that size is larger. The text fits if its height is no more than this.
        const double width = c.option(kOptionMetricWidth) && double(c.size) > lineWidth ? double(c.size) : lineWidth;
        const Spot spot = spotFor(c, width >= h);
        if (spot == Spot::None)
            return;
        const double offset = spot == Spot::OnAnchor ? -0.3 * c.textHeight : width * 0.5 * m_p + 2.0;

        for (const auto& path : c.paths) {
            const QPolygonF& q = path.first;
            if (q.isEmpty())
                continue;
            const QPointF q0 = q.first();
            const QPointF chord = q.last() - q0;
            const QPointF n = normalizedVector(perpendicularVector(chord));
            const double angle = std::atan2(chord.y(), chord.x());
            const double ca = std::cos(angle);
            const double sa = std::sin(angle);
            for (float t : path.second) {
                // The box is laid on the straight chord from the first to the last point, with t
                // as the fraction along it. The label itself keeps the full path, t and the
                // offset, so for a bent path the box is an approximation.
                const QPointF m = q0 + double(t) * chord + n * (offset * m_u);
                QPolygonF box;
                const double corners[4][2] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
                // Turns the corners by the chord's angle. For a chord at 90 degrees and a 40 by 10
                // box, the corner (-20, -5) becomes (5, -20), so the box stands 10 wide and 40
                // high.
                for (const auto& k : corners)
                    box << m + QPointF(k[0] * ca - k[1] * sa, k[0] * sa + k[1] * ca);
                box << box.first();
                const QRectF rect = box.boundingRect();
                if (!visible(rect))
                    continue;
                SPlacedLabel label = base(c);
                label.rect = rect;
                label.shape.addPolygon(box);
                label.path = q;
                label.t = t;
                label.offset = float(offset);
                insert(c, std::move(label));
            }
        }
    }

    void placePoint(const STileLabel& c)
    {
        SPlacedLabel label = base(c);
        // The text starts the group byte plus 2 pixels from the anchor. The null rectangle makes
        // the result the union of the line boxes alone, without the anchor.
        label.rect = stackLines(c, label, c.anchor, (c.groupByte() + 2) * m_u, QRectF());
        if (visible(label.rect))
            insert(c, std::move(label));
    }

    void placeArea(const STileLabel& c)
    {
        const double w = c.textWidth * m_u;
        const double h = c.textHeight * m_u;
        const Spot spot = spotFor(c, c.rectSize.x() >= w && c.rectSize.y() >= h);
        if (spot == Spot::None)
            return;
        QPointF centre;
        double y;
        QRectF rect;
        if (spot == Spot::OnAnchor) {
            centre = c.anchor;
            y = -0.5 * h;
            // Starting from the whole text block keeps its full width and height in the label's
            // rectangle, even where the line boxes cover less.
            rect = QRectF(c.anchor.x() - w / 2.0, c.anchor.y() - h / 2.0, w, h);
        } else {
            centre = c.rectPos + c.rectSize / 2.0;
            // Measured from the centre, this lands 2 pixels past the edge with the larger y. For a
            // rectangle from 100 to 140 at 1 unit per pixel, the centre is 120 and y is 22, giving
            // 142.
            y = 2.0 * m_u + c.rectSize.y() / 2.0;
        }
        SPlacedLabel label = base(c);
        label.rect = stackLines(c, label, centre, y, rect);
        if (visible(label.rect))
            insert(c, std::move(label));
    }

    const SLabelView& m_view;
    double m_u;
    double m_p;
    double m_cos = 1.0;
    double m_sin = 0.0;
    QRectF m_bounds;
    bool m_axisAligned = true;
    QVector<SPlacedLabel> m_labels;
    std::vector<quint32> m_priorities;
};
} // namespace

QVector<SPlacedLabel> placeLabels(const QList<SCachedTexTile*>& tiles, const SLabelView& view)
{
    Placer placer(view);
    for (const SCachedTexTile* tile : tiles) {
        if (!tile || tile->quarterMask != 15)
            continue;
        for (const STileLabel& candidate : tile->labels)
            placer.place(candidate);
    }
    return placer.ordered();
}

QVector<int> acceptLabels(const QVector<SPlacedLabel>& labels)
{
    const RectList list(labels);
    const CRectTree tree(&list);
    QVarLengthArray<quint8, 256> accepted(labels.size());
    // The array does not initialise its bytes, so the flags must be cleared before the loop reads
    // them.
    std::fill(accepted.begin(), accepted.end(), quint8(0));
    QVector<int> result;
    QVector<int> hits;
    for (int i = 0; i < labels.size(); ++i) {
        const SPlacedLabel& a = labels[i];
        hits.clear();
        tree.intersecting(a.rect, hits);
        bool collides = false;
        for (int j : hits) {
            // The tree holds all labels, so the hits include label i itself and later ones.
            // Rejected labels do not block either: if A overlaps B and B overlaps C, but A and C
            // are apart, then A and C are both accepted.
            if (j >= i || !accepted[j])
                continue;
            const SPlacedLabel& b = labels[j];
            const bool pathA = !a.path.isEmpty();
            const bool pathB = !b.path.isEmpty();
            // Two upright rectangles need no further test, since the tree has already found that
            // they touch. A path label's rectangle also covers empty corners around its turned
            // box, hence the shape tests below.
            if (!pathA && !pathB)
                collides = true;
            else if (pathA && !pathB)
                collides = a.shape.intersects(b.rect);
            else if (!pathA && pathB)
                collides = b.shape.intersects(a.rect);
            else
                collides = !a.shape.isEmpty() && a.shape.intersects(b.shape);
            if (collides)
                break;
        }
        if (!collides) {
            accepted[i] = 1;
            result.append(i);
        }
    }
    return result;
}
