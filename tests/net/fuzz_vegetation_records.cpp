// The vegetation descriptions of a vector tile from untrusted bytes. Input: byte 0 picks the reader (0 tree
// resource, 1 grass kind, 2 vegetation type, 3 tree species grown by the generator, 4 the tile's own lists), the rest
// is the record. A species is generated from whatever nodes it names: the generator's bounds must hold.
#include "terrain/vegetation/CTreeGenerator.h"
#include "terrain/vegetation/SVegetationType.h"
#include "terrain/vegetation/VegetationRecords.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // An exactly sized heap copy, so that a read past its end is caught by the sanitizer.
    const size_t n = size - 1;
    char* exact = new char[n + 1];
    std::memcpy(exact, data + 1, n);
    const QByteArray bytes = QByteArray::fromRawData(exact, int(n));
    switch (data[0] % 5) {
    case 0: {
        forest::STreeResourceRecord r;
        forest::readTreeResource(bytes, &r);
        break;
    }
    case 1: {
        forest::SGrassKindRecord g;
        forest::readGrassKind(bytes, &g);
        break;
    }
    case 2: {
        forest::SVegetationType t;
        if (t.read(bytes)) {
            for (std::uint32_t e : t.entries)
                if (forest::SVegetationType::entryIndex(e) > forest::SVegetationType::kMaxResourceIndex)
                    std::abort();
        }
        break;
    }
    case 3: {
        forest::STreeSpeciesRecord s;
        forest::readTreeSpecies(bytes, &s);
        if (s.nodes.size() > size_t(forest::kMaxSpeciesNodes))
            std::abort();
        forest::CTreeGenerator generator;
        generator.clearNodes();
        generator.setSeed(s.seed);
        for (const forest::STreeNode& node : s.nodes)
            generator.insertNode(node);
        generator.reset();
        generator.generate(0);
        if (generator.trunks().size() > size_t(forest::CTreeGenerator::kMaxRecords)
            || generator.leaves().size() > size_t(forest::CTreeGenerator::kMaxRecords))
            std::abort();
        break;
    }
    default: {
        SVector3DTile t;
        // Blocks of (key, length, bytes), the last one cut at the end of the input.
        for (size_t at = 0; at + 2 <= n;) {
            const quint8 key = quint8(exact[at]);
            const size_t len = std::min(size_t(quint8(exact[at + 1])), n - at - 2);
            t.field20.append({key, QByteArray(exact + at + 2, int(len))});
            at += 2 + len;
        }
        const forest::STileVegetationLists lists = forest::readTileVegetation(t);
        for (quint16 id : lists.forestTypes)
            if (id > 255)
                std::abort();
        for (quint16 id : lists.fieldTypes)
            if (id > 255)
                std::abort();
        break;
    }
    }
    delete[] exact;
    return 0;
}
