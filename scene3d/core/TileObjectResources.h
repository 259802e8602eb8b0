// Where a tile item carries its object resources: four lists of the item's vector tile, each a list of (16-bit id,
// bytes) pairs. Models (first material slot, model data), meshes (mesh index, mesh data), lights (light index,
// light data) and object types (type id, the type's 151-byte part records one after another); and the object types
// as part instances (type id, its parts with their material lists).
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
