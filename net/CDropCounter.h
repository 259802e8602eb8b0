#pragma once

#include <QDebug>
#include <QtGlobal>

#include <chrono>

// A count of what is dropped under load, logged without flooding the log: the first drop at once, then at most one
// line every kLogIntervalMs with the count so far (a flood drops millions of commands a minute, and a log written
// line by line to a pipe nobody reads would stop the thread that writes it). Used by one thread.
class CDropCounter
{
public:
    static constexpr qint64 kLogIntervalMs = 5000;

    // what names the drops in the log line, e.g. "UDP receiver: dropped queries (the scene is far behind)".
    explicit CDropCounter(const char* what) : m_what(what) {}

    void count(qint64 n = 1)
    {
        m_count += n;
        const qint64 now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        if (m_loggedAt >= 0 && now - m_loggedAt < kLogIntervalMs)
            return;
        m_loggedAt = now;
        qWarning().noquote() << m_what << "-" << m_count << "so far";
    }
    qint64 total() const { return m_count; }

private:
    const char* m_what;
    qint64 m_count = 0;
    qint64 m_loggedAt = -1;
};
