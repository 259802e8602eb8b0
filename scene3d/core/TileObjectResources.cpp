/*
 * Joins the animation lists packed in a tile's object-type entries into one output list and
 * reports whether every such entry decoded.
 */
#include "scene3d/core/TileObjectResources.h"

#include "net/StreamReading.h"

bool readTileAnimationDescriptions(const SVector3DTile& t, SIdBlobList16& descriptions)
{
    descriptions.clear();
    bool whole = true;
    for (const auto& entry : tileObjectTypeList(t)) {
        if (entry.first != kTileAnimationEntry)
            continue;
        QDataStream stream(entry.second);
        mapstream::prepare(stream);
        SIdBlobList16 list;
        // Bytes left over after a readable list reject the entry too.
        if (!mapstream::readIdBlobList(stream, list) || !stream.atEnd()) {
            whole = false;
            continue;
        }
        descriptions += list;
    }
    return whole;
}
