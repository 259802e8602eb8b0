// The first seconds of a fresh 3D view over dry land: the view as the factory builds it, fed by the map-server
// simulator over loopback, read back frame by frame from the first drawn tile on while the tiles refine from the
// coarsest levels to the fine ones. The ground below the horizon is foothills about 1000 m above the sea, 50 km and
// more from the coast: no frame may show it as water, neither a water surface nor ground painted as the sea bed's deep
// water (coarse tiles whose region grid called a cell sea bed where their sea and water mask leave it dry).

#include "SimFedView3DTest.h"

#include "scene3d/core/CachedTile_2.h"

#include <QElapsedTimer>
#include <QImage>

#include <algorithm>
#include <cstdio>

namespace
{
using namespace host3d;

const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "256");
constexpr int kRefineMs = 150000;

// A water pixel: the dark blue of water under the morning sky (about (52, 74, 105)); land in this view is green,
// brown or grey, and the sky lies above the rows judged.
bool isWater(QRgb p)
{
    return qBlue(p) > qRed(p) + 25 && qBlue(p) > qGreen(p) + 12;
}

// The share of water pixels in the lower 40 % of the frame (all of it below the horizon at this pose).
double waterShare(const QImage& image)
{
    const int top = image.height() * 3 / 5;
    int n = 0, all = 0;
    for (int y = top; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            n += isWater(image.pixel(x, y)) ? 1 : 0;
            ++all;
        }
    return all ? double(n) / all : 0.0;
}

int highestDrawnLevel(const CGeoScene3D_2* scene)
{
    int level = -1;
    for (const CachedTilePtr& slot : scene->tileSlots())
        if (slot && slot->isLoaded())
            level = std::max(level, slot->level());
    return level;
}

class Frame3DStartWater : public SimFedView3DTest
{
protected:
    Frame3DStartWater() : SimFedView3DTest({QStringLiteral("--imagery")}) {}
};

TEST_F(Frame3DStartWater, NoWaterOverLandWhileTheTilesCome)
{
    start();
    if (HasFatalFailure())
        return;
    // The 3D demo's first place: a summer morning 200 m above the foothills, looking north-east over dry land.
    send(timeCommand(2024, 6, 21, 6, 30));
    send(poseCommand(44.0080, 44.0130, 1210.0, 45.0f, -6.0f));
    QElapsedTimer clock;
    clock.start();
    int judged = 0, calm = 0, highest = -1, worstFrame = -1, worstLevel = -1;
    double worst = 0.0;
    QImage worstImage;
    while (clock.elapsed() < kRefineMs && calm < 8) {
        frames(1);
        const QImage image = grab();
        highest = std::max(highest, highestDrawnLevel(scene));
        calm = scene->sceneReady() && scene->pendingTiles().isEmpty() && highest >= 12 ? calm + 1 : 0;
        if (highest < 0)
            continue; // nothing drawn yet
        ++judged;
        const double share = waterShare(image);
        if (share > worst) {
            worst = share;
            worstFrame = judged;
            worstLevel = highest;
            worstImage = image;
        }
    }
    save(grab(), "start_water_last");
    std::printf("%d frames judged up to tiles of level %d; the most water: %.3f (frame %d, level %d)\n", judged,
                highest, worst, worstFrame, worstLevel);
    if (worst > 0.01)
        save(worstImage, "start_water_worst");
    EXPECT_LE(worst, 0.01) << "frame " << worstFrame << " (tiles up to level " << worstLevel << ") shows "
                           << worst * 100.0 << " % of the ground as water";
    EXPECT_GE(highest, 12) << "the tiles did not refine";
    EXPECT_GT(judged, 5);
}
} // namespace

VIEWER_GL_TEST_MAIN()
