/*
 * Turns decoded placement records into the flat record lists of one tile. For each object,
 * placeTileObjects finds its longitude and latitude from the tile square, builds a matrix relative
 * to the tile origin with composeObjectTransform, then walks the parts of its type. A mesh part
 * yields candidates and one node, a light part one light node, and a power-line attachment one
 * span if a next height is given. Records refer to each other by list position, so an index is
 * taken from the list size just before the append. The boxes of the parts are merged in the tile's
 * box frame; the frustum test stands apart and works on any box.
 */
#include "render/objects/ObjectPlacement.h"

#include "geo/CGeoProjection.h"
#include "net/ReliefTileCodec.h"

#include <QDebug>
#include <QHash>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace objects;

namespace
{
constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;
constexpr qint32 kGeneralKind = 0x1F;
// generalMatrix writes the flag word at byte 64, straight after the 16 floats, so it depends on
// this exact layout.
static_assert(sizeof(QMatrix4x4) == 17 * sizeof(float), "QMatrix4x4 is 16 floats and a flag word");

template <typename T>
T readLE(const char* p)
{
    // Copied bytewise because packed 33-byte records leave floats unaligned: the heading of a
    // second record starts at byte 37.
    T v;
    std::memcpy(&v, p, sizeof v); // the wire and the host are little-endian
    return v;
}

// A float matrix of the general kind (no short-cuts) from a double matrix.
QMatrix4x4 generalMatrix(const Matrix4x4D& m)
{
    QMatrix4x4 out;
    float values[16];
    m.copyToFloats(values);
    std::memcpy(static_cast<void*>(&out), values, sizeof values);
    // A default-constructed QMatrix4x4 is flagged as identity, and copying the elements does not
    // change that. Without this write, products and map() would take the identity short-cut and
    // ignore the values.
    std::memcpy(reinterpret_cast<char*>(&out) + 16 * sizeof(float), &kGeneralKind, sizeof kGeneralKind);
    return out;
}

void storeMatrix(float* out16, const QMatrix4x4& m)
{
    // Copies the 16 floats in column-major order and leaves out the flag word, which the records
    // have no room for.
    std::memcpy(out16, m.constData(), 16 * sizeof(float));
}

BBox boxOf(const float* mn, const float* mx)
{
    BBox b;
    for (int i = 0; i < 3; ++i) {
        b.min[i] = mn[i];
        b.max[i] = mx[i];
    }
    return b;
}
} // namespace

// Reads at fixed offsets, so padding in the struct does not matter. There is no length check: the
// caller must supply kBytes readable bytes, the last one being at offset 32.
SObjectPlacement SObjectPlacement::read(const char* b)
{
    SObjectPlacement p;
    p.x = readLE<quint16>(b + 0);
    p.y = readLE<quint16>(b + 2);
    p.heading = readLE<float>(b + 4);
    p.height = readLE<float>(b + 8);
    p.nextX = readLE<float>(b + 12);
    p.nextY = readLE<float>(b + 16);
    p.nextHeight = readLE<float>(b + 20);
    p.nextHeading = readLE<float>(b + 24);
    p.typeId = readLE<quint16>(b + 28);
    p.fadeLevel = quint8(b[30]);
    p.byte31 = quint8(b[31]);
    p.absoluteHeight = quint8(b[32]);
    return p;
}

STileObjects::STileObjects() : box(emptyBox()) {}

namespace objects
{
BBox emptyBox()
{
    BBox b;
    for (int i = 0; i < 3; ++i) {
        b.min[i] = std::numeric_limits<float>::infinity();
        b.max[i] = -std::numeric_limits<float>::infinity();
    }
    return b;
}

bool isEmptyBox(const BBox& b)
{
    // One inverted axis is enough to count as empty. A flat box with min equal to max is not
    // empty, which the power-line box relies on.
    return b.min[0] > b.max[0] || b.min[1] > b.max[1] || b.min[2] > b.max[2];
}

void mergeBox(BBox& box, const BBox& other)
{
    // The reverse case needs no test: merging emptyBox() into a filled box changes nothing, since
    // its infinities lose each comparison.
    if (isEmptyBox(box)) {
        box = other;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        box.min[i] = std::min(box.min[i], other.min[i]);
        box.max[i] = std::max(box.max[i], other.max[i]);
    }
}
} // namespace objects

// Each call multiplies on the right, so a vertex passes through the steps from last to first:
// raised by height in metres, turned by heading, scaled to Earth radii, lifted onto the unit
// sphere, tilted to its latitude, turned to its longitude, made relative to the origin. A height
// of 6371 m becomes 0.001, so the point lies 1.001 from the centre. The origin is subtracted in
// doubles, because floats near 1 radius step by about 0.4 m.
Matrix4x4D composeObjectTransform(const double origin[3], double longitude, double latitude, double heading,
                                  double height)
{
    Matrix4x4D m;
    m.setToIdentity();
    m.translate(-origin[0], -origin[1], -origin[2]);
    m.rotate(longitude * kRadToDeg, 0.0, 1.0, 0.0);
    m.rotate(-latitude * kRadToDeg, 1.0, 0.0, 0.0);
    m.translate(0.0, 0.0, 1.0);
    m.scale(1.0 / kEarthRadiusMetres, 1.0 / kEarthRadiusMetres, 1.0 / kEarthRadiusMetres);
    m.rotate(heading, 0.0, 0.0, 1.0);
    m.translate(0.0, 0.0, height);
    return m;
}

BBox transformBBox(const BBox& box, const QMatrix4x4& matrix)
{
    BBox out = emptyBox();
    // Bits 0, 1 and 2 of c choose max or min for x, y and z, so c = 5 is (max x, min y, max z).
    // After a rotation the result encloses the mapped box but may be larger than it.
    for (int c = 0; c < 8; ++c) {
        const QVector3D corner((c & 1) ? box.max[0] : box.min[0], (c & 2) ? box.max[1] : box.min[1],
                               (c & 4) ? box.max[2] : box.min[2]);
        const QVector3D p = matrix.map(corner); // honours the kind, divides by w when it is not 1
        for (int i = 0; i < 3; ++i) {
            out.min[i] = std::min(out.min[i], p[i]);
            out.max[i] = std::max(out.max[i], p[i]);
        }
    }
    return out;
}

QMatrix4x4 multiplyMatrices(const QMatrix4x4& a, const QMatrix4x4& b)
{
    return a * b;
}

bool boxOutsideFrustum(const QMatrix4x4& projection, const QMatrix4x4& modelView, float nearLimit, const BBox& box,
                       float farLimit)
{
    const QMatrix4x4 m = projection * modelView;
    // One bit per plane that holds every corner so far.
    unsigned all = 0x3F;
    // Stops as soon as no plane has all corners so far on its outer side, since the box then
    // counts as visible.
    for (int c = 0; c < 8 && all != 0; ++c) {
        const QVector4D p = m * QVector4D((c & 1) ? box.max[0] : box.min[0], (c & 2) ? box.max[1] : box.min[1],
                                          (c & 4) ? box.max[2] : box.min[2], 1.0f);
        unsigned bits = 0;
        if (p.x() <= -p.w())
            bits |= 1;
        if (p.y() <= -p.w())
            bits |= 2;
        if (p.x() >= p.w())
            bits |= 4;
        if (p.y() >= p.w())
            bits |= 8;
        if (p.w() <= nearLimit)
            bits |= 16;
        if (p.w() >= farLimit)
            bits |= 32;
        // Keeps only the planes that every corner has failed. If all corners lie left, bit 1
        // survives and the box is outside. If four lie only left (1) and four only above (8), the
        // result is 0 and the box is kept, even though it may miss the view.
        all &= bits;
    }
    return all != 0;
}

void placeTileObjects(STileObjects& out, const STilePlacementFrame& frame, const QVector<SObjectPlacement>& objects,
                      const SPlacementSources& sources, const objects::SCapacities& capacities)
{
    if (objects.isEmpty())
        return;
    // The level and box in out are set afresh, while its lists are kept and appended to.
    out.level = frame.level;
    out.box = emptyBox();

    // A projection of this call: never shared with other threads.
    CGeoProjection projection(1.0, CGeoProjection::Octahedral, QPointF(), QPointF());
    projection.ellipsoid().setKind(CEllipsoid::WGS84);
    projection.setZone(frame.face);

    Matrix4x4D rotation = frame.worldToBox;
    // Elements 12 to 14 are the translation of a column-major matrix. Part matrices are already
    // relative to the tile origin, so only the rotation may be applied to them.
    rotation.data()[12] = rotation.data()[13] = rotation.data()[14] = 0.0;
    rotation.optimize();
    const QMatrix4x4 R = generalMatrix(rotation);

    // The side of a tile as a fraction of its face. At level 3, s is 0.125 and tile x = 5 starts
    // at 0.625; an object with x = 65535 gets u = 1 and lands on 0.75, the edge shared with tile
    // 6.
    const double s = 1.0 / std::ldexp(1.0, frame.level);
    const double cornerX = double(frame.x) * s;
    const double cornerY = double(frame.y) * s;

    // In model metres: 3 cm wide in x and z around the attachment point, with no extent in y.
    static const float kLineMin[3] = {-0.015f, 0.0f, -0.015f};
    static const float kLineMax[3] = {0.015f, 0.0f, 0.015f};
    const BBox lineBox = boxOf(kLineMin, kLineMax);

    bool full = false;
    // Must be called before a part appends anything, so that a part is stored whole or not at all.
    // The first refusal sets full and logs once; the caller then breaks out of the part loop, and
    // the object loop ends on its next pass. Parts already stored for that object stay.
    auto fits = [&](int candidates, int nodes, int lights, int lines) {
        const bool ok = out.candidates.size() + candidates <= capacities.candidates
                        && out.nodes.size() + nodes <= capacities.nodes
                        && out.lightNodes.size() + lights <= capacities.lightNodes
                        && out.powerLineNodes.size() + lines <= capacities.powerLineNodes;
        if (!ok && !full) {
            full = true;
            qWarning().noquote() << QStringLiteral(
                                        "Oh no! The object records of tile %1/%2/%3/%4 exceed the frame buffers; "
                                        "the remaining objects of the tile are dropped")
                                        .arg(frame.face)
                                        .arg(frame.level)
                                        .arg(frame.x)
                                        .arg(frame.y);
        }
        return ok;
    };

    for (const SObjectPlacement& b : objects) {
        if (full)
            break;
        const float u = float(double(b.x) / 65535.0);
        const float v = float(double(b.y) / 65535.0);
        // Uses the rounded float u, the same value the node stores, so position and stored uv
        // agree.
        const double px = double(u) * s + cornerX;
        const double py = double(v) * s + cornerY;
        double lat = 0.0, lon = 0.0;
        projection.inverse(px, py, lat, lon);
        double h = b.height;
        // The relief height is added only to relative heights. Without a grid the ground counts as
        // 0 m.
        if (!b.absoluteHeight && frame.reliefGrid)
            h += reliefHeightAt(frame.reliefGrid, u, v);
        const QMatrix4x4 M = generalMatrix(composeObjectTransform(frame.origin, lon, lat, b.heading, h));

        const STileResourceEntry type = sources.type(b.typeId);
        // Candidates of this object waiting for the light part they are linked to (part index -> candidates).
        QHash<int, QVector<int>> waiting;
        int partIndex = -1;
        for (const SObjectPart& part : type.parts) {
            // Counted before unsupported kinds are skipped, because light links and animated
            // references index the full part list of the type.
            ++partIndex;
            if (part.partKind != SObjectPart::MeshPart && part.partKind != SObjectPart::LightPart
                && part.partKind != SObjectPart::PowerLineAttachment)
                continue;
            const bool animated = part.isAnimated();
            // An animated part gets the object matrix alone, since its own transform changes by
            // frame and is applied later.
            const QMatrix4x4 W = animated ? M : M * part.localTransform;
            if (part.partKind == SObjectPart::MeshPart) {
                const SMeshEntry mesh = sources.mesh(part.resourceId);
                // A range without a material slot, or a slot without a range, is left out.
                const int subMeshes = std::min(mesh.ranges.size(), part.materials.size());
                // Asks for the upper limit: with four sub-meshes of which one has no material,
                // room for four is needed though three are appended.
                if (!fits(subMeshes, 1, 0, 0))
                    break;
                for (int i = 0; i < subMeshes; ++i) {
                    const SPartMaterial& pm = part.materials[i];
                    if (pm.materialId == kNoMaterial)
                        continue;
                    sources.material(pm.materialId).collectTextureHandles(out.materialHandles);
                    Candidate c;
                    c.baseVertex = mesh.baseVertex;
                    // Triangles become indices, three each: firstIndex 300 with firstTriangle 10
                    // gives 330, and 4 triangles give a count of 12.
                    c.firstIndex = quint32(mesh.firstIndex) + 3u * quint32(mesh.ranges[i].firstTriangle);
                    c.count = 3u * quint32(mesh.ranges[i].triangleCount);
                    c.materialIndex = pm.materialId;
                    // The node is appended after this loop, so the current size is the index it
                    // will get. All candidates of the part share it.
                    c.nodeIndex = quint32(out.nodes.size());
                    c.lightNodeIndex = -1;
                    // The link is resolved when the light part is reached, so that part must come
                    // later in the list; otherwise lightNodeIndex stays -1.
                    if (pm.linkedLightPart != -1)
                        waiting[pm.linkedLightPart].append(out.candidates.size());
                    out.candidates.append(c);
                }
                mergeBox(out.box, transformBBox(boxOf(mesh.bboxMin, mesh.bboxMax), R * W));
                if (animated)
                    out.animatedParts.append({qint32(out.nodes.size()), b.typeId, quint16(partIndex)});
                Node n;
                storeMatrix(n.modelToTileMatrix, W);
                n.uv[0] = u;
                n.uv[1] = v;
                n.tileIndex = -1;
                // The complement marks a shadow-only mesh and still keeps its id: 7 becomes -8,
                // and 0 becomes -1, which a plain minus sign could not tell apart.
                n.meshIndex = part.shadowOnly ? ~qint32(part.resourceId) : qint32(part.resourceId);
                n.prevTransformIndex = -1;
                n.visible = 1;
                out.nodes.append(n);
            } else if (part.partKind == SObjectPart::LightPart) {
                if (!fits(0, 0, 1, 0))
                    break;
                const SLightEntry light = sources.light(part.resourceId);
                mergeBox(out.box, transformBBox(boxOf(light.bboxMin, light.bboxMax), R * W));
                const auto linked = waiting.constFind(partIndex);
                // Patches the candidates that waited for this part, before the light node is
                // appended, so the size is its coming index.
                if (linked != waiting.constEnd())
                    for (int c : *linked)
                        out.candidates[c].lightNodeIndex = out.lightNodes.size();
                if (light.record.flags & 0x18u)
                    out.lightHandles.insert(light.distributionHandle);
                // Here the index counts in lightNodes, not nodes; the kind of the part at
                // partIndex tells which list is meant.
                if (animated)
                    out.animatedParts.append({qint32(out.lightNodes.size()), b.typeId, quint16(partIndex)});
                LightNode n;
                storeMatrix(n.modelToTileMatrix, W);
                n.uv[0] = u;
                n.uv[1] = v;
                n.tileIndex = -1;
                n.lightIndex = part.resourceId;
                n.shadowMapIndex = -1;
                n.fadeLevel = b.fadeLevel;
                n.visible = 1;
                n.instanceIndex = -1;
                out.lightNodes.append(n);
            } else if (b.nextHeight != 0.0f) {
                if (!fits(0, 0, 0, 1))
                    break;
                double nlat = 0.0, nlon = 0.0;
                // The offset is in face units like px and is not scaled by s, so the next object
                // may lie outside this tile.
                projection.inverse(px + double(b.nextX), py + double(b.nextY), nlat, nlon);
                const QMatrix4x4 next =
                    generalMatrix(composeObjectTransform(frame.origin, nlon, nlat, b.nextHeading, b.nextHeight));
                // The same part transform serves both ends, so the next object is taken to have
                // its attachment at the same place.
                const QMatrix4x4 WN = next * part.localTransform;
                mergeBox(out.box, transformBBox(lineBox, R * WN));
                PowerLineNode n;
                // Clears the whole record first, so bytes not assigned below are zero.
                std::memset(&n, 0, sizeof n);
                storeMatrix(n.modelToTileMatrix, W);
                storeMatrix(n.modelToTileMatrixNext, WN);
                n.uv[0] = u;
                n.uv[1] = v;
                n.tileIndex = -1;
                n.lightIndex = -1;
                n.shadowMapIndex = -1;
                n.fadeLevel = 0;
                n.visible = 1;
                n.instanceIndex = -1;
                out.powerLineNodes.append(n);
            }
        }
    }
}
