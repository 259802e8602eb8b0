#pragma once

struct PreparedTileData;

// Uploads a prepared tile's vector surface data on the resource thread, in its GL context: the vertex block into the
// surface vertex buffer, the checked command blocks of every surface data type (ascending type) into one command
// buffer with each type's byte offset and count, and each type's settings block into its own buffer
// (furtherBuffers[type]); the two values are copied. Counts and settings buffers of all eighteen types are zeroed
// first. Faulty commands and keys are dropped with one log line each (surfacemap::layoutSurfaceData). When the whole
// takes more than 10 ms its five steps are logged.
void uploadTileSurfaceData(PreparedTileData* prepared);
