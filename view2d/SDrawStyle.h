#pragma once

#include <QByteArray>
#include <QColor>
#include <QtGui/qopengl.h>

class QDataStream;

// Draw style of one group of a vector tile, as the map server describes it. The words keep the server's bit
// layout; the accessors below name the fields.
//
// styleWord:   bits 0..4 technique number; bits 5..6 kind (0 area, 0x20 line, 0x40/0x60 point); bit 7 pattern
//              instead of colour; bit 8 a 16-bit width follows; bits 10..18 pattern width Wt; bits 19..27 pattern
//              height Ht (flat techniques: ten times the line width or point size); bits 28..29 v (vertex stride
//              2 (v + 1) bytes); bit 30 ratio follows.
// patternWord: bits 0..15 pattern id (0 none); bits 16..22 px and 23..29 py (percentages); bit 30 data follows.
// derivedWord: bits 4..6 v + 1; bits 7..22 the 16-bit width.
struct SDrawStyle
{
    enum Kind
    {
        KindArea = 0x00,
        KindLine = 0x20,
        KindPoint = 0x40,
        KindPointAlt = 0x60
    };

    float ratio = 1.0f;
    QColor color;
    QByteArray patternData;
    qint32 patternWord = 0;
    qint32 styleWord = 0;
    qint32 derivedWord = 0;
    GLuint texture = 0;
    GLenum textureTarget = 0;

    int techniqueNumber() const { return styleWord & 31; }
    int kind() const { return styleWord & 0x60; }
    bool isArea() const { return kind() == KindArea; }
    bool isLine() const { return kind() == KindLine; }
    bool isPoint() const { return (kind() & KindPoint) != 0; }
    bool hasPattern() const { return (styleWord & 0x80) != 0; }
    bool hasWidth16() const { return (styleWord & 0x100) != 0; }
    int patternWidth() const { return (styleWord >> 10) & 0x1FF; }
    int patternHeight() const { return (styleWord >> 19) & 0x1FF; }
    int strideValue() const { return (styleWord >> 28) & 3; }
    // Bytes from one vertex to the next: 2 (v + 1).
    int stride() const { return ((derivedWord >> 4) & 7) * 2; }
    int width16() const { return (derivedWord >> 7) & 0xFFFF; }
    quint16 patternId() const { return quint16(patternWord & 0xFFFF); }
    int patternPx() const { return (patternWord >> 16) & 0x7F; }
    int patternPy() const { return (patternWord >> 23) & 0x7F; }
    // Bytes of RGBA pattern data the pattern's size needs: Ht texels for a 1D pattern (width 1), Wt x Ht otherwise.
    qint64 patternBytesNeeded() const;
};

// Reads one style from a big-endian single-precision stream: the style word, the ratio (bit 30), the pattern
// word with its data (bit 7 and pattern bit 30) or the ARGB colour, and the 16-bit width (bit 8); fills the
// derived word. A stream that ends early reads zeros from there on; pattern data longer than what is left is cut
// to what is left. Returns false when the stream ran past its end.
bool readDrawStyle(QDataStream& stream, SDrawStyle& style);
