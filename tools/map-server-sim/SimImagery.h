#pragma once
// Aerial imagery of the map-server simulator's terrain for the 3D view (map-server-sim --imagery): the colour of
// the ground at a point as a photograph from above would show it, by the terrain's height and slope (sea, beach,
// fields, meadows, woods, the mountain's rock, scree, alpine meadow and snow) with textures at several scales.
// The colours are a function of the place only, so that neighbouring tiles and the tiles of every level meet
// without seams; details finer than a few of a tile's pixels fade into their mean tone, so that coarse tiles do
// not alias and keep the brightness of the fine ones.
#include <QImage>
#include <QtGlobal>

namespace sim
{
// The colour (sRGB) of the ground at a point (latitude and longitude in radians, heightMetres the terrain's
// height there, slopeNorth and slopeEast its rise in metres per metre northwards and eastwards) seen in a pixel
// pixelMetres across. Slopes facing south show brighter, as in pictures taken around noon.
QRgb imageryColour(double latitude, double longitude, double heightMetres, double slopeNorth, double slopeEast,
                   double pixelMetres);

// The imagery of raster tile (level, key) of the quarter-square layout: 256 x 256 pixels, rows from the tile's high
// Y down to its low Y and columns from its low X up (the northern corner at the top left), no mirroring or channel
// exchange. Black for an invalid key.
QImage imageryTile(int level, quint64 key);
} // namespace sim
