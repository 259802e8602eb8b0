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
