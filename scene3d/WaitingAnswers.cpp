/*
 * Adds up the payload of decoded server answers as a 64-bit byte count. The public overloads walk
 * an answer down to its blob lists and element vectors and sum these with the small helpers.
 * Blobs, tiles, rasters and parts also get a fixed charge of a few bytes, while container overhead
 * and spare capacity stay out, so the result measures content and not exact memory use.
 */
#include "scene3d/WaitingAnswers.h"

namespace waitinganswers
{
namespace
{
template <typename List>
qint64 blobs(const List& list)
{
    // Two blobs of 10 and 20 bytes give (4 + 10) + (4 + 20) = 38; an empty list gives 0.
    qint64 bytes = 0;
    for (const auto& item : list)
        bytes += 4 + item.second.size();
    return bytes;
}

template <typename T>
qint64 elements(const QVector<T>& v)
{
    // Both factors are widened first, so the product is formed in 64 bits.
    return qint64(v.size()) * qint64(sizeof(T));
}

qint64 bytesOf(const SObject3DResources& r)
{
    qint64 bytes = blobs(r.models) + blobs(r.meshes) + blobs(r.lights) + blobs(r.list4) + blobs(r.list5);
    for (const SModelPart& part : r.parts)
        bytes += 8 + elements(part.instances);
    return bytes;
}

qint64 bytesOf(const SVector3DTile& t)
{
    qint64 bytes = blobs(t.field2) + blobs(t.field3) + blobs(t.field4) + blobs(t.field5);
    for (const auto& type : t.field6)
        bytes += 2 + elements(type.second);
    bytes += elements(t.field7) + elements(t.field8);
    bytes += blobs(t.field9) + blobs(t.field10) + blobs(t.field11) + blobs(t.field12) + blobs(t.field13);
    bytes += blobs(t.field14) + blobs(t.field15) + blobs(t.field16) + blobs(t.field17) + blobs(t.field18)
             + blobs(t.field19) + blobs(t.field20);
    bytes += t.field21.size() + blobs(t.field22) + blobs(t.field23);
    bytes += elements(t.field24) + elements(t.field25) + elements(t.field26) + elements(t.field27)
             + elements(t.field28) + elements(t.field29) + elements(t.field30);
    bytes += elements(t.field31) + elements(t.field32) + elements(t.field33);
    return bytes;
}
} // namespace

qint64 bytesOf(const TileAnswer& answer)
{
    qint64 bytes = 0;
    for (const auto& element : answer) {
        for (const STileServerData& tile : element.second) {
            bytes += 8 + tile.reliefData.size() + bytesOf(tile.vector);
            for (const SRasterAnswer& raster : tile.raster)
                bytes += 12 + raster.image.size();
        }
    }
    return bytes;
}

qint64 bytesOf(const Object3DAnswerData& answer)
{
    return 6 + bytesOf(answer.resources);
}
} // namespace waitinganswers
