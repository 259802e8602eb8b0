#pragma once

#include "app/GLObject.h"

#include <QtGui/qopengl.h>

// Shared creation steps of the GPU buffer templates (CTripleBuffer, CResourceBuffer, CPersistentBuffer,
// CDynamicBuffer, CSparseBuffer). All use the current GL functions (GLCurrent.h).
namespace gpubuffer
{
constexpr GLbitfield kPersistentWriteFlags = GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT; // 0xC2
constexpr int kCapacityLogThreshold = 1 << 20; // sizes above 1 MiB are logged

// Creates an immutable buffer of byteSize with the persistent write flags and maps it whole. On success stores the
// name and the mapping and returns true. On failure (no current GL functions, storage or mapping refused) logs
// "<what> allocation failed" with the size, leaves no buffer, and points *mapped at a zeroed scratch block of
// byteSize (freed by releaseMapping), so that writes through it harm nothing.
bool createPersistentMapped(const char* what, int byteSize, GLBuffer* buffer, void** mapped);
// Creates an immutable buffer of byteSize with the given storage flags and optional data; returns an empty buffer on
// failure after logging "<what> allocation failed".
GLBuffer createImmutable(const char* what, qint64 byteSize, const void* data, GLbitfield flags);
// Frees a scratch block made by createPersistentMapped (once; later calls and real mappings are left alone).
void releaseMapping(void* mapped);
// The capacity lines.
void logTripleCapacity(int byteSize);
void logResourceCapacity(qint64 byteSize);
void logPersistentCapacity(qint64 byteSize);
} // namespace gpubuffer
