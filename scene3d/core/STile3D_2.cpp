/*
 * Turns quadtree keys into tile records, gives each tile a local frame and a bounding box, and
 * tests those boxes against a camera or a ray. buildTileFrame comes first: the hidden, horizon and
 * ray tests take the box and matrices it makes. Lengths are in Earth radii on a unit sphere, and
 * the frames are rigid, so distances and ray parameters mean the same in world and tile
 * coordinates. The squared distance from isBoxHidden is in the form lodOfDistance takes. The
 * process-wide LOD bias is the one piece of mutable global state here.
 */
#include "scene3d/core/STile3D_2.h"

#include "geo/CGeoCamera3D.h"
#include "geo/CGeoProjection.h"
#include "geo/Geocentric.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/RawOpenVRCamera.h"
#include "scene3d/core/RendererRecords.h"
#include "scene3d/core/STileExchange.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace
{
// Relaxed loads and stores are enough because the bias stands alone: no other data is published
// through it.
std::atomic<float> g_lodBias{2.0f};

// Direction of a point of a face square (unit vector).
Vector3D faceDirection(double fx, double fy, int face)
{
    const QPointF g = octahedralInverse(QPointF(fx, fy), face);
    return geoToUnitSphere(g.x(), g.y(), 0.0);
}

// Grows the box in place and never resets it, so callers run makeEmptyBounds before the first
// point.
void extend(SBoundingBox& box, const Vector3D& p)
{
    box.minX = std::min(box.minX, float(p.x));
    box.minY = std::min(box.minY, float(p.y));
    box.minZ = std::min(box.minZ, float(p.z));
    box.maxX = std::max(box.maxX, float(p.x));
    box.maxY = std::max(box.maxY, float(p.y));
    box.maxZ = std::max(box.maxZ, float(p.z));
}

// Sums the squared gap on each axis; an axis whose range contains the point adds nothing, so a
// point inside gives 0. For a box from 0 to 1 on each axis, the point (2, 0.5, -2) gives 1 + 0 + 4
// = 5.
double squaredDistanceToBox(const Vector3D& p, const SBoundingBox& b)
{
    const auto axis = [](double v, double lo, double hi) {
        if (v < lo)
            return lo - v;
        if (v > hi)
            return v - hi;
        return 0.0;
    };
    const double dx = axis(p.x, b.minX, b.maxX);
    const double dy = axis(p.y, b.minY, b.maxY);
    const double dz = axis(p.z, b.minZ, b.maxZ);
    return dx * dx + dy * dy + dz * dz;
}

double horizonOf(double height)
{
    // The tangent from a point at height h to the unit sphere has length sqrt((1 + h)^2 - 1),
    // which is sqrt((h + 2) h): h = 0.25 gives 0.75. Heights below the sphere are clamped to 0, as
    // slightly negative ones would put a negative number under the root.
    const double h = std::max(height, 0.0);
    return std::sqrt((h + 2.0) * h);
}

// Direction by the 3 x 3 part of a matrix (unchanged for the identity and translation kinds).
Vector3D mapDirection(const Matrix4x4D& m, const Vector3D& d)
{
    const quint32 f = m.flags();
    if (f == Matrix4x4D::Identity || f == Matrix4x4D::Translation)
        return d;
    return {m(0, 0) * d.x + m(0, 1) * d.y + m(0, 2) * d.z, m(1, 0) * d.x + m(1, 1) * d.y + m(1, 2) * d.z,
            m(2, 0) * d.x + m(2, 1) * d.y + m(2, 2) * d.z};
}
} // namespace

namespace tile3d
{
quint64 tileKey(int face, int level, quint32 x, quint32 y)
{
    // The key is unique only within a level and needs x and y below n. Face 1, level 2, x = 3, y =
    // 2 gives (1 * 4 + 2) * 4 + 3 = 27. At level 25 keys stay below 2^52.
    const quint64 n = quint64(1) << level;
    return (quint64(face) * n + y) * n + x;
}

bool isValidTileKey(int level, quint64 key)
{
    // The range check must come before the shift, which is undefined for a negative or too large
    // level.
    if (level < 0 || level > kMaxLevel)
        return false;
    const quint64 n = quint64(1) << level;
    return key < quint64(kFaceCount) * n * n;
}

float lodBias()
{
    return g_lodBias.load(std::memory_order_relaxed);
}

void setLodBias(float bias)
{
    g_lodBias.store(bias, std::memory_order_relaxed);
}

int lodOfDistance(double squaredDistance, float bias)
{
    // Half the log of the squared distance is the log of the distance, so no root is needed, and
    // halving the distance adds one level. With bias 2 and a distance of 1/32 (squared 1/1024) the
    // result is 2 + 5 = 7. A distance of 0 gives plus infinity, which the upper clamp catches
    // before the conversion to int.
    const double value = double(bias) - 0.5 * std::log2(squaredDistance);
    if (!(value > 0.0)) // also NaN
        return 0;
    if (value >= kMaxLevel)
        return kMaxLevel;
    return int(std::floor(value + 0.5));
}

void buildTileFrame(const STile3D_2& tile, double minHeight, double maxHeight, SBoundingBox& box, Matrix4x4D& model,
                    Matrix4x4D& inverse)
{
    const double size = std::ldexp(1.0, -int(tile.level));
    const double x0 = tile.x * size;
    const double y0 = tile.y * size;

    // This unit vector is both the frame's z axis and, as a point on the sphere, its origin.
    const Vector3D up = faceDirection(x0 + 0.5 * size, y0 + 0.5 * size, tile.face);
    Vector3D east = crossProduct(Vector3D(0.0, 1.0, 0.0), up);
    // Where up lies along the world Y axis the cross product vanishes and cannot be normalized;
    // the X axis is perpendicular to up there and takes its place.
    if (east.lengthSquared() < 1e-24)
        east = Vector3D(1.0, 0.0, 0.0);
    east = east.normalized();
    const Vector3D north = crossProduct(up, east).normalized();

    double columns[16] = {east.x, east.y, east.z, 0.0, north.x, north.y, north.z, 0.0,
                          up.x,   up.y,   up.z,   0.0, up.x,    up.y,    up.z,    1.0};
    model = Matrix4x4D(columns);
    // The inverse of a rotation and a translation: the transposed rotation and the rotated negative origin.
    double inv[16] = {east.x,
                      north.x,
                      up.x,
                      0.0,
                      east.y,
                      north.y,
                      up.y,
                      0.0,
                      east.z,
                      north.z,
                      up.z,
                      0.0,
                      -dotProduct(east, up),
                      -dotProduct(north, up),
                      -1.0,
                      1.0};
    // The -1.0 in the last column is -dotProduct(up, up), so this inverse holds only while up has
    // unit length.
    inverse = Matrix4x4D(inv);

    // The surface of a coarse tile bulges far beyond its corners: sample a grid over the tile.
    const int steps = tile.level <= 2 ? 8 : 2;
    makeEmptyBounds(box);
    const double scaleLow = 1.0 + minHeight;
    const double scaleHigh = 1.0 + maxHeight;
    for (int i = 0; i <= steps; ++i) {
        for (int j = 0; j <= steps; ++j) {
            const Vector3D d = faceDirection(x0 + size * j / steps, y0 + size * i / steps, tile.face);
            // Both heights are needed: as the surface curves away from the centre, the lower shell
            // near the corners sets the box's bottom and the upper shell near the centre its top.
            extend(box, inverse.map(d * scaleLow));
            extend(box, inverse.map(d * scaleHigh));
        }
    }
}

// Takes the inverse that buildTileFrame made for a tile, so the resulting box can be tested with
// that tile's own matrices.
void buildRegionBox(int face, double x0, double y0, double x1, double y1, double minHeight, double maxHeight,
                    const Matrix4x4D& inverse, SBoundingBox& box)
{
    makeEmptyBounds(box);
    for (int i = 0; i <= 2; ++i) {
        for (int j = 0; j <= 2; ++j) {
            const Vector3D d = faceDirection(x0 + (x1 - x0) * j / 2, y0 + (y1 - y0) * i / 2, face);
            extend(box, inverse.map(d * (1.0 + minHeight)));
            extend(box, inverse.map(d * (1.0 + maxHeight)));
        }
    }
}

bool isBoxBeyondHorizon(const STileCameraView& camera, const SBoundingBox& box, const Matrix4x4D& inverse,
                        double topHeight)
{
    // A sight line that just grazes the sphere is at most as long as the two tangents laid end to
    // end. Anything farther away is behind the sphere's curve.
    const double reach = horizonOf(topHeight) + camera.horizon;
    return squaredDistanceToBox(inverse.map(camera.position), box) > reach * reach;
}

bool isBoxHidden(const STileCameraView& camera, const SBoundingBox& box, const Matrix4x4D& model,
                 const Matrix4x4D& inverse, double topHeight, double& squaredDistance)
{
    const double reach = horizonOf(topHeight) + camera.horizon;
    const double d2 = squaredDistanceToBox(inverse.map(camera.position), box);
    // Written before the first return, so the caller gets a distance for hidden boxes too. The
    // near-plane floor matters when the camera is inside the box and d2 is 0; the horizon test
    // below still uses the unclamped d2.
    squaredDistance = std::max(d2, camera.nearPlane * camera.nearPlane);
    if (d2 > reach * reach)
        return true;

    // Each plane against the box's centre and half extents in the tile frame: the box is outside a plane when its
    // corner farthest along the plane's normal is.
    const Matrix4x4D modelView = camera.view * model;
    const Vector3D centre(0.5 * (double(box.minX) + box.maxX), 0.5 * (double(box.minY) + box.maxY),
                          0.5 * (double(box.minZ) + box.maxZ));
    const Vector3D half(0.5 * (double(box.maxX) - box.minX), 0.5 * (double(box.maxY) - box.minY),
                        0.5 * (double(box.maxZ) - box.minZ));
    const Vector3D eyeCentre = modelView.map(centre);
    // Gives the largest value along n that a box corner reaches, without transforming eight
    // corners: the centre's value plus each half extent times the size of the normal's component
    // on that axis. A centre at -5 with extents adding 3 and 1 gives -1, so the whole box is
    // outside a plane through the eye.
    const auto farthest = [&](const Vector3D& n) {
        // The eye-space normal in the tile frame (transposed 3 x 3 part of the model-view matrix).
        const Vector3D local(modelView(0, 0) * n.x + modelView(1, 0) * n.y + modelView(2, 0) * n.z,
                             modelView(0, 1) * n.x + modelView(1, 1) * n.y + modelView(2, 1) * n.z,
                             modelView(0, 2) * n.x + modelView(1, 2) * n.y + modelView(2, 2) * n.z);
        return dotProduct(n, eyeCentre) + std::fabs(local.x) * half.x + std::fabs(local.y) * half.y
               + std::fabs(local.z) * half.z;
    };
    // Wholly behind the near plane.
    if (farthest(Vector3D(0.0, 0.0, -1.0)) < camera.nearPlane)
        return true;
    // Wholly outside a side plane (the side planes pass through the eye).
    for (size_t p = 2; p < 6; ++p) {
        if (farthest(camera.planes[p]) < 0.0)
            return true;
    }
    // A box near a frustum edge can pass each single plane and still be out of view; it counts as
    // visible, so the test errs towards drawing.
    return false;
}

bool rayHitsBox(const SBoundingBox& box, const Matrix4x4D& inverse, const Vector3D& start, const Vector3D& direction)
{
    const Vector3D s = inverse.map(start);
    const Vector3D d = mapDirection(inverse, direction);
    double enter = 0.0;
    // The parameter counts lengths of direction, so the limit is a true distance only for a unit
    // vector. Starting at 0 rules out boxes behind the start.
    double exit = kRayLength;
    const double origin[3] = {s.x, s.y, s.z};
    const double dir[3] = {d.x, d.y, d.z};
    const double lo[3] = {box.minX, box.minY, box.minZ};
    const double hi[3] = {box.maxX, box.maxY, box.maxZ};
    for (int a = 0; a < 3; ++a) {
        // A ray parallel to this pair of faces would divide by zero, and give NaN when it starts
        // on a face; it can hit only if it starts between them.
        if (dir[a] == 0.0) {
            if (origin[a] < lo[a] || origin[a] > hi[a])
                return false;
            continue;
        }
        double t0 = (lo[a] - origin[a]) / dir[a];
        double t1 = (hi[a] - origin[a]) / dir[a];
        if (t0 > t1)
            std::swap(t0, t1);
        enter = std::max(enter, t0);
        exit = std::min(exit, t1);
        // The ray is inside the box only where the spans of the three axes overlap; an overlap of
        // a single point still counts as a hit.
        if (enter > exit)
            return false;
    }
    return true;
}
} // namespace tile3d

// Undoes tileKey: at level 2, key 27 leaves 11 within its face, hence x = 3, y = 2 and face 1.
STile3D_2 STile3D_2::fromKey(int level, quint64 key)
{
    STile3D_2 r;
    const quint64 n = quint64(1) << level;
    const quint64 inFace = key % (n * n);
    r.x = quint32(inFace % n);
    r.y = quint32(inFace / n);
    r.face = quint8(key / (n * n));
    r.level = quint8(level);
    return r;
}

STile3D_2 STile3D_2::root(int face)
{
    STile3D_2 r;
    r.face = quint8(face);
    return r;
}

quint32 STile3D_2::word() const
{
    // Shifts keep the layout independent of the machine's byte order: face 2, level 5, mask 0x0F
    // and LOD 7 give 0x070F0502.
    return quint32(face) | (quint32(level) << 8) | (quint32(mask) << 16) | (quint32(lod) << 24);
}

void STile3D_2::setWord(quint32 w)
{
    face = quint8(w);
    level = quint8(w >> 8);
    mask = quint8(w >> 16);
    lod = quint8(w >> 24);
}

STile3D_2 STile3D_2::child(int i) const
{
    STile3D_2 c;
    c.x = 2 * x + quint32(i & 1);
    c.y = 2 * y + quint32(i >> 1);
    c.face = face;
    c.level = quint8(level + 1);
    if (handles[0]) {
        // Slot 0 stays empty for the child's own tile and slot 1 takes this node's, which leaves
        // six. With seven ancestors here the farthest is dropped and the child again counts seven.
        const quint32 inherited = std::min<quint32>(ancestorCount, kHandleCount - 2);
        c.handles[1] = handles[0];
        for (quint32 k = 0; k < inherited; ++k)
            c.handles[k + 2] = handles[k + 1];
        c.ancestorCount = 1 + inherited;
    }
    c.sourceA = sourceA;
    c.sourceB = sourceB;
    c.sourceS = sourceS;
    return c;
}

Vector3D STile3D_2::origin() const
{
    return handles[0] ? handles[0]->model.translation() : Vector3D();
}

bool STile3D_2::intersectsRay(const Vector3D& start, const Vector3D& direction) const
{
    // The raw pointer is enough, as this record's handle keeps the cached tile alive during the
    // call.
    const CachedTile_2* c = handles[0].get();
    return c && tile3d::rayHitsBox(c->box, c->inverseModel, start, direction);
}

STileCameraView::STileCameraView(const CGeoCamera3D& camera)
    : position(camera.inverseViewMatrix().translation()), view(camera.viewMatrix()),
      planes(camera.frustumPlaneNormals()), nearPlane(camera.nearPlane()), horizon(camera.horizonDistance())
{}

void registerTileRecordTypes()
{
    // Queued connections find argument types by name, so the strings must match the spelling in
    // the signal and slot signatures.
    qRegisterMetaType<STile3D_2>("STile3D_2");
    qRegisterMetaType<QList<STile3D_2>>("QList<STile3D_2>");
    qRegisterMetaType<TProcessedTile>("TProcessedTile");
    qRegisterMetaType<PreparedTileData*>("PreparedTileData*");
    qRegisterMetaType<CachedTileType*>("CachedTileType*");
    qRegisterMetaType<const RawOpenVRCamera*>("const RawOpenVRCamera*");
    qRegisterMetaType<STileLocation>("STileLocation");
    qRegisterMetaType<Vector3D>("Vector3D");
}
