#pragma once

// The current GL function object and extension table through which every GL call of the program goes.
// Whoever makes a context current publishes that context's pair first (IViewer::makeCurrent does both).
// The pair is kept per thread: the GUI thread and each worker thread publish and read their own, so a worker
// making its context current never swaps the tables under the GUI thread.

class QOpenGLFunctions_4_5_Compatibility;
struct SGLExtensionTable;

QOpenGLFunctions_4_5_Compatibility* currentGLFunctions();
void setCurrentGLFunctions(QOpenGLFunctions_4_5_Compatibility* functions);
SGLExtensionTable* currentGLExtensions();
void setCurrentGLExtensions(SGLExtensionTable* extensions);
