// Fuzz target for the static objects of a 3D vector tile: the 33-byte placement records, placed with object types
// whose part records (151 bytes each) come from the input too, on a tile of any level with or without relief. After
// the placement every draw candidate must name a node and a light node that exist; one that does not is reported as
// a crash (the frame would read past its buffers).
#include "render/objects/ObjectPlacement.h"
#include "scene3d/core/ObjectPartRecords.h"
#include "tests/FuzzInput.h"

#include <cstdlib>
#include <vector>

namespace
{
void require(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFuzzInput in(data, size);
    STilePlacementFrame frame;
    frame.level = in.u8() % 26;
    frame.face = in.u8() % 4;
    frame.x = in.u32() & ((1u << frame.level) - 1u);
    frame.y = in.u32() & ((1u << frame.level) - 1u);
    frame.origin[2] = 1.0;
    std::vector<qint32> relief;
    if (in.u8() & 1) {
        relief.assign(85 * 85, 0);
        for (qint32& h : relief)
            h = qint32(in.u16()) * 64 - (1 << 21);
        frame.reliefGrid = relief.data();
    }

    // One object type with the parts of the input (materials added: the records do not carry them), others empty.
    QList<SObjectPart> parts;
    readObjectPartRecords(in.bytes(size_t(in.u8() % 4) * partrecord::kRecordBytes), parts);
    for (SObjectPart& part : parts)
        for (int m = in.u8() % 3; m > 0; --m)
            part.materials.append({in.u16(), qint16(in.u16())});
    computePivotTransforms(parts);
    SMeshEntry mesh;
    mesh.loaded = 1;
    for (int r = in.u8() % 4; r > 0; --r)
        mesh.ranges.append({in.u32(), in.u32()});
    for (int i = 0; i < 3; ++i) {
        mesh.bboxMin[i] = -1.0f;
        mesh.bboxMax[i] = 1.0f;
    }

    SPlacementSources sources;
    sources.type = [&](int id) {
        STileResourceEntry e;
        if (id % 2 == 0) {
            e.loaded = 1;
            e.parts = parts;
        }
        return e;
    };
    sources.mesh = [&](int) { return mesh; };
    sources.light = [](int) { return SLightEntry(); };
    sources.material = [](int) { return SModelEntry(); };

    QVector<SObjectPlacement> objects;
    while (in.left() >= size_t(SObjectPlacement::kBytes)) {
        const QByteArray record = in.bytes(size_t(SObjectPlacement::kBytes));
        objects.append(SObjectPlacement::read(record.constData()));
    }
    STileObjects out;
    placeTileObjects(out, frame, objects, sources);
    for (const objects::Candidate& c : out.candidates) {
        require(c.nodeIndex < quint32(out.nodes.size()));
        require(c.lightNodeIndex >= -1 && c.lightNodeIndex < out.lightNodes.size());
    }
    for (const SAnimatedPartRef& a : out.animatedParts)
        require(a.nodeIndex >= 0 && a.partIndex < quint16(parts.size()));
    return 0;
}
