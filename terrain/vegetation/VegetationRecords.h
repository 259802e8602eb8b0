#pragma once
// The vegetation a vector tile carries, read and checked. GL-free, so that the fuzz target builds it alone.
//
// The vector tile's fields:
//   field 14  tree species        (16-bit species id, species stream)
//   field 15  tree resources      (16-bit resource index, 10-byte record)
//   field 16  grass kinds         (16-bit grass kind index, 4-byte record)
//   field 17  vegetation types    (16-bit type id, vegetation type record), first list
//   field 13  vegetation types    (8-bit type id, vegetation type record), second list
//   field 20  the tile's own vegetation data: 8-bit key -> little-endian unsigned 16-bit values
//             key 0: forest-type ids mapped on the tile, key 1: field-type ids, key 2: region keys.
// The descriptions of fields 13-17 are shared by many tiles (the renderer's tables, indexed by id); field 20 belongs
// to the one tile. Every value comes from a peer and is checked before it indexes a table.
//
// The records:
//   tree resource  10 bytes, little-endian: species id, trunk material, branch material, autumn branch material,
//                  winter branch material (unsigned 16-bit each; 65535 = none for the last two)
//   grass kind     4 bytes, little-endian 32-bit: shape index in the low 16 bits, texture index in the high 16
//   tree species   big-endian data stream, floats as 8-byte doubles, bools as one byte: seed (int32), node count N
//                  (int32), N times the node key (int32) and a node record (STreeNode, fields in declaration order;
//                  children as an int32 count and the int32 keys)
//   vegetation type SVegetationType::read
// A record that ends early gives zero for the fields it lacks (and the reader says so); a species node list cut
// short stops at the last complete node.
#include "net/SVector3DTile.h"
#include "terrain/vegetation/CTreeGenerator.h"

#include <QByteArray>
#include <QtGlobal>

#include <vector>

namespace forest
{
constexpr quint16 kNoMaterial = 0xFFFF;

struct STreeResourceRecord
{
    quint16 species = 0;
    quint16 trunkMaterial = 0;
    quint16 branchMaterial = 0;
    quint16 autumnBranchMaterial = kNoMaterial;
    quint16 winterBranchMaterial = kNoMaterial;

    bool hasAutumn() const { return autumnBranchMaterial != kNoMaterial; }
    bool hasWinter() const { return winterBranchMaterial != kNoMaterial; }
};
constexpr int kTreeResourceBytes = 10;
// False when the record is shorter than 10 bytes (the missing fields read as 0).
bool readTreeResource(const QByteArray& bytes, STreeResourceRecord* record);

struct SGrassKindRecord
{
    quint16 shapeIndex = 0;
    quint16 textureIndex = 0;
};
constexpr int kGrassKindBytes = 4;
// False when the record is shorter than 4 bytes (the missing bytes read as 0).
bool readGrassKind(const QByteArray& bytes, SGrassKindRecord* record);

struct STreeSpeciesRecord
{
    std::uint32_t seed = 0;
    std::vector<STreeNode> nodes; // in stream order; a node's key is the key written before it
};
// Species records beyond this many nodes are cut (every node is at least 200 bytes on the wire).
constexpr int kMaxSpeciesNodes = 4096;
// False when the stream ended inside the seed, the count or a node (the complete nodes are kept) or the count
// was negative or above kMaxSpeciesNodes (the nodes up to the limit are kept).
bool readTreeSpecies(const QByteArray& bytes, STreeSpeciesRecord* record);
inline const SIdBlobList16& treeSpeciesList(const SVector3DTile& t)
{
    return t.field14;
}
inline const SIdBlobList16& treeResourceList(const SVector3DTile& t)
{
    return t.field15;
}
inline const SIdBlobList16& grassKindList(const SVector3DTile& t)
{
    return t.field16;
}
inline const SIdBlobList16& firstVegetationTypeList(const SVector3DTile& t)
{
    return t.field17;
}
inline const SIdBlobList8& secondVegetationTypeList(const SVector3DTile& t)
{
    return t.field13;
}
inline const SIdBlobList8& tileVegetationData(const SVector3DTile& t)
{
    return t.field20;
}
// Mutable forms for the simulator and tests.
inline SIdBlobList16& treeSpeciesList(SVector3DTile& t)
{
    return t.field14;
}
inline SIdBlobList16& treeResourceList(SVector3DTile& t)
{
    return t.field15;
}
inline SIdBlobList16& grassKindList(SVector3DTile& t)
{
    return t.field16;
}
inline SIdBlobList16& firstVegetationTypeList(SVector3DTile& t)
{
    return t.field17;
}
inline SIdBlobList8& secondVegetationTypeList(SVector3DTile& t)
{
    return t.field13;
}

// Keys of the tile's own vegetation data (field 20).
enum ETileVegetationKey : quint8
{
    MappedForestTypesKey = 0,
    FieldTypesKey = 1,
    RegionKeysKey = 2
};

// The per-tile lists the forest and grass passes read.
struct STileVegetationLists
{
    std::vector<quint16> forestTypes; // forest-type ids mapped on the tile (vegetation type ids, 0..255)
    std::vector<quint16> fieldTypes;  // field-type ids (vegetation type ids, 0..255)
    std::vector<quint16> regionKeys;  // keys of the region hash (any 16-bit value)

    bool empty() const { return forestTypes.empty() && fieldTypes.empty() && regionKeys.empty(); }
};

// Reads field 20. Type ids above 255 are dropped, a block of odd length loses its last byte and unknown keys are
// skipped, each with one log line per tile.
STileVegetationLists readTileVegetation(const SVector3DTile& t);
// Writes the lists into field 20 (the simulator and tests); empty lists are left out.
void setTileVegetation(SVector3DTile& t, const STileVegetationLists& lists);

} // namespace forest
