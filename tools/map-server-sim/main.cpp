// map-server-sim: a map server for tests and demonstrations. It listens on 127.0.0.1 on one port per server
// (topographic, relief, raster and the 3D vector server "visual"), answers every request mode with synthetic
// content and prints one line per request it serves. SIGTERM or SIGINT stops it cleanly (exit code 0).
//
// Output lines:
//   listening <role> <port>          one per port, then
//   ready
//   connected <role> <peer>
//   served <role> mode=<m> type=<name> layers=<l> keys=<k> status=<s> buffers=<b> bytes=<n>
//   dropped|malformed <role> mode=...  for injected faults
//   unanswered <role> mode=<m> [tiles=...]   a request left unanswered (--silent)
//   emptied <role> mode=<m> tiles=...          a tile request answered without its tiles (--no-tiles)
//   request <role> mode=<m> tiles=<level>:<key>,...   on arrival of a tile request (--log-requests)
//   closed <role> <peer>
#include "SimForest.h"
#include "SimHostile.h"
#include "SimServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// Turns the command line into fault settings, content settings and a list of ports, opens one
// listening server per wanted port and runs the Qt event loop until a signal ends it. Option
// values are checked before the first port is opened, and a bad one ends the program with code 2.
// The content settings are process-wide, so they are set before a connection can arrive. The
// servers share one FaultPlan, so its counts run over their requests together. On a signal the
// handler writes a byte into signalPipe, a notifier reads it and quits the loop, and main then
// stops the servers.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed. Quitting
// the application is therefore left to the notifier in main, which wakes on this byte.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// Both bounds are inclusive, and value is written only on success. With bounds 0 and 65535, "80x"
// fails in toInt, while "65536" converts and then fails the range test.
bool parseNumber(const QString& text, int low, int high, int* value)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < low || n > high)
        return false;
    *value = n;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("map-server-sim");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Map server simulator: answers the map-server protocol on 127.0.0.1 with synthetic tiles.");
    parser.addHelpOption();
    // The default applies when the option is absent, so a start without options opens four ports.
    // The other three port options go through the same loop below and accept 0 and "off" too.
    const QCommandLineOption topographic("topographic",
                                         "Port of the topographic (2D vector) server, 0 for any free "
                                         "port, \"off\" for none.",
                                         "port", "12346");
    const QCommandLineOption reliefPort("relief", "Port of the relief server.", "port", "12347");
    const QCommandLineOption raster("raster", "Port of the raster server.", "port", "12353");
    const QCommandLineOption visual("visual", "Port of the 3D vector server.", "port", "12349");
    const QCommandLineOption status("status", "Answer the selected requests with this status and no body.", "code");
    const QCommandLineOption delay("delay", "Wait this many milliseconds before answering the selected requests.",
                                   "ms");
    const QCommandLineOption drop("drop", "Close the connection instead of answering the selected requests.");
    const QCommandLineOption malformed(
        "malformed", "Answer the selected requests malformed: garbage, truncated, chunk, length or list.", "kind");
    const QCommandLineOption faultMode("fault-mode",
                                       "Select only requests of this mode (default: every mode but "
                                       "start 0, stop 1 and keep-alive 101).",
                                       "mode");
    const QCommandLineOption faultCount("fault-count", "Select only the first n requests (default: all).", "n");
    const QCommandLineOption listAnswers("list-answers", "Answer tile requests as lists, one buffer per layer.");
    const QCommandLineOption faultSkip("fault-skip", "Leave the first n requests in scope alone (default: 0).", "n");
    const QCommandLineOption silent("silent", "Read the selected requests and never answer them.");
    const QCommandLineOption noTiles("no-tiles", "Answer the selected tile requests well-formed but without any of "
                                                 "their tiles, as a server that has none of them.");
    const QCommandLineOption logRequests("log-requests",
                                         "Print \"request <role> mode=<m> tiles=<level>:<key>,...\" for each tile "
                                         "request on arrival.");
    const QCommandLineOption flat("flat", "Flat terrain at this height in metres instead of the hills.", "metres");
    const QCommandLineOption forest("forest", "3D vector tiles of levels 13 to 18 carry two tree species on a forest "
                                              "type and a grass field (slow to process without a GPU).");
    const QCommandLineOption hostile(
        "hostile",
        "Send hostile content, a comma-separated list of: image-bomb (raster images whose header states 20000 x 20000 "
        "pixels), deep-xml (object descriptions nested 100000 and 20000 deep in the start answer), model-bomb (model "
        "answers with four 8192 x 8192 compressed textures), scripts (model answers with animation scripts that "
        "escape a careless sandbox).",
        "kinds");
    const QCommandLineOption imagery("imagery", "Raster tiles show the ground as aerial imagery would, for the 3D "
                                                "view (sea, beaches, fields, meadows, woods, rock, scree and snow by "
                                                "height and slope), without grid or captions; without it they carry "
                                                "the pastel map colours.");
    parser.addOptions({topographic, reliefPort, raster, visual, status, delay, drop, malformed, faultMode, faultCount,
                       listAnswers, faultSkip, silent, noTiles, logRequests, flat, forest, hostile, imagery});
    // Answers --help and reports unknown options by ending the process itself, so the code below
    // sees known options only.
    parser.process(app);

    // Gives back the exit code, so that "return fail(...)" prints the reason and leaves main in
    // one step.
    auto fail = [](const QString& message) {
        std::fprintf(stderr, "map-server-sim: %s\n", qPrintable(message));
        return 2;
    };
    sim::Faults faults;
    // isSet comes first because these options have no default: an absent one would yield empty
    // text, which parseNumber rejects. The range starts at 1 since a status of 0 means no status
    // fault.
    if (parser.isSet(status) && !parseNumber(parser.value(status), 1, 65535, &faults.status))
        return fail("--status needs a code from 1 to 65535");
    if (parser.isSet(delay) && !parseNumber(parser.value(delay), 0, 3600000, &faults.delayMs))
        return fail("--delay needs milliseconds from 0 to 3600000");
    faults.drop = parser.isSet(drop);
    if (parser.isSet(malformed)) {
        faults.malformed = parser.value(malformed);
        if (!QStringList{"garbage", "truncated", "chunk", "length", "list"}.contains(faults.malformed))
            return fail("--malformed needs garbage, truncated, chunk, length or list");
    }
    // When the option is absent, mode keeps its -1. Zero is thus a real choice: --fault-mode 0
    // selects the start requests that the default leaves out.
    if (parser.isSet(faultMode) && !parseNumber(parser.value(faultMode), 0, 65535, &faults.mode))
        return fail("--fault-mode needs a mode from 0 to 65535");
    // The lower bound is 1 because a count of 0 stands for no limit; --fault-skip below does
    // accept 0, its default.
    if (parser.isSet(faultCount) && !parseNumber(parser.value(faultCount), 1, 1 << 30, &faults.count))
        return fail("--fault-count needs a positive count");
    if (parser.isSet(faultSkip) && !parseNumber(parser.value(faultSkip), 0, 1 << 30, &faults.skip))
        return fail("--fault-skip needs a count from 0");
    faults.listAnswers = parser.isSet(listAnswers);
    faults.silent = parser.isSet(silent);
    faults.noTiles = parser.isSet(noTiles);
    faults.logRequests = parser.isSet(logRequests);
    if (parser.isSet(flat)) {
        bool ok = false;
        const double metres = parser.value(flat).toDouble(&ok);
        if (!ok || metres < -12000.0 || metres > 10000.0)
            return fail("--flat needs a height from -12000 to 10000 metres");
        // terrainHeight reads this setting without a lock and ReliefSource caches the tiles it
        // builds, so the height must be fixed before a connection thread runs.
        sim::setFlatTerrain(metres);
    }
    sim::setForestContent(parser.isSet(forest));
    if (parser.isSet(hostile)) {
        sim::HostileContent content;
        if (!sim::parseHostileContent(parser.value(hostile), &content))
            return fail("--hostile needs a list of image-bomb, deep-xml, model-bomb and scripts");
        sim::setHostileContent(content);
    }
    sim::Content::setImagery(parser.isSet(imagery));
    // Holds its own copy of faults, so the options must be complete here. The servers keep a plain
    // pointer to it; being declared before them, it is destroyed after them.
    sim::FaultPlan plan(faults);

    // Has to come before the handlers are installed, because onSignal writes to signalPipe[1],
    // which is -1 until now.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return fail("cannot create the signal pipe");
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls that support it resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A write to a connection that the peer has closed then returns an error instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&app]() {
        char byte = 0;
        // Takes the byte out of the socket; left there, it would make the notifier fire again.
        // quit makes exec return 0, which becomes the exit code.
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        app.quit();
    });

    std::vector<std::unique_ptr<sim::Server>> servers;
    const std::pair<const QCommandLineOption*, sim::Role> ports[] = {{&topographic, sim::Role::Topographic},
                                                                     {&reliefPort, sim::Role::Relief},
                                                                     {&raster, sim::Role::Raster},
                                                                     {&visual, sim::Role::Visual}};
    // Port values are parsed in a pass of their own, so a bad last one fails before a "listening"
    // line is printed. With --relief 0 --raster off this holds topographic 12346, relief 0 and
    // visual 12349.
    std::vector<std::pair<sim::Role, int>> wanted;
    for (const auto& [option, role] : ports) {
        const QString value = parser.value(*option);
        int port = 0;
        if (value == "off")
            continue;
        if (!parseNumber(value, 0, 65535, &port))
            return fail(QStringLiteral("--%1 needs a port from 0 to 65535 or off").arg(option->names().first()));
        wanted.emplace_back(role, port);
    }
    for (const auto& [role, port] : wanted) {
        auto server = std::make_unique<sim::Server>(role, &plan);
        if (!server->listen(QHostAddress::LocalHost, static_cast<quint16>(port)))
            return fail(QStringLiteral("cannot listen on port %1 for the %2 server: %3")
                            .arg(port)
                            .arg(sim::roleName(role), server->errorString()));
        // Prints the port from the socket rather than the one asked for: with port 0 the system
        // picks it, and this line is how the caller learns it.
        sim::printLine(QStringLiteral("listening %1 %2").arg(sim::roleName(role)).arg(server->serverPort()));
        servers.push_back(std::move(server));
    }
    if (servers.empty())
        return fail("every server is off");
    // Comes after the last successful listen, so a test that waits for this line can connect to
    // any port listed above it.
    sim::printLine("ready");

    const int code = app.exec();
    bool finished = true;
    // stopAll stands left of && so that it runs for each server; the other way round, one busy
    // server would keep those after it from being stopped.
    for (auto& server : servers)
        finished = server->stopAll() && finished;
    sim::printLine("stopped");
    // _Exit skips destructors, so the plan and the servers stay in place for the thread that still
    // uses them.
    if (!finished)
        std::_Exit(code); // a connection thread is still busy; do not tear down under it
    return code;
}
