// The 3D view as separate processes, for the tests that run it: the real program (a copy in a temporary tree) in
// its 3D view, map-server-sim serving it over loopback TCP, and the test as its UDP host (ViewerProcessTools3D.h).
// Every wait is bounded; the bounds are hang guards for a loaded machine, not speed goals.
#pragma once

#include "ViewerProcessTools3D.h"

#include <gtest/gtest.h>

namespace
{
class ViewerProcess3D : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_tmp.isValid()); }
    void TearDown() override
    {
        if (m_viewer.state() != QProcess::NotRunning) {
            m_viewer.kill();
            m_viewer.waitForFinished(10000);
        }
    }

    QString binPath(const char* name) const { return m_tmp.filePath(QStringLiteral("bin/") + name); }

    // Starts the viewer in its 3D view against the simulator; returns the host talking to it.
    std::unique_ptr<Host> startViewer(Simulator& sim, const QString& size = "160 128", int tileSlots = 128)
    {
        const quint16 port = makeViewerTree(m_tmp.path(), sim, size);
        EXPECT_NE(port, 0) << "the program's tree could not be made in " << m_tmp.path().toStdString();
        QProcessEnvironment environment = viewerEnvironment(tileSlots);
        for (const QString& variable : qAsConst(m_extraEnvironment))
            environment.insert(variable.section('=', 0, 0), variable.section('=', 1));
        m_viewer.setProcessEnvironment(environment);
        m_viewer.setProcessChannelMode(QProcess::MergedChannels);
        m_viewer.start(binPath("viewer"), QStringList());
        return std::make_unique<Host>(port);
    }

    // Everything the program has printed so far (read from its pipe now: the test runs no event loop).
    QString output()
    {
        for (int i = 0; i < 64 && m_viewer.state() != QProcess::NotRunning && m_viewer.waitForReadyRead(0); ++i)
            m_output += QString::fromLocal8Bit(m_viewer.readAll());
        m_output += QString::fromLocal8Bit(m_viewer.readAll());
        return m_output;
    }

    // Sends command 0 until the program has ended; false when it is still running after ms.
    bool quitViewer(Host& host, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (m_viewer.state() != QProcess::NotRunning && clock.elapsed() < ms) {
            host.quit();
            m_viewer.waitForFinished(250);
        }
        output();
        return m_viewer.state() == QProcess::NotRunning;
    }

    // Bytes of the viewer's resident memory now (0 when it is not running).
    qint64 residentBytes() const
    {
        QFile statm(QStringLiteral("/proc/%1/statm").arg(m_viewer.processId()));
        if (m_viewer.processId() <= 0 || !statm.open(QIODevice::ReadOnly))
            return 0;
        return statm.readAll().split(' ').value(1).toLongLong() * 4096;
    }

    // Sends command 0 once and waits up to ms for the program to end; the milliseconds it took, or -1.
    qint64 quitTime(Host& host, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        host.quit();
        m_viewer.waitForFinished(ms);
        output();
        return m_viewer.state() == QProcess::NotRunning ? clock.elapsed() : -1;
    }

    QTemporaryDir m_tmp;
    // NAME=value variables the next started viewer gets besides viewerEnvironment's.
    QStringList m_extraEnvironment;
    QProcess m_viewer;
    QString m_output;
};
} // namespace
