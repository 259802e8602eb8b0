#pragma once

#include <QByteArray>
#include <QRect>
#include <QVector>

#include "app/GLObject.h"

#include <QtGui/qopengl.h>

// A texture atlas of small bitmaps (glyphs), packed with the skyline bottom-left method.
// The packing works on memory only; uploading the GL texture is left to the user of the atlas, which owns it.
struct STextureAtlas
{
    struct Node
    {
        int x;
        int y;
        int width;
        bool operator==(const Node& o) const { return x == o.x && y == o.y && width == o.width; }
    };

    QVector<Node> nodes; // the skyline, left to right
    int width = 0;
    int height = 0;
    int depth = 1;   // bytes per pixel: 1 alpha, 3 RGB, 4 RGBA
    int used = 0;    // pixels allocated
    GLTexture id;    // GL texture, 0 until uploaded
    QByteArray data; // width x height x depth bytes

    STextureAtlas(int width, int height, int depth = 1);

    // Empties the atlas: one skyline node over the whole width and all pixels zero.
    void clear();

    // Allocates room for a w x h bitmap with one pixel of padding right and below. Returns the region's top-left
    // corner with the size w x h, or (-1, -1, 0, 0) and logs "Texture atlas is full" when it does not fit.
    QRect allocate(int w, int h);

    // Copies a bitmap of w x h pixels (rows pitch bytes apart; depth bytes per pixel) into data at (x, y).
    void setRegion(int x, int y, int w, int h, const unsigned char* bitmap, int pitch);

private:
    int fit(int index, int w, int h) const;
};
