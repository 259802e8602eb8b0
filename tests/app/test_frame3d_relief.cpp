// The terrain's relief in the sun's light, as a user sees it: the view as the factory builds it, fed by the
// map-server simulator with its aerial imagery over loopback. From a fixed pose south of the simulator's mountain,
// looking north at a ridge that runs south from the summit, the ridge's eastern flank is brighter than its western
// flank in the morning sun and darker in the afternoon sun. The imagery itself is the same for both flanks (its
// baked light comes from the south), so only the lighting of the terrain's normals can make the flanks differ, and
// swapping the sun's side must swap them.

#include "SimFedView3DTest.h"

#include "../tools/map-server-sim/SimTerrain.h"

#include <QImage>

#include <cmath>
#include <cstdio>

namespace
{
using namespace host3d;

const bool kReducedAtmosphere = qputenv("VIEWER_ATMOSPHERE_PRECISION", "reduced");
const bool kTileCache = qputenv("VIEWER_SCENE_TILE_SLOTS", "256");
constexpr int kNearMs = 60000;
constexpr double kDeg = 3.14159265358979323846 / 180.0;

double luminance(QRgb p)
{
    return 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
}

double ground(double latitude, double longitude)
{
    return sim::terrainHeight(latitude * kDeg, longitude * kDeg);
}

class Frame3DRelief : public SimFedView3DTest
{
protected:
    Frame3DRelief() : SimFedView3DTest({QStringLiteral("--imagery")}) {}

    // Mean luminance of 3x3 pixels around the points of one flank of the ridge: the ridge's crest runs due south
    // from the summit (45 N 45 E), and the steepest part of each flank lies 3 degrees of azimuth (seen from the
    // summit) east or west of it, a quarter of the ridges' spacing.
    double flank(const QImage& image, double side)
    {
        double sum = 0.0;
        int n = 0;
        for (double latitude : {44.43, 44.4564, 44.48}) {
            const double longitude = 45.0 + side * (45.0 - latitude) * std::tan(3.0 * kDeg) / std::cos(45.0 * kDeg);
            QPointF p;
            if (!project(latitude, longitude, ground(latitude, longitude), p))
                continue;
            for (int y = int(p.y()) - 1; y <= int(p.y()) + 1; ++y)
                for (int x = int(p.x()) - 1; x <= int(p.x()) + 1; ++x)
                    if (image.rect().contains(x, y)) {
                        sum += luminance(image.pixel(x, y));
                        ++n;
                    }
        }
        EXPECT_GT(n, 0) << "the ridge's flank is out of the frame";
        return n ? sum / n : 0.0;
    }
};

TEST_F(Frame3DRelief, FlanksFollowTheSunsSide)
{
    start();
    if (HasFatalFailure())
        return;
    // Midsummer at 45 N 45 E: the sun rises at about 01:08 UTC in the north-east and sets at about 16:52 UTC; at
    // 02:40 and 15:20 it stands about 15 degrees up in the east-north-east and the west-north-west.
    struct SHour
    {
        const char* name;
        quint8 hour, minute;
        double east = 0.0, west = 0.0;
    } hours[] = {{"morning", 2, 40}, {"afternoon", 15, 20}};
    send(poseCommand(44.37, 45.0, 3900.0, 0.0f, -6.0f));
    for (SHour& h : hours) {
        send(timeCommand(2024, 6, 21, h.hour, h.minute));
        const QImage image = settle({}, kNearMs);
        save(image, QStringLiteral("relief_%1").arg(h.name));
        h.east = flank(image, 1.0);
        h.west = flank(image, -1.0);
        std::printf("%s: east flank %.1f, west flank %.1f\n", h.name, h.east, h.west);
    }
    const SHour &morning = hours[0], &afternoon = hours[1];
    EXPECT_GT(morning.east, morning.west + 15.0) << "the flank facing the morning sun is not the brighter one";
    EXPECT_GT(afternoon.west, afternoon.east + 15.0) << "the flank facing the afternoon sun is not the brighter one";
    EXPECT_GT(morning.east, afternoon.east + 10.0) << "the eastern flank is not brighter in the morning";
    EXPECT_GT(afternoon.west, morning.west + 10.0) << "the western flank is not brighter in the afternoon";
}
} // namespace

VIEWER_GL_TEST_MAIN()
