#include "view2d/SCachedTexTile.h"

#include "app/GLCurrent.h"
#include "app/IViewer.h"

#include <QOpenGLFunctions_4_5_Compatibility>

qint64 SDrawGroup::vertexCount() const
{
    qint64 total = 0;
    for (qint32 c : counts)
        total += c;
    return total;
}

SCachedTexTile::~SCachedTexTile()
{
    if (vertexBuffer == 0)
        return;
    if (view)
        view->makeCurrent();
    if (QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions())
        gl->glDeleteBuffers(1, &vertexBuffer);
}
