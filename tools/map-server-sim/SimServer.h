#pragma once
// Listening ports and connections of the map-server simulator. Each connection is served on its own thread with
// blocking socket calls, one request after another, as a map server does.
#include "SimContent.h"

#include <QList>
#include <QMutex>
#include <QTcpServer>
#include <QThread>

#include <atomic>

namespace sim
{
// Faults injected into answers of the selected requests.
struct Faults
{
    int status = 0;    // non-zero: answer with this status and no body
    int delayMs = 0;   // wait before answering
    bool drop = false; // close the connection instead of answering
    QString malformed; // "garbage", "truncated", "chunk", "length", "list" or empty
    int mode = -1;     // only requests of this mode (-1: every mode but start, stop and keep-alive)
    int count = 0;     // only the first count selected requests (0: all)
    int skip = 0;      // the first skip requests in scope are left alone
    bool listAnswers = false;
    bool silent = false;      // read the selected requests and never answer them
    bool noTiles = false;     // answer the selected tile requests well-formed, without any tile
    bool logRequests = false; // one "request" line with the levels and keys of each tile request on arrival
};

// Fault counters shared by all connections of the process.
class FaultPlan
{
public:
    explicit FaultPlan(const Faults& faults) : m_faults(faults) {}
    const Faults& faults() const { return m_faults; }
    // True when this request gets the faults.
    bool select(quint16 mode);

private:
    Faults m_faults;
    QMutex m_mutex;
    int m_used = 0;
    int m_skipped = 0;
};

// Set once when the simulator stops; every connection ends at its next wait.
extern std::atomic<bool> stopping;

// One line per event on standard output, whole lines only, flushed at once.
void printLine(const QString& line);

class Connection : public QThread
{
public:
    Connection(qintptr descriptor, Role role, FaultPlan* plan) : m_descriptor(descriptor), m_role(role), m_plan(plan) {}

protected:
    void run() override;

private:
    qintptr m_descriptor;
    Role m_role;
    FaultPlan* m_plan;
};

class Server : public QTcpServer
{
public:
    Server(Role role, FaultPlan* plan) : m_role(role), m_plan(plan) {}
    ~Server() override;
    Role role() const { return m_role; }
    // Asks every connection to end and waits for them (bounded). False when one is still busy.
    bool stopAll();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    Role m_role;
    FaultPlan* m_plan;
    QList<Connection*> m_connections;
};
} // namespace sim
