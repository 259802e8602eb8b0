#pragma once

#include <QPointF>
#include <QRectF>
#include <QtGui/qopengl.h>

struct SDrawGroup;
struct SDrawStyle;

// One way of drawing runs of vector-tile vertices with its own program. The drawer hands it a group's style and
// the tile's placement, then calls draw with the group. Setters only store values; nothing reaches GL before
// begin. The order of the operations is part of the interface.
class IDrawTechnics
{
public:
    virtual ~IDrawTechnics() = default;
    // Pixels per tile.
    virtual void setTileSize(float pixels) = 0;
    // Deletes the technique (program included).
    virtual void release() = 0;
    virtual void setStyle(const SDrawStyle& style) = 0;
    // Binds the program, sets the uniforms and the vertex attributes at a byte offset of the bound array buffer.
    virtual void begin(int byteOffset) = 0;
    virtual void setLineWidth(float pixels) = 0;
    virtual void setPatternOffset(const QPointF& pixels) = 0;
    virtual void setViewport(const QPointF& translation, const QPointF& scale) = 0;
    // Scissor rectangle in tile units (-1..1 west to east and south to north).
    virtual void setScissor(const QRectF& rect) = 0;
    virtual void setRotation(float degrees) = 0;
    virtual void setOpacity(float opacity) = 0;
    virtual void end() = 0;
    virtual void multiDraw(const SDrawGroup& group) = 0;
    // begin, metric line width when the style has one, multiDraw, end.
    virtual void draw(const SDrawGroup& group, int level) = 0;
    // The technique's program (0 when it did not build).
    virtual GLuint program() = 0;
};

// A new technique for a number 1..9; any other number gives the flat technique. Needs a current context.
IDrawTechnics* createDrawTechnics(int number);

// Bytes one vertex of the technique's runs reaches from its start (position and the technique's extra
// attributes): the last vertex of a group must have this many bytes in the vertex buffer.
int drawTechnicsVertexBytes(int number);
