// Where a tile item carries its object resources: four lists of the item's vector tile, each a list of (16-bit id,
// bytes) pairs. Models (first material slot, model data), meshes (mesh index, mesh data), lights (light index,
// light data) and object types (type id, the type's 151-byte part records one after another); and the object types
// as part instances (type id, its parts with their material lists). The animation descriptions of the tile's static
// object types travel in the object-type list too, as its entry kTileAnimationEntry.
#pragma once

#include "net/SVector3DTile.h"

inline const SIdBlobList16& tileModelList(const SVector3DTile& t)
{
    return t.field9;
}
inline const SIdBlobList16& tileMeshList(const SVector3DTile& t)
{
    return t.field10;
}
inline const SIdBlobList16& tileLightList(const SVector3DTile& t)
{
    return t.field11;
}
inline const SIdBlobList16& tileObjectTypeList(const SVector3DTile& t)
{
    return t.field12;
}
inline const QVector<QPair<quint16, QVector<SObjectInstance>>>& tileObjectTypeInstances(const SVector3DTile& t)
{
    return t.field6;
}

// The id of the object-type list's entry that carries the tile's animation descriptions instead of a type (no
// type of this list has it: 0xFFFF stands for none, as for material ids and linked parts). Its bytes are a list of
// (16-bit animation index, description) pairs in the stream form of the tile's other pair lists: int32 count n,
// then n times uint16 animation index and the description as a byte array (uint32 length, the bytes), big-endian.
constexpr quint16 kTileAnimationEntry = 0xFFFF;

// The animation descriptions the tile carries, in the order of its entries and of their pairs. False when an entry's
// bytes are no whole list: that entry gives none (the others still do).
bool readTileAnimationDescriptions(const SVector3DTile& t, SIdBlobList16& descriptions);
