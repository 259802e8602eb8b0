#pragma once

#include <QOpenGLFunctions_4_5_Compatibility>

// Patches drawn from records of a storage block, a few records per draw.
//
// The caller has bound the records at storage binding `binding` and set up the program that reads record
// (gl_PrimitiveID / patchesPerRecord + its own offset) of that block. One draw of every patch would be
// glDrawArrays(GL_PATCHES, 0, patchesPerRecord x records); this draws the same patches in the same order, recordsPerDraw
// records at a time, each draw with the block's binding moved on by the records drawn before it, so every patch reads
// the record it would have read, and puts the binding back afterwards.
//
// Why: llvmpipe's vertex stage (Mesa's draw module) runs a draw's tessellated output through its primitive pipeline
// when anything needs clipping, and each time its small output buffer fills (a few dozen vertices of a patch's
// size) it resets the ids of every vertex of the run: the cost grows with the square of a draw's vertices, and with
// thousands of triangles per record one draw of all of them spends most of its time there, on the issuing thread.
// Where the binding cannot move by whole records (offset alignment) it falls back to the one draw.
void drawRecordPatches(QOpenGLFunctions_4_5_Compatibility* gl, GLuint binding, int records, GLsizeiptr recordBytes,
                       int patchesPerRecord, int recordsPerDraw);
