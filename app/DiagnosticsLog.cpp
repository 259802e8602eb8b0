#include "app/DiagnosticsLog.h"

Q_LOGGING_CATEGORY(lcStartupDiagnostics, "viewer.diagnostics", QtWarningMsg)
