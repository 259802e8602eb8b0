// What the 3D view is doing while it starts: each long start stage (the atmosphere tables, the programs, the first
// tiles) reports its progress here from whatever thread does the work, and the view shows the text in its window.
// A stage that finishes is logged once with the time it took, and leaves the text.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QVector>

#include <mutex>

class CStartupStatus
{
public:
    // Progress of a stage, e.g. ("preparing the atmosphere", 2, 5) or ("compiling shaders", 31, 93). The stage's
    // clock starts at its first report. Reports of a finished stage are ignored until it starts again with done 0.
    void report(const QString& stage, int done, int total);
    // The stage is done: logs "NAME took N ms" once and drops the stage from the text. A stage never reported is
    // logged with 0 ms.
    void finish(const QString& stage);
    // The running stages, one per line in the order they started: "preparing the atmosphere 40 %" when the total
    // is 100, "compiling shaders 31/93" otherwise, the bare name when the total is 0 or less. Empty when no stage runs.
    QString text() const;
    bool running() const;

private:
    struct SStage
    {
        QString name;
        int done = 0;
        int total = 0;
        bool finished = false;
        QElapsedTimer clock;
    };
    SStage* find(const QString& name);

    mutable std::mutex m_lock;
    QVector<SStage> m_stages;
};
