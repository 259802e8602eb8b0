#include "net/triangulateFigure.h"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <QDebug>

#include <cmath>
#include <list>
#include <vector>

namespace
{

struct VertexInfo
{
    int index = -1; // the figure's point, -1 for a vertex the triangulation added where edges cross
};

struct FaceInfo
{
    int nesting = -1; // -1 not yet reached; odd levels are inside the ring
    bool inside() const { return nesting % 2 == 1; }
};

// Fast path: exact predicates, no constructed points; a ring whose edges cross makes it throw.
using FastKernel = CGAL::Exact_predicates_inexact_constructions_kernel;
// Crossing edges: the crossing points are constructed exactly.
using ExactKernel = CGAL::Exact_predicates_exact_constructions_kernel;

template <typename K, typename Tag>
struct Triangulation
{
    using Vb = CGAL::Triangulation_vertex_base_with_info_2<VertexInfo, K>;
    using Fbi = CGAL::Triangulation_face_base_with_info_2<FaceInfo, K>;
    using Fb = CGAL::Constrained_triangulation_face_base_2<K, Fbi>;
    using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
    using CDT = CGAL::Constrained_Delaunay_triangulation_2<K, Tds, Tag>;
};

using FastCDT = Triangulation<FastKernel, CGAL::No_constraint_intersection_requiring_constructions_tag>::CDT;
using ExactCDT = Triangulation<ExactKernel, CGAL::Exact_intersections_tag>::CDT;

// Flood fill from a seed face over unconstrained edges, giving every reached face the nesting level; faces
// behind constrained edges are queued for the next level.
template <typename CDT>
void markNesting(CDT& cdt, typename CDT::Face_handle start, int level, std::list<typename CDT::Edge>& border)
{
    if (start->info().nesting != -1)
        return;
    std::list<typename CDT::Face_handle> queue;
    queue.push_back(start);
    while (!queue.empty()) {
        typename CDT::Face_handle fh = queue.front();
        queue.pop_front();
        if (fh->info().nesting != -1)
            continue;
        fh->info().nesting = level;
        for (int i = 0; i < 3; ++i) {
            const typename CDT::Edge e(fh, i);
            typename CDT::Face_handle n = fh->neighbor(i);
            if (n->info().nesting != -1)
                continue;
            if (cdt.is_constrained(e))
                border.push_back(e);
            else
                queue.push_back(n);
        }
    }
}

template <typename CDT>
void markDomains(CDT& cdt)
{
    std::list<typename CDT::Edge> border;
    markNesting(cdt, cdt.infinite_face(), 0, border);
    while (!border.empty()) {
        const typename CDT::Edge e = border.front();
        border.pop_front();
        typename CDT::Face_handle n = e.first->neighbor(e.second);
        if (n->info().nesting == -1)
            markNesting(cdt, n, e.first->info().nesting + 1, border);
    }
}

// Constrained triangulation of the ring, outside removed; triangles touching a constructed crossing point are
// left out. Throws Intersection_of_constraints_exception for crossing edges when CDT constructs no points.
template <typename CDT>
QVector<SSymbolTriangle> triangulateRing(const std::vector<std::pair<double, double>>& xy)
{
    QVector<SSymbolTriangle> out;
    const int m = int(xy.size());
    CDT cdt;
    std::vector<typename CDT::Vertex_handle> handles;
    handles.reserve(size_t(m));
    for (int i = 0; i < m; ++i) {
        typename CDT::Vertex_handle vh = cdt.insert(typename CDT::Point(xy[size_t(i)].first, xy[size_t(i)].second));
        if (vh->info().index < 0)
            vh->info().index = i; // a repeated point keeps its first index
        handles.push_back(vh);
    }
    if (cdt.dimension() < 2)
        return out; // all points on one line (or one point)

    for (int i = 0; i < m; ++i) {
        typename CDT::Vertex_handle a = handles[size_t(i)];
        typename CDT::Vertex_handle b = handles[size_t((i + 1) % m)];
        if (a != b)
            cdt.insert_constraint(a, b);
    }

    markDomains(cdt);

    for (auto f = cdt.finite_faces_begin(); f != cdt.finite_faces_end(); ++f) {
        if (!f->info().inside())
            continue;
        const int a = f->vertex(0)->info().index;
        const int b = f->vertex(1)->info().index;
        const int c = f->vertex(2)->info().index;
        if (a < 0 || b < 0 || c < 0)
            continue; // touches a crossing point that is not one of the figure's points
        out.append(SSymbolTriangle{a, b, c});
    }
    return out;
}

} // namespace

QVector<SSymbolTriangle> triangulateFigure(const QVector<SVisualPoint>& points)
{
    const int m = points.size();
    if (m < 3)
        return {};

    // Vertices as (longitude, latitude), narrowed to float as the figure's plane coordinates.
    std::vector<std::pair<double, double>> xy;
    xy.reserve(size_t(m));
    for (const SVisualPoint& p : points) {
        const float x = float(p.longitude);
        const float y = float(p.latitude);
        if (!std::isfinite(x) || !std::isfinite(y))
            return {};
        xy.emplace_back(double(x), double(y));
    }

    try {
        return triangulateRing<FastCDT>(xy);
    } catch (const FastCDT::Intersection_of_constraints_exception&) {
        // The ring crosses itself. Each crossing is a constructed point, and a ring of n edges may cross
        // itself about n * n / 2 times: only small rings are worth it.
        if (m > kMaxCrossingRingPoints) {
            qWarning() << "area of" << m << "points crosses itself: not triangulated";
            return {};
        }
        return triangulateRing<ExactCDT>(xy);
    }
}
