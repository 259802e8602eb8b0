// The 3D view under floods from its host, as a separate process: the real program against map-server-sim, this test
// as its host on 127.0.0.1, sending from two threads as fast as the sockets take datagrams. Each kind of flood lasts
// a few seconds: video frames, tracks and labels of ids never seen before, height queries 2000 to a datagram, valid
// datagrams of every command kind with bytes changed at random, and all of them mixed. Around each the view's
// resident memory stays within 256 MiB of its level before the flood (at its highest during the flood and once it
// has settled after it), and the ready query 1100 is answered within a second of the flood's end. Last, command 0
// sent twice a second during a mixed flood from one sender ends the view. Commands are written from the stream's
// layout: big-endian codes and stream integers, little-endian raw records.
#include "ViewerProcess3D.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace
{
constexpr qint64 kMemoryBound = qint64(256) << 20;
constexpr int kFloodMs = 3000;
constexpr int kSenders = 2;
constexpr int kReadyMs = 1000;     // the ready query after a flood's end
constexpr int kHeardMs = 2000;     // command 0 repeated during a flood
constexpr int kSettleMs = 60000;   // a hang bound for the memory to settle on a loaded machine

constexpr double kLatitude = 43.9;
constexpr double kLongitude = 45.0;
constexpr float kAltitude = 6000.0f;
constexpr float kPitch = -12.0f;

// One datagram with the places where a flood writes its running number (an object or label id, request ids) and the
// bytes that a mutation may change (raw values and text, never a code, a count, a length or an answer address).
struct SDatagram
{
    QByteArray bytes;
    int idAt = -1;        // a big-endian 64-bit id
    int requestAt = -1;   // little-endian 32-bit request ids: requests of them, requestStride bytes apart
    int requests = 1;
    int requestStride = 0;
    QVector<int> values;
};

// Writes a datagram from the stream's layout, remembering which of its bytes are values.
class Writer
{
public:
    explicit Writer(qint32 code) { fixed(be<qint32>(code)); }
    template <typename T>
    static QByteArray be(T v)
    {
        QByteArray d;
        putBE<T>(d, v);
        return d;
    }
    template <typename T>
    static QByteArray le(T v)
    {
        QByteArray d;
        putLE<T>(d, v);
        return d;
    }
    static QByteArray f32(float v)
    {
        QByteArray d;
        putFloatLE(d, v);
        return d;
    }
    static QByteArray f64(double v)
    {
        QByteArray d;
        putDoubleLE(d, v);
        return d;
    }
    Writer& fixed(const QByteArray& b)
    {
        m.bytes += b;
        return *this;
    }
    Writer& value(const QByteArray& b)
    {
        for (int i = 0; i < b.size(); ++i)
            m.values.append(m.bytes.size() + i);
        m.bytes += b;
        return *this;
    }
    Writer& id64() // a stream uint64 id that the flood moves on
    {
        m.idAt = m.bytes.size();
        return fixed(be<quint64>(1));
    }
    Writer& requestId() // the little-endian uint32 id of a query record
    {
        m.requestAt = m.bytes.size();
        return fixed(le<quint32>(1));
    }
    Writer& string(const QString& s)
    {
        fixed(be<quint32>(quint32(s.size() * 2)));
        QByteArray units;
        for (QChar c : s)
            putBE<quint16>(units, c.unicode());
        return value(units);
    }
    Writer& strings(const QStringList& list)
    {
        fixed(be<quint32>(quint32(list.size())));
        for (const QString& s : list)
            string(s);
        return *this;
    }
    Writer& point(double latitude, double longitude, float altitude)
    {
        return value(f64(latitude) + f64(longitude) + f32(altitude));
    }
    SDatagram done() const { return m; }

private:
    SDatagram m;
};

// 20-byte head (unused word, model type, variant, id, lifetime 0) and 48-byte state of one object.
QByteArray objectUpdate(quint16 type, quint64 id, double latitude, double longitude)
{
    QByteArray d;
    putLE<quint32>(d, 0);
    putLE<quint16>(d, type);
    putLE<quint16>(d, 1);
    putLE<quint64>(d, id);
    putLE<quint32>(d, 0);
    putDoubleLE(d, latitude);
    putDoubleLE(d, longitude);
    for (float v : {500.0f, 0.0f, 0.0f, 0.0f})
        putFloatLE(d, v);
    putLE<quint32>(d, 0);
    putLE<quint64>(d, 0);
    putFloatLE(d, 0.0f);
    return d;
}

// The datagrams of the floods; address is the host's answer address (uint16 port, uint32 IPv4).
struct SKinds
{
    QByteArray address;
    QString text = QString(60, QLatin1Char('x'));

    SDatagram video() const
    {
        const QByteArray frame(120 * 120 * 4, '\x7f');
        return Writer(1028).id64().fixed(Writer::be<quint32>(quint32(frame.size()))).value(frame)
            .value(Writer::le<quint32>(0x00FF00) + Writer::le<quint32>((120u << 1) | (120u << 11))).done();
    }
    SDatagram track(int points) const
    {
        Writer w(1017);
        w.id64().fixed(Writer::be<qint32>(points));
        for (int p = 0; p < points; ++p)
            w.point(kLatitude + p * 1e-5, kLongitude, 500.0f).value(Writer::f32(0.0f) + Writer::le<quint32>(p * 100));
        return w.value(Writer::le<quint32>(0) + Writer::le<quint32>(1u << 1) + Writer::f32(2.5f)).done();
    }
    SDatagram label() const
    {
        return Writer(1016).id64().strings({text, text, text})
            .value(Writer::le<quint32>(0) + Writer::le<quint32>(0xFF00FF) + Writer::le<quint32>(0)).done();
    }
    // 2000 altitude queries (30 bytes each) far from every tile, so that they stay pending.
    SDatagram heights() const
    {
        SDatagram out;
        out.requestAt = 4;
        out.requests = 2000;
        out.requestStride = 30;
        for (int k = 0; k < out.requests; ++k) {
            QByteArray q = Host::code(1101);
            putLE<quint32>(q, quint32(k));
            putDoubleLE(q, -60.0 + k * 1e-5);
            putDoubleLE(q, -120.0);
            out.bytes += q + address;
        }
        return out;
    }
    // One well-formed command of each of the 29 command kinds (all but 0).
    QVector<SDatagram> everyKind() const
    {
        const auto floats = [](std::initializer_list<float> values) {
            QByteArray d;
            for (float v : values)
                putFloatLE(d, v);
            return d;
        };
        const QByteArray pose = Writer::f64(kLatitude) + Writer::f64(kLongitude)
                                + floats({kAltitude, 0.0f, kPitch, 0.0f, 0.0f, 0.0f, 0.0f});
        const QByteArray ring = Writer::f64(kLatitude) + Writer::f64(kLongitude) + Writer::f32(300.0f)
                                + Writer::f64(kLatitude + 0.01) + Writer::f64(kLongitude) + Writer::f32(300.0f)
                                + Writer::f64(kLatitude + 0.01) + Writer::f64(kLongitude + 0.01) + Writer::f32(300.0f);
        const auto figures = [&](qint32 code) {
            return Writer(code).fixed(Writer::be<qint32>(1) + Writer::be<qint32>(3)).value(ring)
                .value(Writer::be<quint32>(0xFF00FF00u)).string(QStringLiteral("area")).done();
        };
        QVector<SDatagram> all = {
            Writer(1000).value(pose).fixed(Writer::be<qint32>(1)).value(objectUpdate(12, 7, kLatitude, kLongitude)).done(),
            Writer(1001).value(floats({-30.0f, 30.0f, 20.0f, -20.0f, 0.0f}) + Writer::le<quint32>(0)).done(),
            Writer(1002).value(Writer::le<quint16>(2024) + QByteArray::fromHex("06150800") + Writer::f32(0.0f)).done(),
            Writer(1003).value(floats({300.0f, 45.0f}) + QByteArray(1, '\0')).done(),
            Writer(1009).fixed(Writer::be<qint32>(1)).value(floats({0.0f, 5.0f, 90.0f, 0.0f, 0.0f})).done(),
            Writer(1010).fixed(Writer::be<qint32>(1))
                .value(Writer::f64(kLatitude) + Writer::f64(kLongitude) + floats({2000.0f, 0.0f, 5.0f})
                       + Writer::le<quint32>(3)).done(),
            Writer(1011).fixed(Writer::be<qint32>(1))
                .value(Writer::f64(kLatitude) + Writer::f64(kLongitude) + floats({0.0f, 0.0f, 0.0f})).done(),
            Writer(1012).value(Writer::f64(kLatitude) + Writer::f64(kLongitude) + Writer::f32(5.0f)
                               + Writer::le<quint16>(12) + Writer::le<quint16>(1)).done(),
            Writer(1013).value(Writer::f64(kLatitude) + Writer::f64(kLongitude) + Writer::f32(5.0f)
                               + Writer::le<quint16>(12) + Writer::le<quint16>(1)).done(),
            Writer(1014).value(objectUpdate(3, 7, 0, 0).left(20)).fixed(Writer::be<qint32>(64))
                .value(QByteArray(64, '\x11')).done(),
            label(),
            track(8),
            Writer(1018).value(Writer::f64(kLatitude) + Writer::f64(kLongitude) + Writer::f32(kAltitude)
                               + Writer::f64(kLatitude + 0.1) + Writer::f64(kLongitude) + Writer::f32(0.0f)
                               + QByteArray(12, '\0')).fixed(Writer::be<qint32>(0)).done(),
            Writer(1019).fixed(Writer::be<qint32>(1)).value(objectUpdate(12, 8, kLatitude, kLongitude)).done(),
            Writer(1020).value(floats({0.0f, 0.0f, 0.0f})).done(),
            Writer(1021).value(Writer::le<quint32>(0) + Writer::le<quint64>(0)).done(),
            Writer(1022).point(kLatitude, kLongitude, 300.0f).value(Writer::be<quint32>(0xFFFFFF00u))
                .strings({text, text}).done(),
            figures(1023),
            figures(1024),
            figures(1025),
            Writer(1026).id64().value(Writer::le<quint32>(0xFF0000) + Writer::le<quint32>(0x00FF00)
                                       + Writer::le<quint32>(2u | (4u << 3)) + floats({0.0f, 90.0f})).done(),
            Writer(1028).id64().fixed(Writer::be<quint32>(64)).value(QByteArray(64, '\x22'))
                .value(Writer::le<quint32>(0) + Writer::le<quint32>((4u << 1) | (4u << 11))).done(),
            Writer(1030).value(Writer::le<quint32>(0) + Writer::le<quint64>(0)).done(),
            Writer(1100).fixed(address).done(),
            Writer(1101).requestId().value(Writer::f64(kLatitude) + Writer::f64(kLongitude)).fixed(address).done(),
            Writer(1102).requestId().point(kLatitude, kLongitude, 1000.0f).value(floats({0.0f, -30.0f}))
                .fixed(address).done(),
            Writer(1103).fixed(address).done(),
            Writer(2001).fixed(address).done(),
            Writer(2002).fixed(Writer::be<quint16>(1)).value(QByteArray(116, '\x01')).done(),
        };
        return all;
    }
    // The 29 kinds with one to four value bytes changed at random, a few datagrams of each.
    QVector<SDatagram> mutated() const
    {
        std::mt19937 random(77);
        QVector<SDatagram> out;
        const QVector<SDatagram> kinds = everyKind();
        for (int round = 0; round < 8; ++round) {
            for (SDatagram d : kinds) {
                if (!d.values.isEmpty()) {
                    const int changes = 1 + int(random() % 4);
                    for (int c = 0; c < changes; ++c)
                        d.bytes[d.values[int(random() % quint32(d.values.size()))]] = char(random() & 0xFF);
                }
                out.append(d);
            }
        }
        return out;
    }
};

// Senders on threads of their own, each with its own socket, sending the datagrams in turn as fast as the socket
// takes them; every datagram's id moves on with each send, so that every id is new.
class Flood
{
public:
    Flood(quint16 port, const QVector<SDatagram>& datagrams, int senders = kSenders)
    {
        for (int t = 0; t < senders; ++t)
            m_threads.emplace_back([this, port, datagrams, t] { send(port, datagrams, t); });
    }
    ~Flood() { stop(); }
    // Stops the senders; the datagrams they sent.
    qint64 stop()
    {
        m_stop = true;
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
        return m_sent;
    }

private:
    void send(quint16 port, QVector<SDatagram> datagrams, int thread)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        quint64 id = (quint64(thread) + 1) << 40;
        qint64 sent = 0;
        while (!m_stop) {
            for (SDatagram& d : datagrams) {
                ++id;
                if (d.idAt >= 0)
                    qToBigEndian<quint64>(id, d.bytes.data() + d.idAt);
                for (int r = 0; d.requestAt >= 0 && r < d.requests; ++r)
                    qToLittleEndian<quint32>(quint32(id * quint64(d.requests) + quint64(r)),
                                             d.bytes.data() + d.requestAt + r * d.requestStride);
                if (::sendto(fd, d.bytes.constData(), size_t(d.bytes.size()), 0, reinterpret_cast<sockaddr*>(&to),
                             sizeof to)
                    > 0)
                    ++sent;
            }
        }
        ::close(fd);
        m_sent += sent;
    }

    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_sent{0};
    std::vector<std::thread> m_threads;
};

class HostFloods : public ViewerProcess3D
{
protected:
    void TearDown() override
    {
        ViewerProcess3D::TearDown();
        if (HasFailure()) {
            const QStringList lines = output().split(QLatin1Char('\n'));
            std::printf("%s\n", qPrintable(lines.mid(std::max(0, int(lines.size()) - 60)).join('\n')));
        }
    }
    // The view's resident memory at its highest while ms pass. What the view prints is read meanwhile (a view
    // whose pipe is full waits in its log lines).
    qint64 highestResidentFor(int ms)
    {
        qint64 highest = residentBytes();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            QThread::msleep(50);
            highest = std::max(highest, residentBytes());
            output();
        }
        return highest;
    }
    // Milliseconds from now until the view answers the ready query, asked every 100 ms (-1: not within the bound).
    qint64 readyAnswerMs(Host& host, int boundMs)
    {
        const int before = host.readyAnswers().size();
        QElapsedTimer clock;
        clock.start();
        QElapsedTimer asked;
        while (clock.elapsed() < boundMs) {
            if (!asked.isValid() || asked.elapsed() >= 100) {
                host.readyQuery();
                asked.start();
            }
            if (host.readyAnswers().size() > before)
                return clock.elapsed();
            output();
        }
        return -1;
    }

    std::unique_ptr<Simulator> m_sim;
};
} // namespace

TEST_F(HostFloods, MemoryAndAnswersAroundEachFloodAndQuitDuringOne)
{
    m_sim = std::make_unique<Simulator>(QStringList{"--flat", "250"});
    ASSERT_TRUE(m_sim->ready());
    auto host = startViewer(*m_sim, QStringLiteral("320 256"));
    ASSERT_TRUE(host->waitUntilListening(kStartMs)) << output().toStdString();
    const auto look = [&] {
        host->send(QByteArray::fromHex("000003fd") + Writer::le<quint32>(0) + Writer::le<quint64>(0)); // mode 0
        host->time(2024, 6, 21, 8, 30);
        host->pose(kLatitude, kLongitude, kAltitude, 0.0f, kPitch);
    };
    look();
    ASSERT_TRUE(host->waitUntilReady(kLoadMs, look)) << output().toStdString();

    SKinds kinds;
    kinds.address = host->answerAddress();
    // Every other datagram of the mix one of the large kinds, between them the mutated commands.
    const QVector<SDatagram> large = {kinds.video(), kinds.track(2000), kinds.label(), kinds.heights()};
    QVector<SDatagram> mixed;
    for (const SDatagram& d : kinds.mutated())
        mixed << large[mixed.size() / 2 % large.size()] << d;
    const struct
    {
        const char* name;
        QVector<SDatagram> datagrams;
    } floods[] = {
        {"video frames", {kinds.video()}},
        {"tracks", {kinds.track(2000)}},
        {"labels", {kinds.label()}},
        {"height queries", {kinds.heights()}},
        {"mutated commands", kinds.mutated()},
        {"mixed", mixed},
    };
    for (const auto& flood : floods) {
        ASSERT_GE(readyAnswerMs(*host, 30000), 0) << flood.name << ": the view does not answer before the flood";
        const qint64 before = residentBytes();
        Flood senders(host->viewPort(), flood.datagrams);
        const qint64 during = highestResidentFor(kFloodMs);
        const qint64 sent = senders.stop();
        const qint64 readyMs = readyAnswerMs(*host, 30000);
        // Whatever the flood left goes back: the level once nothing is waiting any more.
        qint64 after = residentBytes();
        QElapsedTimer settle;
        settle.start();
        while (after - before >= kMemoryBound && settle.elapsed() < kSettleMs) {
            QThread::msleep(200);
            output();
            after = residentBytes();
        }
        std::printf("%s: %lld datagrams; resident %lld MiB before, %lld at most during, %lld after (%lld ms); 1100 "
                    "answered %lld ms after the flood\n",
                    flood.name, sent, before >> 20, during >> 20, after >> 20, settle.elapsed(), readyMs);
        EXPECT_LT(during - before, kMemoryBound) << flood.name;
        EXPECT_LT(after - before, kMemoryBound) << flood.name;
        EXPECT_GE(readyMs, 0) << flood.name;
        EXPECT_LT(readyMs, kReadyMs) << flood.name;
        ASSERT_FALSE(m_viewer.waitForFinished(0)) << flood.name << "\n" << output().toStdString();
        look(); // the mutated commands moved the camera and set modes
    }

    // Command 0 twice a second from the host during a mixed flood that another host sends as fast as it can (one
    // sender: what the view's reader keeps up with on a machine whose cores the view and the flood share): the view
    // has it within 2 s (it logs that it took it and arms its quit deadline) and then ends with exit code 0.
    Flood senders(host->viewPort(), mixed, 1);
    QThread::msleep(500);
    const int taken = int(output().count("quit: command 0 taken"));
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer sentQuit;
    int quits = 0;
    qint64 heardMs = -1;
    while (m_viewer.state() != QProcess::NotRunning && clock.elapsed() < 30000) {
        if (!sentQuit.isValid() || sentQuit.elapsed() >= 500) {
            host->quit();
            ++quits;
            sentQuit.start();
        }
        m_viewer.waitForFinished(10);
        if (heardMs < 0 && output().count("quit: command 0 taken") > taken)
            heardMs = clock.elapsed();
    }
    const qint64 endedMs = m_viewer.state() == QProcess::NotRunning ? clock.elapsed() : -1;
    senders.stop();
    if (heardMs < 0 && output().count("quit: command 0 taken") > taken)
        heardMs = endedMs;
    std::printf("command 0 sent %d times during a mixed flood: taken after %lld ms, the view ended after %lld ms\n",
                quits, heardMs, endedMs);
    ASSERT_GE(endedMs, 0) << "the view did not end";
    EXPECT_GE(heardMs, 0);
    EXPECT_LT(heardMs, kHeardMs);
    EXPECT_EQ(m_viewer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_viewer.exitCode(), 0);
}
