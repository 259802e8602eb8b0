#pragma once

#include "app/CShaderProgramBuilder.h"
#include "app/GLObject.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QOpenGLContext;

// Builds GL programs on worker contexts while the view goes on drawing.
//
// The preparation runs 1 to 4 worker threads, each with its own context sharing the view's (program objects are
// shared). A program is queued with submit(); a free worker compiles and links it, runs its set-up (uniform values
// through glProgramUniform*) on the context that linked it, and then its warm-up: one draw or dispatch with the
// state it is used with, so that the renderer's compiled variant of it is in the shader cache before the view first
// uses it. Finished programs wait until the GUI thread calls collect(), which hands each to its owner (deliver). A
// program's owner therefore sees it empty until it is complete, and the frame leaves out the passes whose programs
// are still empty.
//
// Set-up and warm-up run on a worker thread: they take values, never objects that may go before the preparation.
// deliver runs on the GUI thread from collect() only, and never after stop().
//
// Stopping (stop(), the destructor) asks every worker at once and waits for them against one deadline; a worker
// ends after the GL call it is in. A worker that misses the deadline is logged and left to end by itself; it keeps
// what it uses alive, and the application waits for it once more when it ends (so that no worker is in a GL call
// while the process tears down its GL connection).
//
// Workers give their contexts back when the preparation has been idle for a while (setIdleRelease): the renderer
// keeps the variants it compiled for a context's programs until the context goes, and the view never draws with
// those (they have filled the shader cache by then). collect() finds the preparation idle and waits while the
// workers destroy their contexts; a worker makes its context again with the next program it takes.
//
// The GUI thread installs a preparation with Scope around the code that builds a view's programs; prepareProgram()
// goes through it, and builds at once on the current context where none is installed (tests of one renderer, the 2D
// view).
class CProgramPreparation
{
public:
    // On the worker, right after a successful link (the linking context is current).
    using Setup = std::function<void(GLuint program)>;
    // On the worker after the set-up: draws or dispatches the program once.
    using Warm = std::function<void(GLuint program)>;
    // On the GUI thread from collect(): the linked program, or an empty one when the build failed (logged).
    using Deliver = std::function<void(GLProgram program)>;
    // Test hook: while it answers true for a program's name the program is kept back from collect().
    using HoldBack = std::function<bool(const QString& name)>;

    static constexpr int kStopMs = 1000;
    static constexpr int kMaxWorkers = 4;
    // Idle time after which collect() has the workers release their contexts; the longest it waits for them.
    static constexpr int kIdleReleaseMs = 5000;
    static constexpr int kReleaseWaitMs = 2000;

    // On the GUI thread with the context to share (the view's, current or not). workers 0: from the processor count.
    explicit CProgramPreparation(QOpenGLContext* share, int workers = 0);
    ~CProgramPreparation();
    CProgramPreparation(const CProgramPreparation&) = delete;
    CProgramPreparation& operator=(const CProgramPreparation&) = delete;

    // Programs are built in the order they were queued; one queued with Order::First goes before every program
    // queued with Order::Last that no worker took yet (after those queued First before it): a program something
    // waits for now (a tile's pass) need not wait for the set-up's programs of passes that may never be used.
    enum class Order
    {
        Last,
        First
    };
    void submit(CShaderProgramBuilder builder, Deliver deliver, Setup setup = {}, Warm warm = {},
                Order order = Order::Last);

    // GUI thread: hands the finished programs to their owners; returns how many it handed. When nothing was queued,
    // built or waiting for its owner for the idle-release time, the workers release their contexts first.
    int collect();
    // Idle time after which the workers release their contexts; 0: they keep them.
    void setIdleRelease(int ms);
    // Workers that hold a context now, and how many contexts were released so far.
    int contextsHeld() const;
    int contextReleases() const;
    // Programs queued so far, and handed to their owners.
    int total() const;
    int delivered() const;
    // Every queued program handed over (true also before anything was queued).
    bool finished() const { return delivered() >= total(); }
    int workerCount() const;

    // Asks the workers to stop and waits for them up to ms in total; false when one was left running.
    bool stop(int ms = kStopMs);
    bool stopped() const;

    void setHoldBack(HoldBack hold);

    // Warm-ups draw into targets of this size (empty: no warm-up is asked for). The renderer compiles a variant of a
    // program for each power-of-two-ness of the textures it reads, so the size matches the view's render size in
    // that; warmUpSizeFor gives it. Set on the GUI thread before the programs are submitted.
    void setWarmUpSize(const QSize& size) { m_warmUpSize = size; }
    QSize warmUpSize() const { return m_warmUpSize; }
    static QSize warmUpSizeFor(const QSize& renderSize);
    // Measuring: off, the warm-ups are skipped (the programs come without them).
    void setWarmUps(bool on);

    struct SShared;

    // What a renderer keeps of the preparation installed when it was set up, to ask for programs later (with their
    // first use, in a frame, where no preparation is installed). It keeps no preparation alive: once the preparation
    // stopped or went, submit() refuses and the caller builds in place.
    class Link
    {
    public:
        Link() = default;
        // A preparation that takes programs.
        bool isActive() const;
        // As CProgramPreparation::submit; false (nothing queued, nothing will be delivered) when not active.
        bool submit(CShaderProgramBuilder builder, Deliver deliver, Setup setup = {}, Warm warm = {},
                    Order order = Order::Last) const;

    private:
        friend class CProgramPreparation;
        std::weak_ptr<SShared> m_shared;
    };
    // The link to the preparation installed on the calling thread (inactive without one).
    static Link currentLink();

    // The preparation installed on the calling thread, or null.
    static CProgramPreparation* current();
    class Scope
    {
    public:
        explicit Scope(CProgramPreparation* preparation);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CProgramPreparation* m_previous;
    };

private:
    void startWorkers(QOpenGLContext* share, int workers);
    void releaseIdleContexts();

    std::shared_ptr<SShared> m_shared;
    QSize m_warmUpSize;
};

// Builds a program through the preparation installed on this thread; without one it builds on the current context
// at once and runs setup and deliver before it returns.
void prepareProgram(CShaderProgramBuilder builder, CProgramPreparation::Deliver deliver,
                    CProgramPreparation::Setup setup = {}, CProgramPreparation::Warm warm = {});
// The warm-up size of the preparation installed on this thread; empty without one (a program built at once is not
// warmed up).
QSize preparedWarmUpSize();
