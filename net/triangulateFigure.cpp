#include "net/triangulateFigure.h"

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Triangulation_face_base_with_info_2.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <cmath>
#include <list>
#include <vector>

namespace {

struct VertexInfo
{
    int index = -1;  // the figure's point, -1 for a vertex the triangulation added where edges cross
};

struct FaceInfo
{
    int nesting = -1;  // -1 not yet reached; odd levels are inside the ring
    bool inside() const { return nesting % 2 == 1; }
};

using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using Vb = CGAL::Triangulation_vertex_base_with_info_2<VertexInfo, Kernel>;
using Fbi = CGAL::Triangulation_face_base_with_info_2<FaceInfo, Kernel>;
using Fb = CGAL::Constrained_triangulation_face_base_2<Kernel, Fbi>;
using Tds = CGAL::Triangulation_data_structure_2<Vb, Fb>;
// Crossing constraints are allowed: the crossing point is inserted exactly.
using CDT = CGAL::Constrained_Delaunay_triangulation_2<Kernel, Tds, CGAL::Exact_intersections_tag>;

// Flood fill from a seed face over unconstrained edges, giving every reached face the nesting level; faces
// behind constrained edges are queued for the next level.
void markNesting(CDT& cdt, CDT::Face_handle start, int level, std::list<CDT::Edge>& border)
{
    if (start->info().nesting != -1)
        return;
    std::list<CDT::Face_handle> queue;
    queue.push_back(start);
    while (!queue.empty()) {
        CDT::Face_handle fh = queue.front();
        queue.pop_front();
        if (fh->info().nesting != -1)
            continue;
        fh->info().nesting = level;
        for (int i = 0; i < 3; ++i) {
            const CDT::Edge e(fh, i);
            CDT::Face_handle n = fh->neighbor(i);
            if (n->info().nesting != -1)
                continue;
            if (cdt.is_constrained(e))
                border.push_back(e);
            else
                queue.push_back(n);
        }
    }
}

void markDomains(CDT& cdt)
{
    std::list<CDT::Edge> border;
    markNesting(cdt, cdt.infinite_face(), 0, border);
    while (!border.empty()) {
        const CDT::Edge e = border.front();
        border.pop_front();
        CDT::Face_handle n = e.first->neighbor(e.second);
        if (n->info().nesting == -1)
            markNesting(cdt, n, e.first->info().nesting + 1, border);
    }
}

} // namespace

QVector<SSymbolTriangle> triangulateFigure(const QVector<SVisualPoint>& points)
{
    QVector<SSymbolTriangle> out;
    const int m = points.size();
    if (m < 3)
        return out;

    // Vertices as (longitude, latitude), narrowed to float as the figure's plane coordinates.
    std::vector<CDT::Point> xy;
    xy.reserve(size_t(m));
    for (const SVisualPoint& p : points) {
        const float x = float(p.longitude);
        const float y = float(p.latitude);
        if (!std::isfinite(x) || !std::isfinite(y))
            return out;
        xy.emplace_back(double(x), double(y));
    }

    CDT cdt;
    std::vector<CDT::Vertex_handle> handles;
    handles.reserve(size_t(m));
    for (int i = 0; i < m; ++i) {
        CDT::Vertex_handle vh = cdt.insert(xy[size_t(i)]);
        if (vh->info().index < 0)
            vh->info().index = i;  // a repeated point keeps its first index
        handles.push_back(vh);
    }
    if (cdt.dimension() < 2)
        return out;  // all points on one line (or one point)

    for (int i = 0; i < m; ++i) {
        CDT::Vertex_handle a = handles[size_t(i)];
        CDT::Vertex_handle b = handles[size_t((i + 1) % m)];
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
            continue;  // touches a crossing point that is not one of the figure's points
        out.append(SSymbolTriangle{a, b, c});
    }
    return out;
}
