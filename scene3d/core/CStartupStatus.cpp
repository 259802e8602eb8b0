/*
 * Start stages live in one list in order of first report, and each public method takes the same
 * mutex, so reporting threads and the reader can overlap. Finished stages stay in the list,
 * flagged, which lets late reports and repeated finishes be recognised.
 */
#include "scene3d/core/CStartupStatus.h"

#include <QDebug>
#include <QStringList>

// The caller must hold m_lock; the pointer is good only until the next append to m_stages.
CStartupStatus::SStage* CStartupStatus::find(const QString& name)
{
    for (SStage& stage : m_stages) {
        if (stage.name == name)
            return &stage;
    }
    return nullptr;
}

void CStartupStatus::report(const QString& stage, int done, int total)
{
    std::lock_guard<std::mutex> lock(m_lock);
    SStage* s = find(stage);
    if (!s) {
        m_stages.append(SStage{stage, 0, 0, false, {}});
        s = &m_stages.last();
        s->clock.start();
    } else if (s->finished) {
        // A straggling report such as 5 of 5 must not bring a finished stage back.
        if (done != 0)
            return;
        s->finished = false;
        s->clock.start();
    }
    s->done = done;
    s->total = total;
}

void CStartupStatus::finish(const QString& stage)
{
    qint64 ms = 0;
    {
        // The lock ends with this block, so logging doesn't hold up other threads.
        std::lock_guard<std::mutex> lock(m_lock);
        SStage* s = find(stage);
        if (s && s->finished)
            return;
        if (s) {
            ms = s->clock.elapsed();
            s->finished = true;
        } else {
            // Recorded as already finished, so a second finish() logs nothing.
            m_stages.append(SStage{stage, 0, 0, true, {}});
        }
    }
    qInfo().noquote() << stage << "took" << ms << "ms";
}

QString CStartupStatus::text() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    QStringList lines;
    for (const SStage& s : m_stages) {
        if (s.finished)
            continue;
        if (s.total == 100)
            lines << QStringLiteral("%1 %2 %").arg(s.name).arg(s.done);
        else if (s.total > 0)
            lines << QStringLiteral("%1 %2/%3").arg(s.name).arg(s.done).arg(s.total);
        else
            lines << s.name;
    }
    return lines.join(QLatin1Char('\n'));
}

bool CStartupStatus::running() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const SStage& s : m_stages) {
        if (!s.finished)
            return true;
    }
    return false;
}
