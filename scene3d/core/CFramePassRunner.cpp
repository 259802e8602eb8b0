/*
 * Runs a frame by walking the pass rules once, in their order, with the passes communicating
 * through one shared record of inputs. Pass functions have to be registered with add before run; a
 * planned pass without one is reported and left out. The mask of filled inputs grows from rule to
 * rule, and gaps in it collect in the report, which run resets at its start and completes with the
 * plan at its end. Bits kept in the runner hold back repeated log lines.
 */
#include "scene3d/core/CFramePassRunner.h"

#include "app/DiagnosticsLog.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>

namespace
{
static_assert(int(EFramePass::Count) <= 64, "one bit a pass");
static_assert(int(EFrameInput::Count) <= 64, "one bit an input");

QStringList inputNames(quint64 mask)
{
    QStringList names;
    for (int i = 0; i < int(EFrameInput::Count); ++i)
        if (mask & frameInputBit(EFrameInput(i)))
            names << QLatin1String(frameInputName(EFrameInput(i)));
    return names;
}

QStringList passNames(const std::vector<EFramePass>& passes)
{
    QStringList names;
    for (EFramePass p : passes)
        names << QLatin1String(framePassName(p));
    return names;
}
} // namespace

bool SFrameRunReport::complete() const
{
    if (!notReady.empty() || !unregistered.empty() || unfilledReads != 0 || unfilledWrites != 0)
        return false;
    // The vectors are compared element by element, so the same passes in another order do not
    // count as complete.
    return ran == plan.passes;
}

QByteArray SFrameRunReport::describe() const
{
    QString text = QStringLiteral("ran: ") + passNames(ran).join(QStringLiteral(", "));
    if (ran != plan.passes)
        text += QStringLiteral("; planned: ") + passNames(plan.passes).join(QStringLiteral(", "));
    if (!notReady.empty())
        text += QStringLiteral("; not ready: ") + passNames(notReady).join(QStringLiteral(", "));
    if (!unregistered.empty())
        text += QStringLiteral("; without a function: ") + passNames(unregistered).join(QStringLiteral(", "));
    if (unfilledReads)
        text += QStringLiteral("; read before filled: ") + inputNames(unfilledReads).join(QStringLiteral(", "));
    if (unfilledWrites)
        text += QStringLiteral("; not filled by their pass: ") + inputNames(unfilledWrites).join(QStringLiteral(", "));
    return text.toUtf8();
}

void CFramePassRunner::add(EFramePass pass, PassFunction run, Readiness ready)
{
    SPass& p = m_passes[size_t(pass)];
    p.run = std::move(run);
    p.ready = std::move(ready);
    p.name = QByteArray("frame: ") + framePassName(pass);
}

void CFramePassRunner::resetTimers()
{
    for (GLGroupTimer& t : m_timers)
        t = GLGroupTimer();
}

bool CFramePassRunner::isComplete() const
{
    return std::all_of(m_passes.begin(), m_passes.end(), [](const SPass& p) { return bool(p.run); });
}

bool CFramePassRunner::passUsable(EFramePass pass, bool usable)
{
    // One bit a pass remembers that the skip was logged, so a pass that stays unready for many
    // frames gives one line.
    const quint64 bit = quint64(1) << unsigned(pass);
    if (!usable && !(m_skippedLogged & bit)) {
        qCDebug(lcStartupDiagnostics).noquote() << QStringLiteral("3D frame: the %1 pass is skipped, its program is not ready")
                                    .arg(QLatin1String(framePassName(pass)));
        m_skippedLogged |= bit;
    }
    if (usable)
        m_skippedLogged &= ~bit; // said again should it fail later
    return usable;
}

void CFramePassRunner::run(SFramePassInputs& inputs, SFrameRunReport& report)
{
    report = SFrameRunReport();
    for (const SFramePassRule& rule : framePassRules()) {
        // Taken before the rule is decided, so a rule that then does not hold still reports its
        // missing reads.
        const quint64 missing = rule.reads & ~inputs.filled;
        report.unfilledReads |= missing;
        bool runs = rule.runs(inputs);
        SPass& pass = m_passes[size_t(rule.pass)];
        if (runs && !pass.run) {
            report.unregistered.push_back(rule.pass);
            // With runs cleared, the readiness of a pass without a function is not asked.
            runs = false;
        } else if (runs && pass.ready && !passUsable(rule.pass, pass.ready())) {
            report.notReady.push_back(rule.pass);
            runs = false;
        }
        if (runs) {
            // Inputs that were filled before the pass are not held against it. With fills 6,
            // before 2 and filled still 2 afterwards, 6 & ~2 & ~2 = 4: only the input of bit 2 is
            // reported.
            const quint64 before = inputs.filled;
            {
                GLDebugGroup group(pass.name, m_timed ? &m_timers[size_t(rule.pass)] : nullptr);
                pass.run();
            }
            report.ran.push_back(rule.pass);
            report.unfilledWrites |= rule.fills & ~inputs.filled & ~before;
        }
        // What the pass makes counts as set from here on: by the pass, or empty when it did not run.
        inputs.filled |= rule.fills;
    }
    // Planned from the inputs as the passes left them, since a pass may fill what a later rule
    // decides by.
    report.plan = planFramePasses(inputs);
    const quint64 gaps = report.unfilledReads | report.unfilledWrites;
    // Logs only when a gap is new to this runner; the same gap in later frames stays silent. Bit
    // 63 stands for passes without a function, which are logged once together.
    if ((gaps & ~m_gapsLogged) || (!report.unregistered.empty() && !(m_gapsLogged & (quint64(1) << 63)))) {
        qWarning().noquote() << "3D frame: inputs or passes missing:" << report.describe();
        m_gapsLogged |= gaps;
        if (!report.unregistered.empty())
            m_gapsLogged |= quint64(1) << 63;
    }
}
