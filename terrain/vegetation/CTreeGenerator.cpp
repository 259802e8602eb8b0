/*
 * Grows a tree as two flat lists, trunk and leaf records, from a table of species nodes linked by
 * integer keys. A depth-first walk visits a node before its children, because a child grows on the
 * records its parent node left in m_products. Records refer to one another by list index, so a
 * record must stay at the position it was given. The random generator is reseeded from m_seed plus
 * a key or list size at fixed points, which makes the result repeatable but sensitive to the order
 * of draws. When a limit is hit, growth stops early and keeps what it has.
 */
#include "terrain/vegetation/CTreeGenerator.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

namespace forest
{
namespace
{
// Local frame of a record: kU is its growth direction, and rotating it by globalRotation gives the
// way from start to end.
const QVector3D kU(0.0f, 0.0f, 1.0f);
const QVector3D kV(0.0f, 1.0f, 0.0f);
const QVector3D kW(-1.0f, 0.0f, 0.0f); // u x v

QVector3D lerp(const QVector3D& a, const QVector3D& b, float t) { return a + (b - a) * t; }
float lerp(float a, float b, float t) { return a + (b - a) * t; }
float finiteOr0(float x) { return std::isfinite(x) ? x : 0.0f; }
// At least one segment, since the displacement list is sized by this number and its first point is
// the base.
int clampSegments(int s) { return std::clamp(s, 1, CTreeGenerator::kMaxSegments); }
} // namespace

CTreeGenerator::CTreeGenerator() { reset(); }

// The root record is registered under key 0, so nodes whose parent is 0 find something to grow on.
// generate() appends without clearing, so call this first when a fresh tree is wanted.
void CTreeGenerator::reset()
{
    m_trunks.clear();
    m_leaves.clear();
    m_products.clear();
    STreeRecord root;
    root.kind = 0;
    root.parent = -1;
    root.index = 0;
    root.displacement.assign(1, QVector3D());
    m_trunks.push_back(root);
    m_products[0].push_back({0, 0});
    recomputeBounds();
}

const STreeNode* CTreeGenerator::node(int key) const
{
    const auto it = m_nodes.find(key);
    return it == m_nodes.end() ? nullptr : &it->second;
}

// Multiplies relative lengths up the parent links until a node with an absolute length has been
// included: 0.5 of 0.4 of an absolute 10 gives 2. A missing parent ends the walk with the product
// so far, and the depth bound ends it if the links form a loop.
float CTreeGenerator::effectiveLength(const STreeNode& n) const
{
    float length = n.length;
    const STreeNode* cur = &n;
    for (int depth = 0; cur->lengthRelative && depth < kMaxDepth; ++depth)
    {
        const STreeNode* p = node(cur->parent);
        if (!p)
            break;
        length *= p->length;
        cur = p;
    }
    return finiteOr0(length);
}

// Keeps the first reason, as later ones are often consequences of it; growth goes on wherever the
// caller allows.
void CTreeGenerator::cut(const char* why)
{
    if (!m_cut)
        m_cutReason = why;
    m_cut = true;
}

bool CTreeGenerator::roomFor(int kind)
{
    const size_t size = kind == 0 ? m_trunks.size() : m_leaves.size();
    if (size < static_cast<size_t>(kMaxRecords))
        return true;
    cut(kind == 0 ? "the trunk records are full" : "the leaf records are full");
    return false;
}

// The node with this key is not grown itself, just its descendants, so its records must already be
// in m_products. For a whole tree that is the root record made by reset().
void CTreeGenerator::generate(int key)
{
    m_cut = false;
    m_cutReason = nullptr;
    m_visits = 0;
    std::vector<int> path{key};
    generateRecursive(key, 0, path);
    recomputeBounds();
    if (m_cut)
        qWarning().nospace() << "tree generator: species with seed " << m_seed << " cut short (" << m_cutReason
                             << "); " << m_trunks.size() << " trunk and " << m_leaves.size() << " leaf records kept";
}

void CTreeGenerator::generateRecursive(int key, int depth, std::vector<int>& path)
{
    const STreeNode* n = node(key);
    if (!n)
        return;
    const std::vector<int> children = n->children; // the table is not changed while growing, but stay independent
    for (const int c : children)
    {
        // Compares with the current path, not with everything visited, so a node may be reached
        // again through another branch but never below itself.
        if (std::find(path.begin(), path.end(), c) != path.end())
        {
            cut("the node graph has a cycle");
            continue;
        }
        if (depth >= kMaxDepth)
        {
            cut("the node graph is too deep");
            continue;
        }
        // Shared nodes can multiply the number of paths enormously even without a cycle, so depth
        // alone is no bound. The counter is not lowered on return, so the callers' loops stop here
        // too.
        if (m_visits >= kMaxNodeVisits)
        {
            cut("too many node visits");
            return;
        }
        ++m_visits;
        generateNode(c);
        path.push_back(c);
        generateRecursive(c, depth + 1, path);
        path.pop_back();
    }
}

// Grows one node on the records of its parent node. With a parent that does not split, each record
// receives the full count; with split chains, one chain as a whole receives it.
void CTreeGenerator::generateNode(int key)
{
    const STreeNode* n = node(key);
    if (!n)
        return;
    // Fixes the draws used below to share out products over split chains, independent of what
    // other nodes consumed.
    m_random.reseed(m_seed + static_cast<std::uint32_t>(key));
    const STreeNode* P = node(n->parent);
    const auto productsIt = m_products.find(n->parent);
    if (!P || productsIt == m_products.end() || productsIt->second.empty())
        return;
    // Most recently added first; a copy, since growing appends to the map (also under this key).
    const std::vector<SRef> records(productsIt->second.rbegin(), productsIt->second.rend());

    int count = std::max(n->count, 0);
    if (count > kMaxRecords)
    {
        cut("a node asks for too many products");
        count = kMaxRecords;
    }

    // Records per split chain: 1 + b + b^2 + ... + b^g, saturated above the output bound.
    const int b = P->splitCount;
    // For b = 2 and 2 generations the chain is 1 + 2 + 4 = 7 records. Capping power keeps the
    // product from overflowing with large inputs.
    long long chain = 0;
    if (b > 1 && P->splitGenerations >= 0)
    {
        long long power = 1;
        for (int g = 0; g <= P->splitGenerations && chain <= kMaxRecords; ++g)
        {
            chain += power;
            power = std::min<long long>(power * b, kMaxRecords + 1LL);
        }
    }
    if (b <= 1 || chain <= 1)
    {
        for (const SRef& r : records)
            grow(r, *n, count, n->coordMin, n->coordMax);
        return;
    }

    // The records form complete split chains; the node's count is spread over each chain by where its window lies.
    const float L = effectiveLength(*P);
    std::vector<SCandidate> candidates;
    // Split pieces are registered directly after their trunk, so a complete chain is one
    // contiguous run, here in reverse order.
    const size_t groups = records.size() / static_cast<size_t>(chain);
    for (size_t g = 0; g < groups; ++g)
    {
        const size_t first = candidates.size();
        float total = 0.0f;
        for (long long i = 0; i < chain; ++i)
        {
            const SRef ref = records[g * static_cast<size_t>(chain) + static_cast<size_t>(i)];
            const STreeRecord& t = record(ref);
            // S is the distance along the chain from its base to the start of this record, summed
            // over the pieces below it. A base has generation 0, so S stays 0.
            float S = 0.0f;
            const STreeRecord* pred = &t;
            for (int k = 0; k < t.generation && pred->parent >= 0 && pred->parentKind == 0; ++k)
            {
                pred = &m_trunks[static_cast<size_t>(pred->parent)];
                S += pred->length;
            }
            const float lo = L * n->coordMin;
            const float hi = L * n->coordMax;
            // Clips the node's window to this record. With L = 10, a split at 0.5 and a window of
            // 0.4 to 1, lo is 4 and hi is 10. The base (S = 0, length 5) gets N = 4, O = 5, so
            // coordinates 0.8 to 1 and weight 2. An upper piece (S = 5, length 5) gets 0 to 1 and
            // weight 6.
            if (t.length + S >= lo && S <= hi)
            {
                const float N = std::max(std::min(lo - S, t.length), 0.0f);
                const float O = std::max(std::min(hi - S, t.length), 0.0f);
                // The added 1 keeps the weight positive when the overlap is a single point or the
                // record has no length.
                SCandidate c{ref, 0.0f, 0.0f, 0, O - N + 1.0f};
                if (t.length > 0.0f)
                {
                    c.coordMin = N / t.length;
                    c.coordMax = O / t.length;
                }
                candidates.push_back(c);
                total += c.weight;
            }
        }
        // Written as a negated comparison so that a NaN total is skipped as well.
        if (candidates.size() == first || !(total > 0.0f))
            continue;
        // Weighted pick: with weights 2, 6 and 6 the total is 14, and x = 3 passes the first and
        // hits the second. The last candidate is the fallback if rounding leaves x at or above the
        // final sum.
        for (int d = 0; d < count; ++d)
        {
            const float x = m_random.r8() * total;
            float acc = 0.0f;
            size_t hit = candidates.size() - 1;
            for (size_t i = first; i < candidates.size(); ++i)
            {
                acc += candidates[i].weight;
                if (x < acc)
                {
                    hit = i;
                    break;
                }
            }
            ++candidates[hit].counter;
        }
    }
    // Growing waits until the picks are done, because it reseeds m_random and would restart the
    // sequence they draw from.
    for (const SCandidate& c : candidates)
        if (c.counter > 0)
            grow(c.ref, *n, c.counter, c.coordMin, c.coordMax);
}

// A kind other than 0 or 1 grows nothing.
void CTreeGenerator::grow(SRef parent, const STreeNode& n, int count, float coordMin, float coordMax)
{
    if (n.kind == 0)
        growTrunks(parent, n, count, coordMin, coordMax);
    else if (n.kind == 1)
        growLeaves(parent, n, count, coordMin, coordMax);
}

// Separate statements fix the order of the three draws, which inside one expression would be
// unspecified. In the product the rightmost rotation, about kV, is applied first and the one about
// kU last.
void CTreeGenerator::rotations(const float* amin, const float* amax, QQuaternion& local)
{
    const float a1 = amin[0] + (amax[0] - amin[0]) * m_random.s8();
    const float a2 = amin[1] + (amax[1] - amin[1]) * m_random.s8();
    const float a3 = amin[2] + (amax[2] - amin[2]) * m_random.s8();
    local = QQuaternion::fromAxisAndAngle(kU, a1) * QQuaternion::fromAxisAndAngle(kW, a2)
        * QQuaternion::fromAxisAndAngle(kV, a3);
}

// The seed depends on the node and not on the parent record, so the draws start from the same
// sequence on every parent.
void CTreeGenerator::growTrunks(SRef parent, const STreeNode& n, int count, float coordMin, float coordMax)
{
    m_random.reseed(m_seed + static_cast<std::uint32_t>(n.key));
    for (int i = 0; i < count; ++i)
    {
        if (!roomFor(0))
            break;
        // Looked up again in each pass, because appending to m_trunks can move the records and
        // leave an older reference dangling.
        const STreeRecord& p = record(parent);
        STreeRecord t;
        t.kind = 0;
        t.parent = parent.index;
        t.parentKind = parent.kind;
        t.index = static_cast<int>(m_trunks.size());
        t.generation = 0;
        t.segments = clampSegments(n.segments);
        t.radialSegments = n.radialSegments;
        t.windIndex = t.index;
        t.nodeKey = n.key;
        t.coordInParent01 = coordMin + m_random.r8() * (coordMax - coordMin);
        t.length = effectiveLength(n);
        // Relative radii scale the parent's radius at the attachment point; absolute values are
        // halved, so they act as diameters. Where the parent has radius 0.3, a radiusStart of 0.5
        // gives 0.15 if relative and 0.25 if absolute.
        if (n.radiusRelative)
        {
            const float r = lerp(p.r0, p.r1, t.coordInParent01);
            t.r0 = r * n.radiusStart;
            t.r1 = r * n.radiusEnd;
        }
        else
        {
            t.r0 = n.radiusStart / 2.0f;
            t.r1 = n.radiusEnd / 2.0f;
        }
        rotations(n.angleMin, n.angleMax, t.localRotation);
        t.globalRotation = p.globalRotation * t.localRotation;
        t.start = lerp(p.start, p.end, t.coordInParent01);
        t.end = t.start + t.length * t.globalRotation.rotatedVector(kU);

        // Bend: the trunk's axis turns back towards the vertical along its length.
        t.displacement.assign(static_cast<size_t>(t.segments), QVector3D());
        const QVector3D D = t.end - t.start;
        const float dLength = D.length();
        if (n.bend != 0.0f && dLength > 0.0f)
        {
            // Rounding can push the dot product slightly past 1, where acos would return NaN.
            const float cosA = std::clamp(QVector3D::dotProduct(D / dLength, kU), -1.0f, 1.0f);
            const float A = std::acos(cosA) * 180.0f / 3.14159265358979f;
            const QVector3D axis = QVector3D::crossProduct(D, kU);
            // A vertical trunk, upright or upside down, has no usable turning axis and is left
            // straight.
            if (A > 0.0f && axis.length() > 0.0f)
            {
                const QVector3D axisN = axis.normalized();
                const QQuaternion inverse = t.globalRotation.conjugated();
                for (int s = 0; s < t.segments; ++s)
                {
                    // The squared fraction bends little near the base and more towards the tip.
                    // With A = 40, bend 0.5 and 5 segments, point 2 turns by 5 degrees and point 4
                    // by 20. The offset is stored in the trunk's own frame, hence the inverse
                    // rotation.
                    const float f = t.segments > 1 ? static_cast<float>(s) / static_cast<float>(t.segments - 1) : 0.0f;
                    const QVector3D rotated = QQuaternion::fromAxisAndAngle(axisN, f * f * A * n.bend).rotatedVector(D);
                    t.displacement[static_cast<size_t>(s)] = inverse.rotatedVector(rotated - D);
                }
            }
        }
        // Starts at 1 so that the base point keeps zero offset and stays on the parent.
        for (int s = 1; s < t.segments; ++s)
        {
            t.displacement[static_cast<size_t>(s)].setX(t.displacement[static_cast<size_t>(s)].x()
                                                        + m_random.s8() * t.r0 * n.jitter);
            t.displacement[static_cast<size_t>(s)].setY(t.displacement[static_cast<size_t>(s)].y()
                                                        + m_random.s8() * t.r0 * n.jitter);
        }

        // Saved before the move. The trunk must be in the list before split() is called, since
        // that addresses it by index.
        const int index = t.index;
        record(parent).children.push_back(index);
        m_trunks.push_back(std::move(t));
        m_products[n.key].push_back({0, index});
        if (n.splitCount > 1)
        {
            int limit = n.splitGenerations;
            if (limit > kMaxDepth)
            {
                cut("too many split generations");
                limit = kMaxDepth;
            }
            split(index, n, limit);
        }
    }
}

// Shortens a trunk to its lower part and continues it with splitCount pieces, recursing until
// generationLimit. With splitAt 0.5, a trunk of length 10 tapering from 0.5 to 0.1 keeps length 5
// and ends at radius 0.3; the pieces have length 5 and taper from 0.3 to 0.1.
void CTreeGenerator::split(int trunkIndex, const STreeNode& n, int generationLimit)
{
    m_random.reseed(m_seed + static_cast<std::uint32_t>(m_trunks.size()));
    const float f = std::clamp(n.splitAt, 0.0f, 1.0f);
    // Valid only until the first push_back below, so what the loop needs is copied out beforehand.
    STreeRecord& t0 = m_trunks[static_cast<size_t>(trunkIndex)];
    const float oldR1 = t0.r1;
    const float oldLength = t0.length;
    const QVector3D newEnd = lerp(t0.start, t0.end, f);
    const float splitRadius = t0.r0 * (1.0f - f) + t0.r1 * f;
    t0.end = newEnd;
    t0.r1 = splitRadius;
    t0.length = f * oldLength;
    const float remaining = (1.0f - f) * oldLength;
    const size_t k = t0.displacement.size();
    const int generation = t0.generation + 1;
    const QQuaternion global = t0.globalRotation;
    // With k = 5 and f = 0.5 this gives 7 points besides the origin, unless capped. The next
    // generation starts from that larger number, so without the cap the lists could grow with each
    // split.
    const size_t extra = std::min(static_cast<size_t>(std::floor(3.0 * static_cast<double>(k) * (1.0 - f))),
                                  static_cast<size_t>(kMaxDisplacementPoints - 1));

    for (int s = 0; s < n.splitCount; ++s)
    {
        if (!roomFor(0))
            break;
        STreeRecord c;
        c.kind = 0;
        c.parent = trunkIndex;
        c.parentKind = 0;
        c.index = static_cast<int>(m_trunks.size());
        c.generation = generation;
        c.coordInParent01 = 1.0f;
        c.length = remaining;
        c.r0 = splitRadius;
        c.r1 = oldR1;
        c.segments = clampSegments(n.segments);
        c.radialSegments = n.radialSegments;
        c.windIndex = n.key;
        c.nodeKey = n.key;
        rotations(n.splitAngleMin, n.splitAngleMax, c.localRotation);
        c.globalRotation = global * c.localRotation;
        c.start = newEnd;
        c.end = c.start + c.length * c.globalRotation.rotatedVector(kU);
        c.displacement.reserve(extra + 1);
        c.displacement.push_back(QVector3D());
        for (size_t i = 0; i < extra; ++i)
        {
            const float x = m_random.s8() * 0.3f * c.r0;
            const float y = m_random.s8() * 0.3f * c.r0;
            c.displacement.emplace_back(x, y, 0.0f);
        }
        const int index = c.index;
        m_trunks[static_cast<size_t>(trunkIndex)].children.push_back(index);
        m_trunks.push_back(std::move(c));
        m_products[n.key].push_back({0, index});
        if (generation < generationLimit)
            split(index, n, generationLimit);
    }
    // Fetched anew by index, since the list may have moved. The lower part keeps a share of its
    // points matching its remaining length: 5 points at f = 0.5 become 3. The minimum prevents
    // padding when f is 1.
    auto& points = m_trunks[static_cast<size_t>(trunkIndex)].displacement;
    points.resize(std::min(points.size(), static_cast<size_t>(std::floor(static_cast<double>(k) * f)) + 1));
}

// Seeded from the number of leaves so far, so successive parents get different sequences, unlike
// trunks. The parent may be a trunk or a leaf, and leaves neither bend nor split.
void CTreeGenerator::growLeaves(SRef parent, const STreeNode& n, int count, float coordMin, float coordMax)
{
    m_random.reseed(m_seed + static_cast<std::uint32_t>(m_leaves.size()));
    for (int i = 0; i < count; ++i)
    {
        if (!roomFor(1))
            break;
        const STreeRecord& p = record(parent);
        STreeRecord l;
        l.kind = 1;
        l.parent = parent.index;
        l.parentKind = parent.kind;
        l.index = static_cast<int>(m_leaves.size());
        l.segments = clampSegments(n.segments);
        l.radialSegments = n.radialSegments;
        l.law = n.law;
        l.nodeKey = n.key;
        l.coordInParent01 = coordMin + m_random.r8() * (coordMax - coordMin);
        l.length = effectiveLength(n);
        rotations(n.angleMin, n.angleMax, l.localRotation);
        l.globalRotation = p.globalRotation * l.localRotation;
        l.start = lerp(p.start, p.end, l.coordInParent01);
        l.end = l.start + l.length * l.globalRotation.rotatedVector(kU);
        const int index = l.index;
        record(parent).children.push_back(index);
        m_leaves.push_back(std::move(l));
        m_products[n.key].push_back({1, index});
    }
}

// Measures record end points alone, so radii and bend offsets are not covered. The box starts at
// the origin and therefore contains it.
void CTreeGenerator::recomputeBounds()
{
    m_min = QVector3D();
    m_max = QVector3D();
    auto extend = [this](const std::vector<STreeRecord>& list) {
        for (const STreeRecord& r : list)
        {
            m_min = QVector3D(std::min(m_min.x(), r.end.x()), std::min(m_min.y(), r.end.y()),
                              std::min(m_min.z(), r.end.z()));
            m_max = QVector3D(std::max(m_max.x(), r.end.x()), std::max(m_max.y(), r.end.y()),
                              std::max(m_max.z(), r.end.z()));
        }
    };
    extend(m_trunks);
    extend(m_leaves);
    // The sphere's centre sits at half the greatest height, so the radii need a second pass after
    // the box is complete: a top at z = 10 puts it at z = 5.
    m_vertRadius = m_max.z() / 2.0f;
    m_horRadius = 0.0f;
    m_sphereRadius = 0.0f;
    const QVector3D centre(0.0f, 0.0f, m_vertRadius);
    auto radii = [&](const std::vector<STreeRecord>& list) {
        for (const STreeRecord& r : list)
        {
            m_horRadius = std::max(m_horRadius, std::hypot(r.end.x(), r.end.y()));
            m_sphereRadius = std::max(m_sphereRadius, (r.end - centre).length());
        }
    };
    radii(m_trunks);
    radii(m_leaves);
}
} // namespace forest
