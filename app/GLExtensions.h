#pragma once

#include <QImage>

// Extension loaders. Each works on the current context and the current extension table (GLCurrent.h), resolves
// the extension's entry points into the table, logs success and returns true. When the extension is missing it
// shows a modal warning box and returns false (off the GUI thread it logs instead, and the GUI thread shows the box
// once per extension when it next runs its event loop); the exceptions are the extensions the substitute layer covers
// (bindless textures, sparse buffers, sparse textures): there the loader fills the table with the substitute,
// logs one line saying so (the first time in the process only) and returns true. A loader may run any number of
// times.
bool loadARBBindlessTexture();
bool loadEXTDirectStateAccess();
bool loadARBIndirectParameters();
bool checkARBShaderDrawParameters();
bool loadARBSparseBuffer();
bool loadARBSparseTexture();

// Draws one primitive covering the viewport; the bound vertex stage makes the positions from gl_VertexID
// (0..3 of a triangle strip). With GL_NV_fill_rectangle a 3-vertex strip in rectangle fill mode, otherwise a
// 4-vertex strip. The polygon mode is GL_FILL afterwards.
void drawFullScreenQuad();

// Qt's conversion of an image to OpenGL byte order (RGBA, rows bottom-up), for texture uploads.
QImage convertToGLFormat(const QImage& image);

// Whether textures may be given an anisotropic filter on the current context: the extension is offered and the
// renderer's anisotropic sampling finishes (not on Mesa's software rasteriser, where a terrain seen at a grazing
// angle never finishes drawing).
bool anisotropicFilteringUsable();
// True when the current context renders on Mesa's software rasteriser: a compute dispatch there has run to its end
// when the call returns, and fences of every context queue behind the one rasteriser that all contexts share.
bool softwareRasterizer();

// Total GPU memory in KiB: the NVX memory query where the context offers it, otherwise
// kDefaultGpuMemoryKb (a figure below 3 GiB, so size tiers that depend on it choose their low settings).
constexpr int kDefaultGpuMemoryKb = 2 * 1024 * 1024;
int queryTotalGpuMemoryKb();
