// The atmosphere's tables made off the GUI thread: the worker's sets against sets made in place, the hand-over at a
// frame boundary, the table files (a second model and a repeated aerosol value read the file, a changed value or a
// bad file computes again), the handles of the bindless substitute while a set is made, a prompt stop, and an idle
// worker giving its context back.
#include "AtmosphereTestSupport.h"
#include "render/deferred/AtmosphereGLModel.h"
#include "render/deferred/AtmosphereTables.h"
#include "render/deferred/AtmosphereWorker.h"
#include "render/deferred/SScatteringParameters.h"
#include "scene3d/core/CStartupStatus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
quint64 u64At(const std::vector<unsigned char>& bytes, int offset)
{
    quint64 v;
    std::memcpy(&v, bytes.data() + offset, 8);
    return v;
}

// A set small enough to be made many times in a test.
SAtmospherePrecision tinyPrecision()
{
    SAtmospherePrecision p = SAtmospherePrecision::reduced();
    p.transmittanceWidth = 16;
    p.transmittanceHeight = 8;
    p.irradianceWidth = 8;
    p.irradianceHeight = 4;
    p.scatteringU = 8;
    p.scatteringV = 4;
    p.scatteringW = 4;
    p.scatteringQ = 2;
    p.singleScatteringSamples = 16;
    p.sphereDirections = 16;
    p.multipleScatteringSteps = 8;
    p.maxScatteringOrder = 2;
    return p;
}

constexpr int kWaitMs = 240000; // a loaded machine: the reduced set takes seconds
} // namespace

class AtmosphereWorker : public AtmosphereGLTest
{
protected:
    struct STables
    {
        std::vector<float> transmittance, irradiance, scattering;
    };
    static STables tablesOf(const AtmosphereGLModel& model)
    {
        const SAtmospherePrecision s = model.tablePrecision();
        STables t;
        t.transmittance = readTexture(model.transmittanceTable(), s.transmittanceWidth * s.transmittanceHeight);
        t.irradiance = readTexture(model.irradianceTable(), s.irradianceWidth * s.irradianceHeight);
        t.scattering =
            readTexture(model.scatteringTable(), s.scatteringU * s.scatteringV * s.scatteringW * s.scatteringQ);
        return t;
    }
    // Every value within 1 % of the other (and a small absolute floor for values near zero).
    static void expectClose(const std::vector<float>& a, const std::vector<float>& b, const char* name)
    {
        ASSERT_EQ(a.size(), b.size()) << name;
        double largest = 0.0;
        for (float v : b)
            largest = std::max(largest, double(std::fabs(v)));
        int bad = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(std::isfinite(a[i])) << name << " " << i;
            if (std::fabs(a[i] - b[i]) > 0.01 * std::fabs(b[i]) + 1e-4 * largest && ++bad <= 5)
                ADD_FAILURE() << name << " texel value " << i << ": " << a[i] << " against " << b[i];
        }
        EXPECT_GT(largest, 0.0) << name;
    }
};

TEST_F(AtmosphereWorker, SetsMadeOnTheWorkerMatchSetsMadeInPlaceAndAreTakenOverBetweenFrames)
{
    LogCapture log;
    TestContextProvider provider;
    CStartupStatus status;
    AtmosphereGLModel inPlace(SAtmospherePrecision::reduced());
    inPlace.initialize(&provider);
    ASSERT_TRUE(inPlace.tablesReady());
    const STables expected = tablesOf(inPlace);
    inPlace.releaseGL();

    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.precomputeOffThread = true;
    model.setSliceMilliseconds(5); // many small slices
    model.setStartupStatus(&status);
    model.initialize(&provider);
    ASSERT_TRUE(model.isInitialized());
    // Nothing is taken over outside a frame boundary: no tables, no handles in the blocks yet.
    EXPECT_FALSE(model.tablesReady());
    EXPECT_TRUE(model.waitingForTables());
    const auto early = readBuffer(model.atmosphereBuffer(), 256);
    EXPECT_EQ(u64At(early, 192), 0u);
    EXPECT_EQ(u64At(early, 200), 0u);
    EXPECT_EQ(u64At(readBuffer(model.handleBlockBuffer(), 256), 0), 0u);

    ASSERT_TRUE(model.waitForTables(kWaitMs));
    EXPECT_FALSE(model.waitingForTables());
    EXPECT_EQ(model.precomputeCount(), 1);
    EXPECT_EQ(model.cacheReadCount(), 0);
    const STables got = tablesOf(model);
    expectClose(got.transmittance, expected.transmittance, "transmittance");
    expectClose(got.irradiance, expected.irradiance, "irradiance");
    expectClose(got.scattering, expected.scattering, "scattering");

    // The handles of the set in use are in both blocks.
    const auto block = readBuffer(model.atmosphereBuffer(), 256);
    EXPECT_NE(model.transmittanceHandle(), 0u);
    EXPECT_EQ(u64At(block, 192), model.irradianceHandle());
    EXPECT_EQ(u64At(block, 200), model.transmittanceHandle());
    EXPECT_EQ(u64At(readBuffer(model.handleBlockBuffer(), 256), 0), model.scatteringHandle());
    // Progress went to the start-up status, which logged the stage once when it ended.
    EXPECT_TRUE(status.text().isEmpty());
    EXPECT_EQ(log.count(QStringLiteral("preparing the atmosphere took")), 1);
    expectNoGLError("worker tables");
    model.releaseGL();
    EXPECT_FALSE(model.isInitialized());
}

TEST_F(AtmosphereWorker, SmallSetFirstThenTheWantedOneWhileTheOldTablesStayInUse)
{
    // The wanted set is not the small one: the small set comes first, then the wanted one replaces it. A new aerosol
    // value makes both again while the tables in use stay until the new ones are taken over. The bindless
    // substitute never runs out of units on the way.
    LogCapture log;
    TestContextProvider provider;
    SAtmospherePrecision wanted = SAtmospherePrecision::reduced();
    wanted.scatteringW = 4;
    wanted.maxScatteringOrder = 2;
    AtmosphereGLModel model(wanted);
    model.precomputeOffThread = true;
    model.initialize(&provider);
    ASSERT_TRUE(model.waitForTables(kWaitMs));
    EXPECT_EQ(model.tablePrecision(), wanted.sanitized());
    EXPECT_EQ(model.precomputeCount(), 2); // the small set, then the wanted one

    const GLuint before = model.scatteringTable();
    SVisualAtmosphere a = model.atmosphere();
    a.aerosol = 30.0f;
    model.setAtmosphere(a);
    EXPECT_EQ(model.scatteringTable(), before); // the old tables stay in use
    ASSERT_TRUE(model.waitForTables(kWaitMs));
    EXPECT_NE(model.scatteringTable(), before);
    EXPECT_EQ(model.tablePrecision(), wanted.sanitized());
    EXPECT_EQ(model.precomputeCount(), 4);
    EXPECT_NE(model.irradianceHandle(), 0u);
    EXPECT_NE(model.scatteringHandle(), 0u);
    EXPECT_NE(model.transmittanceHandle(), 0u);
    EXPECT_EQ(log.count(QStringLiteral("units of kind")), 0);
    EXPECT_EQ(log.count(QStringLiteral("no bindless handle")), 0);
    model.releaseGL();
}

TEST_F(AtmosphereWorker, TableFilesSpareTheComputationForTheSameInputs)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestContextProvider provider;
    STables first;
    {
        AtmosphereGLModel model(SAtmospherePrecision::reduced());
        model.precomputeOffThread = true;
        model.setCacheDirectory(dir.path());
        model.initialize(&provider);
        ASSERT_TRUE(model.waitForTables(kWaitMs));
        EXPECT_EQ(model.precomputeCount(), 1);
        EXPECT_EQ(model.cacheReadCount(), 0);
        first = tablesOf(model);
        model.releaseGL();
    }
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("atmosphere-*.tables")}, QDir::Files).size(), 1);
    EXPECT_TRUE(QDir(dir.path()).entryList({QStringLiteral("*.tables.*")}, QDir::Files | QDir::Hidden).isEmpty());

    // A second start with the same inputs reads the file: the same texels, nothing computed.
    AtmosphereGLModel model(SAtmospherePrecision::reduced());
    model.precomputeOffThread = true;
    model.setCacheDirectory(dir.path());
    model.initialize(&provider);
    ASSERT_TRUE(model.waitForTables(kWaitMs));
    EXPECT_EQ(model.precomputeCount(), 0);
    EXPECT_EQ(model.cacheReadCount(), 1);
    const STables read = tablesOf(model);
    EXPECT_EQ(read.transmittance, first.transmittance);
    EXPECT_EQ(read.irradiance, first.irradiance);
    EXPECT_EQ(read.scattering, first.scattering);

    // Another aerosol value is computed (and kept); the first value again is read.
    SVisualAtmosphere a = model.atmosphere();
    const float firstValue = a.aerosol;
    a.aerosol = 40.0f;
    model.setAtmosphere(a);
    ASSERT_TRUE(model.waitForTables(kWaitMs));
    EXPECT_EQ(model.precomputeCount(), 1);
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("atmosphere-*.tables")}, QDir::Files).size(), 2);
    a.aerosol = firstValue;
    model.setAtmosphere(a);
    ASSERT_TRUE(model.waitForTables(kWaitMs));
    EXPECT_EQ(model.precomputeCount(), 1);
    EXPECT_EQ(model.cacheReadCount(), 2);
    EXPECT_EQ(tablesOf(model).scattering, first.scattering);
    model.releaseGL();
}

TEST_F(AtmosphereWorker, BadTableFilesAreComputedAgainWithOneLogLine)
{
    // In place, at a tiny precision: the same file functions as the worker's.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TestContextProvider provider;
    const SAtmospherePrecision tiny = tinyPrecision();
    QString path;
    QByteArray good;
    {
        AtmosphereGLModel model(tiny);
        model.setCacheDirectory(dir.path());
        model.initialize(&provider);
        ASSERT_EQ(model.precomputeCount(), 1);
        path = atmosphere_cache::filePath(dir.path(), atmosphere_cache::key(tiny.sanitized(), model.parameters(),
                                                                            model.atmosphere().aerosol, false));
        model.releaseGL();
    }
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        good = file.readAll();
    }
    ASSERT_GT(good.size(), 200);
    QByteArray otherKey; // a file of the same size made for another aerosol value
    {
        AtmosphereGLModel model(tiny);
        model.setCacheDirectory(dir.path());
        SVisualAtmosphere a = model.atmosphere();
        a.aerosol = 77.0f;
        model.setAtmosphere(a);
        model.initialize(&provider);
        QFile file(atmosphere_cache::filePath(
            dir.path(), atmosphere_cache::key(tiny.sanitized(), model.parameters(), 77.0f, false)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        otherKey = file.readAll();
        model.releaseGL();
    }
    struct Case
    {
        const char* name;
        std::function<QByteArray(QByteArray)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"short", [](QByteArray b) { return b.left(b.size() / 2); }, "wrong size"},
        {"empty", [](QByteArray) { return QByteArray(); }, "wrong size"},
        {"texel changed", [](QByteArray b) { b[b.size() - 100] = char(b[b.size() - 100] ^ 0x40); return b; },
         "checksum"},
        {"foreign", [](QByteArray b) { return QByteArray(b.size(), 'x'); }, "not a table file"},
        {"other inputs", [&](QByteArray) { return otherKey; }, "other inputs"},
    };
    for (const Case& c : cases) {
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(c.damage(good));
        }
        LogCapture log;
        AtmosphereGLModel model(tiny);
        model.setCacheDirectory(dir.path());
        model.initialize(&provider);
        EXPECT_EQ(model.cacheReadCount(), 0) << c.name;
        EXPECT_EQ(model.precomputeCount(), 1) << c.name;
        EXPECT_EQ(log.count(QStringLiteral("is not used")), 1) << c.name;
        EXPECT_EQ(log.count(QLatin1String(c.reason)), 1) << c.name;
        model.releaseGL();
        // The file is whole again: the next start reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), good) << c.name;
    }
    // A FIFO in the file's place (opening it to read would wait for a writer for good): refused at once, and the
    // tables written make it a table file again.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // A reader blocked in the opening is let go after 10 s (it then reads an empty file), so that a regression
    // fails instead of hanging.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 100 && !done; ++i)
            QThread::msleep(100);
        const int fd = done ? -1 : ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    {
        LogCapture log;
        AtmosphereGLModel model(tiny);
        model.setCacheDirectory(dir.path());
        model.initialize(&provider);
        EXPECT_EQ(model.cacheReadCount(), 0);
        EXPECT_EQ(model.precomputeCount(), 1);
        EXPECT_EQ(log.count(QStringLiteral("not a regular file")), 1);
        model.releaseGL();
    }
    done = true;
    writer.join();
    QFile file(path);
    ASSERT_TRUE(QFileInfo(path).isFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), good);
}

TEST_F(AtmosphereWorker, TheStartStatusCountsTheFirstSetAndReleaseStopsTheRunningProductSetPromptly)
{
    // The product set takes many minutes here; releasing while it runs ends the worker at its next slice.
    LogCapture log;
    TestContextProvider provider;
    CStartupStatus status;
    AtmosphereGLModel model{SAtmospherePrecision()};
    model.precomputeOffThread = true;
    model.setSliceMilliseconds(5); // many slices in the first set
    model.setStartupStatus(&status);
    model.initialize(&provider);
    QElapsedTimer wait;
    wait.start();
    // While the first set is made the start status moves: its figure is that set's share, not the whole job's
    // (against the product set's work it would read 0 % until the start ends).
    QSet<QString> shown;
    while (model.precomputeCount() < 1 && wait.elapsed() < kWaitMs) {
        const QString line = status.text().section(QLatin1Char('\n'), 0, 0);
        if (!line.isEmpty())
            shown.insert(line);
        QThread::msleep(2);
    }
    ASSERT_EQ(model.precomputeCount(), 1);
    const QRegularExpression between(QStringLiteral("^preparing the atmosphere ([1-9]|[1-9][0-9]) %$"));
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const QString& s) { return between.match(s).hasMatch(); }))
        << QStringList(shown.values()).join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(model.precomputeBusy());
    QThread::msleep(300);
    // The start ended with the first set; the product set is made without a status line.
    EXPECT_TRUE(status.text().isEmpty()) << status.text().toStdString();
    EXPECT_EQ(log.count(QStringLiteral("preparing the atmosphere took")), 1);

    const int workersBefore = CAtmosphereWorker::liveCount();
    QElapsedTimer clock;
    clock.start();
    model.releaseGL();
    const qint64 ms = clock.elapsed();
    EXPECT_FALSE(model.isInitialized());
    EXPECT_LT(ms, 3000); // bounded by the release's own wait of one second
    EXPECT_EQ(model.precomputeCount(), 1);
    if (log.count(QStringLiteral("did not stop")) != 0) {
        // On a machine loaded many times over, one slice can outlast the release's wait: the worker was left to end
        // at that slice's end, not to go on with the set. A minute is many slices' worth.
        QElapsedTimer end;
        end.start();
        while (CAtmosphereWorker::liveCount() >= workersBefore && end.elapsed() < 60000) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QThread::msleep(20);
        }
        EXPECT_LT(CAtmosphereWorker::liveCount(), workersBefore) << "the worker left to end on its own went on";
    }
}

TEST_F(AtmosphereWorker, TheFirstSetComesAtFullSpeedTheRestKeepsToItsShareAndStopsAtOnce)
{
    // On this software rasteriser the worker pauses between slices once the view has tables. With a share of 1 %
    // the wanted set (about as big as the small one) takes a hundred times its computing time; the small set before
    // it is not paced, and a release during the pauses ends the worker at once.
    LogCapture log;
    TestContextProvider provider;
    SAtmospherePrecision wanted = SAtmospherePrecision::reduced();
    wanted.scatteringW = 4;
    AtmosphereGLModel model(wanted);
    model.precomputeOffThread = true;
    model.setBackgroundShare(0.01);
    model.initialize(&provider);
    QElapsedTimer clock;
    clock.start();
    while (!model.tablesReady() && clock.elapsed() < kWaitMs) {
        model.adoptFinishedTables();
        QThread::msleep(5);
    }
    ASSERT_TRUE(model.tablesReady());
    EXPECT_EQ(model.tablePrecision(), SAtmospherePrecision::reduced().sanitized());
    const qint64 firstMs = clock.elapsed();
    QThread::msleep(std::max<qint64>(3000, 3 * firstMs)); // unpaced, the wanted set would be done by now
    EXPECT_TRUE(model.precomputeBusy());
    EXPECT_EQ(model.precomputeCount(), 1);

    QElapsedTimer release;
    release.start();
    model.releaseGL();
    EXPECT_LT(release.elapsed(), 3000);
    EXPECT_EQ(log.count(QStringLiteral("did not stop")), 0);
}

TEST_F(AtmosphereWorker, AWorkerThatCannotStartIsNotBusyAndALateSetIsLoggedWithTheWorkersActivity)
{
    // A worker without a context to share ends at once: the job it never took is not waited for.
    {
        LogCapture log;
        CAtmosphereWorker worker(nullptr, QString());
        SAtmosphereJob job;
        job.generation = 1;
        job.precisions = {tinyPrecision()};
        worker.submit(job);
        worker.start();
        ASSERT_TRUE(worker.wait(kWaitMs));
        EXPECT_TRUE(worker.failed());
        EXPECT_FALSE(worker.busy());
        EXPECT_EQ(worker.activity(), QStringLiteral("ended after a failure"));
        EXPECT_EQ(log.count(QStringLiteral("stays off")), 1);
    }
    // A set that is made but not taken over: after the late time the log says once where the worker is.
    LogCapture log;
    TestContextProvider provider;
    AtmosphereGLModel model(tinyPrecision());
    model.precomputeOffThread = true;
    model.holdFinishedTables = true;
    model.setLateMilliseconds(200);
    model.initialize(&provider);
    QElapsedTimer clock;
    clock.start();
    while (log.count(QStringLiteral("no table set in use")) == 0 && clock.elapsed() < kWaitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QStringList late = log.lines().filter(QStringLiteral("no table set in use"));
    ASSERT_EQ(late.size(), 1) << log.lines().join("\n").toStdString();
    // Where it is depends on the machine's pace: any of its stages is named.
    EXPECT_TRUE(late[0].contains(QRegularExpression(
        QStringLiteral("0.2 s after the worker got its job; the worker is (making its GL context|building the "
                       "precomputation program|computing set \\d of \\d \\(\\d+ %, \\d+ slices\\)|writing set \\d of \\d "
                       "to its file|handing set \\d of \\d over|idle)$"))))
        << late[0].toStdString();
    EXPECT_TRUE(model.waitingForTables());
    model.releaseGL();
}

TEST_F(AtmosphereWorker, AnIdleWorkerGivesItsContextBackAndMakesTheSameTablesOnANewOne)
{
    // Two workers make a set for one aerosol value, one for another submitted as the first set is taken over (the
    // releasing worker may be giving its context back just then), and, once idle, one for the first value again.
    // One gives its context back as soon as it is idle, the other keeps it: the texels are the same bit for bit.
    auto jobOf = [](quint64 generation, float aerosol) {
        SAtmosphereJob job;
        job.generation = generation;
        job.aerosol = aerosol;
        computeScatteringParameters(job.params, aerosol, 6371.0, 6451.0);
        job.precisions = {tinyPrecision()};
        return job;
    };
    const SAtmospherePrecision p = tinyPrecision().sanitized();
    auto take = [&](CAtmosphereWorker& worker, quint64 generation) {
        STables t;
        SAtmosphereDelivery d;
        QElapsedTimer clock;
        clock.start();
        while (!worker.takeDelivery(d) && clock.elapsed() < kWaitMs)
            QThread::msleep(5);
        EXPECT_EQ(d.generation, generation);
        if (d.set.isEmpty())
            return t;
        GLFence fence = GLFence::adopt(d.fence);
        EXPECT_NE(fence.clientWait(quint64(kWaitMs) * 1000000, true), GLenum(GL_TIMEOUT_EXPIRED));
        t.transmittance = readTexture(d.set.transmittance, p.transmittanceWidth * p.transmittanceHeight);
        t.irradiance = readTexture(d.set.irradiance, p.irradianceWidth * p.irradianceHeight);
        t.scattering = readTexture(d.set.scattering, p.scatteringU * p.scatteringV * p.scatteringW * p.scatteringQ);
        d.set.release();
        return t;
    };
    auto waitFor = [](const std::function<bool()>& state) {
        QElapsedTimer clock;
        clock.start();
        while (!state() && clock.elapsed() < kWaitMs)
            QThread::msleep(5);
        return state();
    };
    const QString released = QStringLiteral("idle, its GL context given back");

    LogCapture log;
    QOpenGLContext* share = QOpenGLContext::currentContext();
    ASSERT_NE(share, nullptr);
    std::vector<STables> kept, renewed;
    for (bool release : {false, true}) {
        CAtmosphereWorker worker(share, QString());
        worker.setIdleRelease(release ? 0 : -1);
        worker.start();
        std::vector<STables>& out = release ? renewed : kept;
        worker.submit(jobOf(1, 5.0f));
        out.push_back(take(worker, 1));
        worker.submit(jobOf(2, 40.0f));
        out.push_back(take(worker, 2));
        if (release) {
            ASSERT_TRUE(waitFor([&] { return worker.activity() == released; })) << worker.activity().toStdString();
            EXPECT_FALSE(worker.busy());
            EXPECT_GE(worker.contextsReleased.load(), 1);
        }
        worker.submit(jobOf(3, 5.0f));
        out.push_back(take(worker, 3));
        // A stop while the context is given back (or kept) ends the thread at once.
        if (release)
            ASSERT_TRUE(waitFor([&] { return worker.activity() == released; }));
        else
            ASSERT_TRUE(waitFor([&] { return worker.activity() == QStringLiteral("idle"); }));
        worker.stop();
        ASSERT_TRUE(worker.wait(kWaitMs));
        EXPECT_FALSE(worker.failed());
        EXPECT_EQ(worker.computed.load(), 3);
        if (release)
            EXPECT_GE(worker.contextsReleased.load(), 2);
        else
            EXPECT_EQ(worker.contextsReleased.load(), 0);
    }
    ASSERT_EQ(renewed.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(renewed[i].scattering.empty()) << i;
        EXPECT_EQ(renewed[i].transmittance, kept[i].transmittance) << i;
        EXPECT_EQ(renewed[i].irradiance, kept[i].irradiance) << i;
        EXPECT_EQ(renewed[i].scattering, kept[i].scattering) << i;
    }
    EXPECT_NE(renewed[1].scattering, renewed[0].scattering); // the aerosol value took effect
    EXPECT_EQ(renewed[2].scattering, renewed[0].scattering);
    EXPECT_EQ(log.count(QStringLiteral("stays off")), 0);
    expectNoGLError("worker giving its context back");
}

VIEWER_GL_TEST_MAIN()
