#pragma once

// Waits for a program preparation in GL tests: hands its finished programs to their owners until every program
// queued so far has come, then makes the tests' context current again (the event loop it ran may have made
// another one current). The bound is a hang bound, not a speed goal.

#include "GLTestFixture.h"
#include "WaitUntil.h"

#include "app/CProgramPreparation.h"

inline bool collectPreparedPrograms(CProgramPreparation& preparation, GLTestContext* context, int ms = 600000)
{
    const bool all = waitUntil(
        [&] {
            preparation.collect();
            return preparation.finished();
        },
        ms);
    context->makeCurrent();
    return all;
}

#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

// The order in which a preparation with one worker builds what is queued meanwhile: its worker is kept in the set-up
// of a program queued first (named "busy") until go(), and every finished program is held back from collect() with
// its name noted (the one worker finishes them one after another, and collect() meets them in that order).
class CPreparationOrder
{
public:
    explicit CPreparationOrder(CProgramPreparation& preparation) : m_preparation(preparation)
    {
        auto state = m_state;
        preparation.setHoldBack([state](const QString& name) {
            if (!state->built.contains(name))
                state->built.append(name);
            return state->holding;
        });
        CShaderProgramBuilder busy(QStringLiteral("busy"));
        busy.addStageSource(CShaderProgramBuilder::Vertex, "void main() { gl_Position = vec4(0.0); }\n")
            .addStageSource(CShaderProgramBuilder::Fragment, "out vec4 c; void main() { c = vec4(1.0); }\n");
        preparation.submit(busy, {}, [state](GLuint) {
            state->started = true;
            QElapsedTimer clock;
            clock.start();
            while (!state->gate && clock.elapsed() < 120000)
                QThread::msleep(2);
        });
    }
    ~CPreparationOrder() { m_state->gate = true; }
    CPreparationOrder(const CPreparationOrder&) = delete;
    CPreparationOrder& operator=(const CPreparationOrder&) = delete;

    // Waits until the worker is in the busy program: what is queued from here on waits in the queue.
    bool busy() const
    {
        return waitUntil([this] { return m_state->started.load(); }, 60000);
    }
    // Lets the worker go, waits until count programs besides the busy one were built, lets them all go to their
    // owners and returns the names in the order built (the busy one left out).
    QStringList go(int count, GLTestContext* context)
    {
        m_state->gate = true;
        waitUntil(
            [this, count] {
                m_preparation.collect();
                return m_state->built.size() >= count + 1;
            },
            600000);
        m_state->holding = false;
        collectPreparedPrograms(m_preparation, context);
        QStringList built = m_state->built;
        built.removeAll(QStringLiteral("busy"));
        return built;
    }

private:
    struct SState
    {
        std::atomic<bool> gate{false};
        std::atomic<bool> started{false};
        bool holding = true; // GUI thread (collect) only
        QStringList built;   // GUI thread (collect) only
    };
    CProgramPreparation& m_preparation;
    std::shared_ptr<SState> m_state = std::make_shared<SState>();
};
