#include "app/CGpuTimer.h"

#include "app/DiagnosticsLog.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

CGpuTimer::CGpuTimer(QOpenGLFunctions_4_5_Compatibility* functions) : functions(functions)
{}

void CGpuTimer::beginFrame()
{
    // The two queries are made once and reused: a query deleted every frame may still be written by a driver's
    // worker threads after its result was read.
    if (!queries[0].isValid())
        queries[0] = GLQuery::create(GL_TIMESTAMP);
    if (!queries[1].isValid())
        queries[1] = GLQuery::create(GL_TIMESTAMP);
    functions->glQueryCounter(queries[0], GL_TIMESTAMP);
    frameBegun = true;
}

void CGpuTimer::endFrame()
{
    if (!frameBegun || queries[0] == 0 || queries[1] == 0)
        return; // no frame begun
    frameBegun = false;
    functions->glQueryCounter(queries[1], GL_TIMESTAMP);
    GLint available = 0;
    while (!available)
        functions->glGetQueryObjectiv(queries[1], GL_QUERY_RESULT_AVAILABLE, &available);
    GLuint64 start = 0;
    GLuint64 end = 0;
    functions->glGetQueryObjectui64v(queries[0], GL_QUERY_RESULT, &start);
    functions->glGetQueryObjectui64v(queries[1], GL_QUERY_RESULT, &end);
    startTime = start;
    endTime = end;
    totalMs += static_cast<double>(endTime - startTime) / 1000000.0;
    ++count;
    if (count == framesPerReport) {
        const double average = totalMs / framesPerReport;
        qCDebug(lcGpuTime) << "Average time spent on the GPU per " << framesPerReport << " frames:" << average << "ms\n";
        qCDebug(lcGpuTime) << "FPS:" << 1000.0 / average << "frames\n";
        count = 0;
        totalMs = 0.0;
    }
}
