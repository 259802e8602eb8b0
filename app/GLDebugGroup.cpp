/*
 * Labels groups of GL commands for debuggers and times them. Normally the timer stamps both ends
 * of a group with queries from a ring of slots, and a later begin() collects the results. In
 * finishing mode it drains GL at both ends and reads clocks instead, so the result is there as
 * soon as the group ends. begin() leaves a mark of the path it took, and end() follows that mark,
 * not the global flag, so switching the mode inside an open group does not mix the two.
 */
#include "app/GLDebugGroup.h"

#include "app/GLCurrent.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>

namespace
{
std::atomic<bool> g_finishing{false};
thread_local int g_statsDepth = 0; // open finishing groups of this thread: only the outermost counts primitives

// GL_ARB_pipeline_statistics_query
constexpr GLenum kStatsTargets[3] = {0x82F6 /* CLIPPING_INPUT_PRIMITIVES */, 0x82F7 /* CLIPPING_OUTPUT_PRIMITIVES */,
                                     0x82F4 /* FRAGMENT_SHADER_INVOCATIONS */};

bool pipelineStatistics()
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context && context->hasExtension(QByteArrayLiteral("GL_ARB_pipeline_statistics_query"));
}

// The steady clock never runs backwards, so an interval stays correct when the system time is
// changed.
qint64 wallNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

qint64 cpuNanoseconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Prefers the object published for this thread and otherwise asks the current context. Null
// without a context, so callers check the result.
QOpenGLFunctions_4_5_Compatibility* functions()
{
    if (QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions())
        return f;
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context ? context->versionFunctions<QOpenGLFunctions_4_5_Compatibility>() : nullptr;
}
} // namespace

// ---- GLGroupTimer ----

GLGroupTimer::GLGroupTimer(int ringSize) : m_slots(size_t(std::max(2, ringSize)))
{}

void GLGroupTimer::collect()
{
    QOpenGLFunctions_4_5_Compatibility* f = functions();
    if (!f)
        return;
    for (Slot& slot : m_slots) {
        if (!slot.pending)
            continue;
        // Only the end stamp is polled: the start stamp was issued before it in the same context,
        // so once the end is available, reading both does not wait.
        GLint available = 0;
        f->glGetQueryObjectiv(slot.end, GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available)
            continue;
        GLuint64 start = 0;
        GLuint64 end = 0;
        f->glGetQueryObjectui64v(slot.start, GL_QUERY_RESULT, &start);
        f->glGetQueryObjectui64v(slot.end, GL_QUERY_RESULT, &end);
        slot.pending = false;
        // The values are unsigned, so an end not after the start is taken as 0 rather than
        // wrapping round. Stamps of 5000000 and 7500000 ns give 2.5 ms.
        m_last = end > start ? double(end - start) / 1.0e6 : 0.0;
        m_total += m_last;
        ++m_count;
    }
}

void GLGroupTimer::setFinishing(bool on)
{
    g_finishing = on;
}

bool GLGroupTimer::finishing()
{
    return g_finishing;
}

void GLGroupTimer::begin()
{
    // With both marks cleared first, each early return below leaves the matching end() with
    // nothing to do.
    m_open = -1;
    m_finishedStart = -1;
    QOpenGLFunctions_4_5_Compatibility* f = functions();
    if (!f)
        return;
    if (g_finishing) {
        f->glFinish();
        // The depth rises before the extension is asked for, whatever the answer, which is why
        // end() lowers it unconditionally. A nested group finds it above 0 and starts no queries,
        // since GL allows one active query per target.
        if (g_statsDepth++ == 0 && pipelineStatistics()) {
            for (int i = 0; i < 3; ++i) {
                // Generated rather than created: glCreateQueries refuses these targets on some drivers.
                GLuint name = 0;
                f->glGenQueries(1, &name);
                m_statsQueries[i] = GLQuery::adopt(name);
                f->glBeginQuery(kStatsTargets[i], m_statsQueries[i]);
            }
        }
        // The clocks are read last, so the glFinish and the query set-up above stay out of the
        // measurement.
        m_finishedStart = wallNanoseconds();
        m_finishedCpuStart = cpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID);
        m_finishedThreadCpuStart = cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID);
        return;
    }
    collect();
    Slot& slot = m_slots[size_t(m_next)];
    if (slot.pending) {
        ++m_skipped; // its result has not arrived yet: this frame goes unmeasured rather than waiting
        return;
    }
    // The queries are made at the slot's first use, when a context is known to be there; the
    // constructor needs none.
    if (!slot.start.isValid()) {
        slot.start = GLQuery::create(GL_TIMESTAMP);
        slot.end = GLQuery::create(GL_TIMESTAMP);
    }
    f->glQueryCounter(slot.start, GL_TIMESTAMP);
    m_open = m_next;
}

void GLGroupTimer::end()
{
    if (m_finishedStart >= 0) {
        QOpenGLFunctions_4_5_Compatibility* f = functions();
        if (f)
            f->glFinish();
        // Taken before the statistics are read back, so that reading them does not lengthen the
        // measured time.
        m_last = double(wallNanoseconds() - m_finishedStart) / 1.0e6;
        --g_statsDepth;
        // A valid first query means that this timer's begin() started the statistics; nested
        // groups skip this part.
        if (f && m_statsQueries[0].isValid()) {
            GLuint64 counts[3] = {};
            for (int i = 0; i < 3; ++i) {
                f->glEndQuery(kStatsTargets[i]);
                f->glGetQueryObjectui64v(m_statsQueries[i], GL_QUERY_RESULT, &counts[i]);
            }
            for (GLQuery& query : m_statsQueries)
                query.reset();
            m_clipIn += double(counts[0]);
            m_clipOut += double(counts[1]);
            m_fragments += double(counts[2]);
            ++m_statsCount;
        }
        m_total += m_last;
        ++m_count;
        m_cpuTotal += double(cpuNanoseconds(CLOCK_PROCESS_CPUTIME_ID) - m_finishedCpuStart) / 1.0e6;
        m_threadCpuTotal += double(cpuNanoseconds(CLOCK_THREAD_CPUTIME_ID) - m_finishedThreadCpuStart) / 1.0e6;
        ++m_cpuCount;
        m_finishedStart = -1;
        return;
    }
    if (m_open < 0)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = functions();
    if (!f)
        return;
    Slot& slot = m_slots[size_t(m_open)];
    f->glQueryCounter(slot.end, GL_TIMESTAMP);
    slot.pending = true;
    // The ring moves on only after a complete pair: with four slots, slot 3 is followed by slot 0.
    // A skipped frame leaves m_next alone, so the next begin() tries the same slot again.
    m_next = (m_open + 1) % int(m_slots.size());
    m_open = -1;
}

// ---- GLDebugGroup ----

bool GLDebugGroup::available()
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    return context && context->hasExtension(QByteArrayLiteral("GL_KHR_debug"));
}

GLDebugGroup::GLDebugGroup(const QByteArray& name, GLGroupTimer* timer) : m_timer(timer)
{
    if (available()) {
        if (QOpenGLFunctions_4_5_Compatibility* f = functions()) {
            f->glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, GLsizei(name.size()), name.constData());
            m_pushed = true;
        }
    }
    if (m_timer)
        m_timer->begin();
}

// Undoes the constructor in reverse, so the end stamp still falls inside the debug group. The
// context of the construction must be current, because the group stack and the queries belong to
// it.
GLDebugGroup::~GLDebugGroup()
{
    if (m_timer)
        m_timer->end();
    if (m_pushed) {
        if (QOpenGLFunctions_4_5_Compatibility* f = functions())
            f->glPopDebugGroup();
    }
}
