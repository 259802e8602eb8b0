// Runs build/bin/map-server-sim with every server on a free loopback port and reads its output lines.
#pragma once

#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

// Starting the object launches the simulator, waits for its "ready" line and takes the ports from
// the "listening" lines gathered by then; destroying it kills a process that still runs. Output is
// collected only inside waitForLine(), so countLines() does not see what was printed after the
// last wait.
constexpr int kSimWaitMs = 10000;

class SimProcess
{
public:
    explicit SimProcess(QStringList extra = {})
    {
        QStringList args{"--topographic", "0", "--relief", "0", "--raster", "0", "--visual", "0"};
        m_process.start(QStringLiteral(VIEWER_BIN_DIR "/map-server-sim"), args + extra);
        m_started = waitForLine(QRegularExpression("^ready$"));
        // "listening relief 40123" stores 40123 under "relief".
        for (const QString& line : m_lines)
            if (line.startsWith("listening "))
                m_ports[line.section(' ', 1, 1)] = static_cast<quint16>(line.section(' ', 2, 2).toUInt());
    }
    ~SimProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(kSimWaitMs);
        }
    }
    bool started() const { return m_started; }
    // An unknown role gives 0.
    quint16 port(const QString& role) const { return m_ports.value(role); }
    QProcess& process() { return m_process; }

    // Waits until a line matching pattern has been printed (already printed ones count).
    bool waitForLine(const QRegularExpression& pattern)
    {
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            // Takes whole lines only; a partly printed one stays buffered until its end arrives.
            while (m_process.canReadLine())
                m_lines.append(QString::fromUtf8(m_process.readLine()).trimmed());
            // Searches from the first line kept, so an old match returns at once.
            for (const QString& line : m_lines)
                if (pattern.match(line).hasMatch())
                    return true;
            if (timer.elapsed() > kSimWaitMs || m_process.state() == QProcess::NotRunning)
                return false;
            // Short waits let the loop recheck the time-out and the process state.
            m_process.waitForReadyRead(100);
        }
    }
    int countLines(const QRegularExpression& pattern) const
    {
        int count = 0;
        for (const QString& line : m_lines)
            count += pattern.match(line).hasMatch();
        return count;
    }

private:
    QProcess m_process;
    QStringList m_lines;
    QMap<QString, quint16> m_ports;
    bool m_started = false;
};
