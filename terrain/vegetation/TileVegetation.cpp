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
    GLuint counterBuffer = 0;
    GLsync fence = nullptr;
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
            SGLExtensionTable* ext = currentGLExtensions();
            if (handle != 0 && ext && ext->glMakeTextureHandleNonResidentARB)
                ext->glMakeTextureHandleNonResidentARB(handle);
            currentGLFunctions()->glDeleteTextures(1, &image);
        }
    }
    image = 0;
    handle = 0;
}

void releaseObjects(SRetiredForest& r)
{
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    releaseImage(r.instanceImage, r.instanceHandle, r.pooled);
    if (f && r.counterBuffer != 0)
        f->glDeleteBuffers(1, &r.counterBuffer); // deleting a buffer unmaps it
    if (f && r.fence)
        f->glDeleteSync(r.fence);
    r = SRetiredForest();
}

} // namespace

std::shared_ptr<STileForest> makeTileForest(const SVector3DTile& t, int level)
{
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
    r.counterBuffer = counterBuffer;
    r.fence = fence;
    QMutexLocker lock(&gRetiredMutex);
    retired().push_back(r);
}

void STileForest::releaseGL()
{
    SRetiredForest r;
    r.instanceImage = instanceImage;
    r.instanceHandle = instanceHandle;
    r.pooled = instanceImagePooled;
    r.counterBuffer = counterBuffer;
    r.fence = fence;
    releaseObjects(r);
    instanceImage = 0;
    instanceHandle = 0;
    instanceImagePooled = false;
    counterBuffer = 0;
    counterBytes = 0;
    treesOnTile = nullptr;
    fence = nullptr;
    maxTreeHeight = maxTreeRadius = 0.0f;
}

void STileForest::releaseInstanceImage()
{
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
        QMutexLocker lock(&gRetiredMutex);
        list.swap(retired());
    }
    for (SRetiredForest& r : list)
        releaseObjects(r);
    return int(list.size());
}
} // namespace forest
