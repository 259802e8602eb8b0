// The 3D command port's reader on real sockets on 127.0.0.1: datagrams wait in arrival order and are announced once
// until taken; beyond its bound further ones are dropped, but command 0 in a dropped datagram stays as a lone
// command 0. Which bytes hold a command 0 is decided as the decoder would read them on their own.
#include "CommandBlock.h"

#include "net/CCommandPortReader.h"
#include "net/VisualCommands.h"
#include "net/VisualTypes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

namespace
{
bool waitUntil(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QThread::msleep(5);
    return done();
}
} // namespace

TEST(CommandPortReader, DatagramsWaitInOrderAndADroppedQuitStays)
{
    std::atomic<int> announced{0};
    CCommandPortReader reader([&] { ++announced; });
    QString error;
    ASSERT_TRUE(reader.bind(0, &error)) << error.toStdString();
    ASSERT_NE(reader.localPort(), 0);
    QUdpSocket host;
    const auto send = [&](const QByteArray& d) { host.writeDatagram(d, QHostAddress::LocalHost, reader.localPort()); };

    const QByteArray time = Block().i32(1002).raw(SVisualTime()).data();
    const QByteArray quit = Block().i32(0).data();
    send(time);
    send(quit);
    ASSERT_TRUE(waitUntil([&] { return announced.load() == 1; }));
    bool more = true;
    QList<QByteArray> taken;
    ASSERT_TRUE(waitUntil([&] {
        taken += reader.take(CCommandPortReader::kMaxWaitingBytes, &more);
        return taken.size() >= 2;
    }));
    EXPECT_EQ(taken, (QList<QByteArray>{time, quit}));
    EXPECT_FALSE(more);
    EXPECT_EQ(announced.load(), 1); // announced once for what waited together

    // More than the bound without a take: the rest is dropped, a quit among it stays as a lone quit.
    const QByteArray large = Block().i32(1014).raw(SVisualObjectHead()).i32(60000).data() + QByteArray(60000, 'a');
    const int fill = int(CCommandPortReader::kMaxWaitingBytes / large.size()) + 8;
    for (int i = 0; i < fill; ++i) {
        send(large);
        QThread::msleep(1); // paced so that the socket's own buffer never drops one
    }
    ASSERT_TRUE(waitUntil([&] { return reader.droppedDatagrams() >= 8; }));
    send(large + quit);
    ASSERT_TRUE(waitUntil([&] { return reader.droppedDatagrams() >= 9; }));
    QList<QByteArray> rest;
    do
        rest += reader.take(CCommandPortReader::kMaxWaitingBytes / 4, &more);
    while (more);
    ASSERT_EQ(rest.size(), fill - 8 + 1);
    EXPECT_EQ(rest.last(), quit);
    EXPECT_EQ(rest.first(), large);
}

TEST(CommandPortReader, WhatHoldsACommandZero)
{
    const QByteArray time = Block().i32(1002).raw(SVisualTime()).data();
    const QByteArray quit = Block().i32(0).data();
    const QByteArray height = Block().i32(1101).raw(SVisualTerrainAltitudeRequest()).u16(5000).u32(0x7F000001).data();
    const QByteArray settings = Block().i32(2002).u16(1).raw(GlobalVisualSettings()).data();
    SVisualTime zeros;
    std::memset(static_cast<void*>(&zeros), 0, sizeof zeros);
    const struct
    {
        const char* what;
        QByteArray bytes;
        bool quit;
    } cases[] = {
        {"a lone quit", quit, true},
        {"a time, then a quit", time + quit, true},
        {"a time of zero bytes only", Block().i32(1002).raw(zeros).data(), false},
        {"an unknown code, then a quit", Block().i32(4711).data() + quit, false},
        {"a time cut short, then zeros", time.left(8) + quit, false},
        {"two bytes", QByteArray(2, '\0'), false},
        {"a pose code cut short", QByteArray::fromHex("000003e8"), false},
        {"2000 height queries, then a quit", height.repeated(2000) + quit, true},
        {"2000 height queries, the last cut short, then a quit", height.repeated(2000).chopped(2) + quit, false},
        {"settings, then a quit", settings + quit, true},
        {"a label, then a quit", Block().i32(1016).u64(0).strings({"a"}).raw(SVisualObjectLabelSettings()).data() + quit,
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(visualcmd::holdsQuit(reinterpret_cast<const uchar*>(c.bytes.constData()), int(c.bytes.size())),
                  c.quit)
            << c.what;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
