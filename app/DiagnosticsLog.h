#pragma once

#include <QLoggingCategory>

// The console holds what an operator can act on: the start stages with their times, warnings and errors. What is
// of use to a developer only goes to debug-level categories that are off by default; QT_LOGGING_RULES switches them
// on, e.g. QT_LOGGING_RULES="viewer.diagnostics.debug=true;viewer.gl.debug=true".

// What the start made, one line per object (the samplers each program uses, the worker contexts, the extensions
// found and the like), and the frame passes left out while their programs are still being prepared.
Q_DECLARE_LOGGING_CATEGORY(lcStartupDiagnostics)
// The GL driver's own notes through the debug output (performance hints such as shader variants it compiles, and
// other notes); its errors and reports of undefined or deprecated behaviour stay warnings.
Q_DECLARE_LOGGING_CATEGORY(lcGLDriver)
// The average GPU time and frame rate, every 30 frames.
Q_DECLARE_LOGGING_CATEGORY(lcGpuTime)
