#pragma once

#include <QByteArray>
#include <QString>

// All bytes of a file or Qt resource (":/..."), read without text translation; empty when it cannot be opened.
QByteArray readFileBytes(const QString& fileName);

// prefix (the "#version" line and "#define" lines of compile-time constants) followed by the file's bytes.
QByteArray loadShaderSource(const QByteArray& prefix, const QString& fileName);

// Lines first to last of text (counted from 1, both included), each followed by one newline; last = 0xFFFFFFFF
// means up to the last line. Lines are split at '\n' only, so a '\r' before it stays with its line. A range outside
// the text yields the lines that exist (nothing when first is past the end; first 0 counts as 1).
QByteArray extractTextLines(const QByteArray& text, unsigned first, unsigned last);
