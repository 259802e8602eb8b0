// Fuzz target: arbitrary bytes as one 2D command block. Whatever the block holds, the reader ends, calls the
// handler only with finite values and never allocates by a count it has not checked against the block.
#include "view2d/IMapCommandHandler2D.h"
#include "view2d/MapCommands2D.h"

#include <QByteArray>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace
{
void check(bool condition)
{
    if (!condition)
        std::abort();
}

class FiniteCheck : public IMapCommandHandler2D
{
public:
    void setView(double lat, double lon, float km) override
    {
        check(std::isfinite(lat) && std::isfinite(lon) && std::isfinite(km));
    }
    void updateObject(const SObjectRecord2D& r) override
    {
        check(std::isfinite(r.latitude) && std::isfinite(r.longitude) && std::isfinite(r.heading)
              && std::isfinite(r.figureRadius));
    }
    void removeObject(const QString&) override {}
    void setRoute(const SRouteRecord2D&) override {}
    void removeRoute(const QString&, bool) override {}
    void appendTrack(const STrackRecord2D& r) override
    {
        for (const STrackPoint2D& p : r.points)
            check(std::isfinite(p.latitude) && std::isfinite(p.longitude));
    }
    void removeTrack(const QString&) override {}
    void clearAll() override {}
    void setInteractive(bool) override {}
    void setFollowedObject(const QString&) override {}
    void setLayerOpacities(float t, float r, float h) override
    {
        check(t >= 0.0f && r >= 0.0f && h >= 0.0f && t <= 1.27f && r <= 1.27f && h <= 1.27f);
    }
    void reportView() override {}
    void queryHeight(const QString&, double lat, double lon) override
    {
        check(std::isfinite(lat) && std::isfinite(lon));
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FiniteCheck handler;
    map2d::readMapCommands2D(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)), handler);
    return 0;
}
