// Closing the 2D view while its three map servers are each slowly sending an answer: view-host ends promptly,
// the workers being stopped together instead of one after another.
#include "ViewHostProcess.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QtEndian>

#include <memory>
#include <vector>

namespace
{

// Answers every request with a header that announces a 60000-byte body and then sends one byte every 100 ms.
class TricklingServer : public QObject
{
public:
    TricklingServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] { onRequest(s); });
        });
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (const QPointer<QTcpSocket>& s : m_trickling)
                if (s)
                    s->write("x", 1);
        });
        m_timer.start(100);
    }
    quint16 port() const { return m_server.serverPort(); }
    int answering() const { return m_trickling.size(); }

private:
    void onRequest(QTcpSocket* s)
    {
        if (s->bytesAvailable() < 28)
            return;
        s->readAll();
        QByteArray header(28, '\0');
        qToLittleEndian<qint64>(60000, header.data() + 8);
        qToLittleEndian<qint32>(1, header.data() + 16);
        s->write(header);
        if (!m_trickling.contains(s))
            m_trickling.append(s);
    }

    QTcpServer m_server;
    QTimer m_timer;
    QList<QPointer<QTcpSocket>> m_trickling;
};

} // namespace

TEST(Viewer2DShutdown, ClosesPromptlyWhileEveryServerTricklesAnAnswer)
{
    TricklingServer topographic, relief, raster;
    CViewHostProcess host(
        {{"PORTTOPOGRAPHIC", topographic.port()}, {"PORTRELIEF", relief.port()}, {"PORTRASTER", raster.port()}});
    ASSERT_TRUE(host.ready()) << host.lines().join('\n').toStdString();
    // Each worker is inside the body of its start answer.
    ASSERT_TRUE(waitUntil([&] { return topographic.answering() && relief.answering() && raster.answering(); }));
    waitUntil([] { return false; }, 300);

    QElapsedTimer clock;
    clock.start();
    host.input("quit");
    const bool ended = waitUntil([&] { return host.process().state() == QProcess::NotRunning; }, 10000);
    ASSERT_TRUE(ended);
    // Three workers of one view share one 2 s stop deadline; a second more is left for the rest of the teardown.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(host.process().exitCode(), 0);
    EXPECT_TRUE(host.waitForLine(QRegularExpression("^stopped$"), 1000));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
