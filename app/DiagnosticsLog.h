#pragma once

#include <QLoggingCategory>

// What the start made, one line per object (the samplers each program uses and the like): of use to a developer,
// nothing an operator can act on. Off by default; QT_LOGGING_RULES="viewer.diagnostics.debug=true" shows it.
Q_DECLARE_LOGGING_CATEGORY(lcStartupDiagnostics)
