// Object tracks on llvmpipe: a track of 100 000 points read back where it is drawn (and cut to its time window),
// the band's sides, the scene depth hiding tracks, the growing point store with its cap, points that come before
// the context, the chunk records, and cleaning.

#include "test_track_frame.h"

#include "net/CObjectTable.h"
#include "render/tracks/CTrackManager.h"

#include <QOpenGLFunctions_4_5_Compatibility>

#include <vector>

using namespace tracktest;

namespace
{
quint32 styleWord(int type, bool window = false, int before = 0, int after = 0)
{
    return quint32(type) << 1 | (window ? 1u << 5 : 0u) | quint32(before) << 6 | quint32(after) << 19;
}

SVisualObjectTrackSettings settings(quint32 colour, quint32 style)
{
    SVisualObjectTrackSettings s;
    s.colour = colour;
    s.style = style;
    return s;
}

// n points along the equator from lon0 to lon1 at altitude 0, one per ms from t0.
QVector<SVisualObjectTrackPoint> equator(int n, double lon0, double lon1, quint32 t0 = 0)
{
    QVector<SVisualObjectTrackPoint> v(n);
    for (int i = 0; i < n; ++i) {
        v[i].longitude = lon0 + (lon1 - lon0) * i / (n - 1);
        v[i].timeMs = t0 + quint32(i);
    }
    return v;
}

std::vector<float> readTexels(GLuint buffer, int row, int column, int count)
{
    std::vector<float> out(size_t(count) * 4);
    currentGLFunctions()->glGetNamedBufferSubData(buffer, GLintptr((qint64(row) * 1024 + column) * 16),
                                                  GLsizeiptr(out.size() * 4), out.data());
    return out;
}

class TrackGL : public GLTest
{
public:
    static void SetUpTestSuite()
    {
        GLTest::SetUpTestSuite();
        glContext()->makeCurrent();
        loadSubstitutes();
    }

protected:
    Provider provider;
};
} // namespace

TEST_F(TrackGL, LongTrackIsDrawnWhereItLiesAndCutToItsWindow)
{
    CTrackManager m;
    ASSERT_TRUE(m.initialize(&provider));
    ASSERT_TRUE(m.lineProgram() && m.surfaceProgram());
    // 100 000 points from the view's centre 7.8 km eastwards, seen from 8 km up (4 pixels a km).
    m.setObjectTrack(7, equator(100000, 0.05, 0.12), settings(0xFFFF0000u, styleWord(1)));
    ASSERT_EQ(m.timeline(7)->usedChunks(), 98);
    CObjectTable objects;
    {
        Frame f(0.0, 0.05, 8000.0);
        m.update(f.view);
        m.renderTracks(64, 64, objects);
        const QImage image = f.target.readImage();
        for (int x : {36, 45, 55, 61})
            EXPECT_GT(f.columnMax(image, x, 29, 34, 0), 120) << "x = " << x;
        for (int x : {3, 15, 28})
            EXPECT_LT(f.columnMax(image, x, 0, 63, 0), 20) << "west of the start, x = " << x;
        EXPECT_LT(f.columnMax(image, 50, 0, 24, 0), 20);
        EXPECT_LT(f.columnMax(image, 50, 40, 63, 0), 20);
        image.save(QStringLiteral("track_long.png"));
    }
    {
        // Window: the object's time 50 000 ms, 0 s before and 20 s after: points 50 000 to 70 000.
        m.setObjectTrack(7, {}, settings(0xFFFF0000u, styleWord(1, true, 0, 20)));
        objects[7].state.flags = 0x40000000u | 50000u; // flag bits above the 28-bit time
        Frame f(0.0, 0.05, 8000.0);
        m.update(f.view);
        m.renderTracks(64, 64, objects);
        const QImage image = f.target.readImage();
        EXPECT_GT(f.columnMax(image, 50, 29, 34, 0), 120);
        EXPECT_GT(f.columnMax(image, 52, 29, 34, 0), 120);
        EXPECT_LT(f.columnMax(image, 44, 0, 63, 0), 20);
        EXPECT_LT(f.columnMax(image, 58, 0, 63, 0), 20);
    }
    {
        // Type 0 is kept but not drawn; an empty point list changed only the settings.
        m.setObjectTrack(7, {}, settings(0xFFFF0000u, styleWord(0)));
        EXPECT_EQ(m.timeline(7)->pointCount(), 100000);
        Frame f(0.0, 0.05, 8000.0);
        m.update(f.view);
        m.renderTracks(64, 64, objects);
        EXPECT_LT(f.columnMax(f.target.readImage(), 50, 0, 63, 0), 5);
    }
    expectNoGLError("long track");
    m.releaseGL();
}

TEST_F(TrackGL, BandShowsItsSidesAndSceneDepthHidesTracks)
{
    CTrackManager m;
    ASSERT_TRUE(m.initialize(&provider));
    // A band of 20 m along the equator seen from 50 m up: about 13 pixels wide, red on the south side (s > 0.5,
    // below the middle with north up), green on the north side, the blue line in the middle.
    m.setObjectTrack(3, equator(200, 0.0495, 0.0505), settings(0xFF0000FFu, styleWord(2)));
    CObjectTable objects;
    {
        Frame f(0.0, 0.05, 50.0);
        m.update(f.view);
        m.renderTracks(64, 64, objects);
        f.target.readImage().save(QStringLiteral("track_band.png"));
        EXPECT_GT(f.red(32, 27), f.green(32, 27) + 10);
        EXPECT_GT(f.green(32, 36), f.red(32, 36) + 10);
        EXPECT_GT(f.blue(32, 27), 40);
        EXPECT_GT(f.blue(32, 31) + f.blue(32, 32), 300);
        EXPECT_LT(f.blue(32, 20) + f.blue(32, 44), 10);
    }
    {
        // A wall seen from above is edge-on; the line stays.
        m.setObjectTrack(3, {}, settings(0xFF0000FFu, styleWord(3)));
        Frame f(0.0, 0.05, 50.0);
        m.update(f.view);
        m.renderTracks(64, 64, objects);
        EXPECT_GT(f.blue(32, 31) + f.blue(32, 32), 300);
        EXPECT_LT(f.blue(32, 27), 10);
    }
    {
        // The scene is nearer everywhere: nothing of the track shows.
        Frame f(0.0, 0.05, 50.0, 1.0f);
        m.update(f.view);
        m.renderTracks(64, 64, objects);
        const QImage image = f.target.readImage();
        for (int y = 20; y < 44; ++y)
            ASSERT_EQ(qBlue(image.pixel(32, y)), 0) << y;
    }
    m.releaseGL();
}

TEST_F(TrackGL, PointStoreGrowsByPagesKeepsItsContentAndIsCapped)
{
    CTrackManager m;
    ASSERT_TRUE(m.initialize(&provider));
    const QVector<SVisualObjectTrackPoint> first = equator(1000, 1.0, 2.0);
    m.setObjectTrack(1, first, settings(0xFFFFFFFFu, styleWord(1)));
    EXPECT_EQ(m.storeRows(1), 64); // one page, not 8192 rows
    const std::vector<float> before = readTexels(m.pointBuffer(1), 0, 0, 2);
    m.setObjectTrack(1, equator(99000, 2.0, 3.0, 1000), settings(0xFFFFFFFFu, styleWord(1)));
    EXPECT_EQ(m.timeline(1)->pointCount(), 100000);
    EXPECT_EQ(m.storeRows(1), 128);
    EXPECT_EQ(readTexels(m.pointBuffer(1), 0, 0, 2), before);
    EXPECT_EQ(before[3], -first[0].roll);
    // The last point sits in row 97, column 100000 - 97 * 1024 - 1.
    const std::vector<float> last = readTexels(m.pointBuffer(1), 97, 100000 - 97 * 1024 - 1, 1);
    const Vector3D lastLocal = m.timeline(1)->chunks[97].worldToChunk.map(geo(0.0, 3.0, 0.0));
    EXPECT_NEAR(last[0], lastLocal.x, 1e-8);
    EXPECT_NEAR(last[2], lastLocal.z, 1e-8);

    // The chunk records: one per chunk, in the frame slot's copy.
    m.setFrameSlot(2);
    Matrix4x4D view;
    view.translate(0.0, 0.0, -2.0);
    m.update(view);
    EXPECT_EQ(m.chunkCapacity(1), 128);
    std::vector<SChunkDataBlock> records(98);
    currentGLFunctions()->glGetNamedBufferSubData(m.chunkBuffer(1, 2), 0, GLsizeiptr(98 * sizeof(SChunkDataBlock)),
                                                  records.data());
    EXPECT_EQ(records[0].size, 1024);
    EXPECT_EQ(records[97].size, 100000 - 97 * 1024);
    const Vector3D origin97 = (view * m.timeline(1)->chunks[97].chunkToWorld).map(Vector3D());
    EXPECT_NEAR(records[97].localToCamera[12], origin97.x, 1e-6);
    EXPECT_NEAR(records[97].localToCamera[14], origin97.z, 1e-6);

    // A cap of 3 MiB: track 1 holds 2 MiB, track 2 gets the last page, track 3 gets nothing (one log line).
    m.setStorageCap(3 << 20);
    LogCapture log;
    m.setObjectTrack(2, equator(10, 0.0, 1.0), settings(0xFFFFFFFFu, styleWord(1)));
    m.setObjectTrack(3, equator(10, 0.0, 1.0), settings(0xFFFFFFFFu, styleWord(1)));
    m.setObjectTrack(3, equator(10, 0.0, 1.0, 10), settings(0xFFFFFFFFu, styleWord(1)));
    EXPECT_EQ(m.storeRows(2), 64);
    EXPECT_EQ(m.storeRows(3), 0);
    EXPECT_EQ(m.timeline(3)->pointCount(), 0);
    EXPECT_TRUE(m.isHidden(3));
    EXPECT_EQ(log.count(QStringLiteral("cap")), 1) << log.lines().join('\n').toStdString();
    EXPECT_EQ(m.storageBytes(), qint64(3) << 20);
    // Cleaning track 1 gives its rows back.
    SVisualClean c;
    c.flags = SVisualClean::Tracks;
    c.objectId = 1;
    m.clean(c);
    m.setObjectTrack(3, equator(10, 0.0, 1.0, 20), settings(0xFFFFFFFFu, styleWord(1)));
    EXPECT_EQ(m.storeRows(3), 64);
    EXPECT_EQ(m.trackCount(), 2);
    m.releaseGL();
}

TEST_F(TrackGL, PointsBeforeTheContextAreKeptAndCleaningStartsAfresh)
{
    CTrackManager m;
    m.setObjectTrack(9, equator(1500, 0.0, 1.0, 5000), settings(0xFF00FF00u, styleWord(1)));
    EXPECT_EQ(m.pointBuffer(9), 0u);
    ASSERT_TRUE(m.initialize(&provider));
    ASSERT_NE(m.pointBuffer(9), 0u);
    const std::vector<float> t = readTexels(m.pointBuffer(9), 1, 475, 1); // the last point
    const Vector3D expected = m.timeline(9)->chunks[1].worldToChunk.map(geo(0.0, 1.0, 0.0));
    EXPECT_NEAR(t[0], expected.x, 1e-8);
    EXPECT_EQ(m.timeline(9)->firstTime, 5000.0);

    // Clean 0x80 with id 0: every track goes; the next track starts with its own first time.
    m.setObjectTrack(10, equator(10, 0.0, 1.0), settings(0xFF00FF00u, styleWord(1)));
    SVisualClean c;
    c.flags = SVisualClean::Tracks;
    m.clean(c);
    EXPECT_EQ(m.trackCount(), 0);
    EXPECT_EQ(m.storageBytes(), 0);
    m.setObjectTrack(9, equator(10, 0.0, 1.0, 777), settings(0xFF00FF00u, styleWord(1)));
    EXPECT_EQ(m.timeline(9)->firstTime, 777.0);
    EXPECT_EQ(m.timeline(9)->pointCount(), 10);
    m.releaseGL();
    EXPECT_EQ(m.trackCount(), 0);
}

// Tracks of distinct objects: at most kMaxTracks are kept; a track for one more object drops the track set longest
// ago with its store, and the caller learns which one.
TEST_F(TrackGL, TracksOfDistinctObjectsAreBounded)
{
    CTrackManager m;
    ASSERT_TRUE(m.initialize(&provider));
    const int n = CTrackManager::kMaxTracks;
    quint64 dropped = 0;
    for (int id = 1; id <= n; ++id)
        EXPECT_FALSE(m.setObjectTrack(quint64(id), equator(2, 0.0, 1.0), settings(0xFF00FF00u, styleWord(1)),
                                      &dropped));
    const qint64 full = m.storageBytes();
    m.setObjectTrack(1, {}, settings(0xFFFF0000u, styleWord(1))); // track 1 is the newest now
    EXPECT_TRUE(m.setObjectTrack(quint64(n + 1), equator(2, 0.0, 1.0), settings(0xFF00FF00u, styleWord(1)),
                                 &dropped));
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(m.trackCount(), n);
    EXPECT_EQ(m.pointBuffer(2), 0u);
    EXPECT_NE(m.pointBuffer(1), 0u);
    EXPECT_EQ(m.storageBytes(), full); // one store went, one came
    // A cleaned track makes room without a drop.
    SVisualClean c;
    c.flags = SVisualClean::Tracks;
    c.objectId = 3;
    m.clean(c);
    EXPECT_FALSE(m.setObjectTrack(quint64(n + 2), equator(2, 0.0, 1.0), settings(0xFF00FF00u, styleWord(1)),
                                  &dropped));
    EXPECT_EQ(m.trackCount(), n);
    m.releaseGL();
}

VIEWER_GL_TEST_MAIN()
