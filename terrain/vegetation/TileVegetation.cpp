/*
 * Creates the forest record of a tile and manages the lifetime of its GL objects. A record can be
 * released directly while a context is current. Its destructor may run on a thread without one, so
 * it only moves the objects to a queue guarded by a mutex, and releaseRetiredTileForests deletes
 * them later. Both ways end in the same release helpers.
 */
#include "terrain/vegetation/TileVegetation.h"

#include "app/BindlessSubstitute.h"
#include "app/GLCurrent.h"
#include "app/SGLExtensionTable.h"

#include <QDebug>
#include <QMutex>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>

namespace forest
{
namespace
{
struct SRetiredForest
{
    GLuint instanceImage = 0;
    std::uint64_t instanceHandle = 0;
    bool pooled = false;
    GLBuffer counterBuffer;
    GLFence fence;
};

QMutex gRetiredMutex;
std::vector<SRetiredForest>& retired()
{
    static std::vector<SRetiredForest> list;
    return list;
}

void releaseImage(GLuint& image, std::uint64_t& handle, bool pooled)
{
    if (image != 0 && currentGLFunctions()) {
        if (pooled) {
            bindless::releasePooledTexture(image);
        } else {
            // A resident handle must be made non-resident while its texture still exists, so this
            // comes before the deletion.
            SGLExtensionTable* ext = currentGLExtensions();
            if (handle != 0 && ext && ext->glMakeTextureHandleNonResidentARB)
                ext->glMakeTextureHandleNonResidentARB(handle);
            GLTexture::adopt(image).reset();
        }
    }
    image = 0;
    handle = 0;
}

void releaseObjects(SRetiredForest& r)
{
    releaseImage(r.instanceImage, r.instanceHandle, r.pooled);
    r.counterBuffer.reset(); // deleting a buffer unmaps it
    r.fence.reset();
    r = SRetiredForest();
}

} // namespace

std::shared_ptr<STileForest> makeTileForest(const SVector3DTile& t, int level)
{
    // The cheap checks come first, so the lists are parsed only for tiles that carry data.
    if (level < 0 || level > 18 || tileVegetationData(t).isEmpty())
        return nullptr;
    STileVegetationLists lists = readTileVegetation(t);
    if (lists.empty())
        return nullptr;
    return std::make_shared<STileForest>(std::move(lists));
}

STileForest::~STileForest()
{
    if (!hasGL())
        return;
    SRetiredForest r;
    r.instanceImage = instanceImage;
    r.instanceHandle = instanceHandle;
    r.pooled = instanceImagePooled;
    r.counterBuffer = std::move(counterBuffer);
    r.fence = std::move(fence);
    // The lock covers only the push; the objects were moved out of the record before it.
    QMutexLocker lock(&gRetiredMutex);
    retired().push_back(std::move(r));
}

void STileForest::releaseGL()
{
    SRetiredForest r;
    r.instanceImage = instanceImage;
    r.instanceHandle = instanceHandle;
    r.pooled = instanceImagePooled;
    r.counterBuffer = std::move(counterBuffer);
    r.fence = std::move(fence);
    releaseObjects(r);
    instanceImage = 0;
    instanceHandle = 0;
    instanceImagePooled = false;
    counterBytes = 0;
    // The mapping ends with the buffer, so the pointer must not outlive it.
    treesOnTile = nullptr;
    maxTreeHeight = maxTreeRadius = 0.0f;
}

void STileForest::releaseInstanceImage()
{
    // The counter and its mapping stay, so the count remains readable and a new generation can
    // reuse them.
    releaseImage(instanceImage, instanceHandle, instanceImagePooled);
    instanceImagePooled = false;
    maxTreeHeight = maxTreeRadius = 0.0f;
}

int releaseRetiredTileForests()
{
    if (!currentGLFunctions())
        return 0;
    std::vector<SRetiredForest> list;
    {
        // Swapping the queue out keeps the lock short: GL deletion runs outside it, and
        // destructors on other threads need not wait.
        QMutexLocker lock(&gRetiredMutex);
        list.swap(retired());
    }
    for (SRetiredForest& r : list)
        releaseObjects(r);
    return int(list.size());
}
} // namespace forest
