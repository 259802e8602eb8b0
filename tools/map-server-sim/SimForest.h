#pragma once
// The forest content of the map-server simulator (option --forest, off by default: every tree resource costs the
// viewer imposter captures, seconds each without a GPU): two small tree species on one forest type, a field type
// with one grass kind, and the lists every tile of levels 13 to 18 carries (forest type 1 mapped, field type 2,
// region 1).
#include <QByteArray>
#include <QPair>
#include <QVector>

namespace sim
{
void setForestContent(bool on);
bool forestContent();

struct ForestContent
{
    QVector<QPair<quint16, QByteArray>> materials; // model list entries: trunk, leaves, grass
    QVector<QPair<quint16, QByteArray>> species, resources, grassKinds, firstTypes;
    QVector<QPair<quint8, QByteArray>> secondTypes, tileData;
};
// Empty when the option is off or the level carries no vector data (outside 13 to 18).
ForestContent forestContentOf(int level);
// The forest density mask of a raster tile (raster group 1, a 256 x 256 grey PNG, 100 = full density) over the
// whole tile, so that the trees stand wherever the vector content maps the forest; empty when the option is off or
// the level carries no forest (outside 13 to 18).
QByteArray forestDensityImage(int level);
// The material slots the content uses.
constexpr quint16 kTrunkMaterial = 430, kLeafMaterial = 431, kGrassMaterial = 432;
} // namespace sim
