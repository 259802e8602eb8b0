/*
 * Defines three logging categories whose default threshold is warning level.
 */
#include "app/DiagnosticsLog.h"

Q_LOGGING_CATEGORY(lcStartupDiagnostics, "viewer.diagnostics", QtWarningMsg)
Q_LOGGING_CATEGORY(lcGLDriver, "viewer.gl", QtWarningMsg)
Q_LOGGING_CATEGORY(lcGpuTime, "viewer.gputime", QtWarningMsg)
