/*
 * Adds up the payload an object answer holds, in 64-bit arithmetic and from container sizes alone.
 */
#include "scene3d/core/WaitingAnswers.h"

namespace waitinganswers
{
namespace
{
qint64 blobs(const SIdBlobList16& list)
{
    qint64 bytes = 0;
    // Each pair costs 4 bytes plus its data: blobs of 10 and 20 bytes count 38.
    for (const auto& item : list)
        bytes += 4 + item.second.size();
    return bytes;
}
} // namespace

qint64 bytesOf(const Object3DAnswerData& answer)
{
    const SObject3DResources& r = answer.resources;
    qint64 bytes = 6 + blobs(r.models) + blobs(r.meshes) + blobs(r.lights) + blobs(r.list4) + blobs(r.list5);
    for (const SModelPart& part : r.parts)
        bytes += 8 + qint64(part.instances.size()) * qint64(sizeof(SObjectInstance));
    return bytes;
}
} // namespace waitinganswers
