/*
 * Computes the grid as plain arrays, uploads them once as static data and records the layout in a
 * vertex array. Indices are grouped by quadrant, so a quarter of the mesh is one contiguous index
 * range. build starts by calling release, so it can be repeated to replace an existing mesh.
 */
#include "view2d/STileGridMesh.h"

#include "app/GLCurrent.h"

#include <QOpenGLFunctions_4_5_Compatibility>

QVector<float> STileGridMesh::vertexData(int n)
{
    const int side = n + 1;
    QVector<float> uv;
    uv.reserve(side * side * 2);
    for (int i = 0; i < side * side; ++i) {
        // Columns run fastest: with n = 20, vertex 22 is column 1, row 1 and gets (0.05, 0.05). n
        // must be at least 1.
        uv.append(float(i % side) / float(n));
        uv.append(float(i / side) / float(n));
    }
    return uv;
}

QVector<quint16> STileGridMesh::indexData(int n, quint16* blockStarts)
{
    const int side = n + 1;
    // n must be even for equal blocks, which blockIndexCount relies on; 20 gives half = 10.
    const int half = side / 2;
    QVector<quint16> indices;
    indices.reserve(n * n * 6);
    // Vertex numbers fit 16 bits up to n = 255.
    const auto v = [side](int r, int c) { return quint16(r * side + c); };
    // Blocks: rows low/high x columns low/high, in quarter-bit order.
    const int rowFirst[4] = {0, 0, half, half};
    const int colFirst[4] = {0, half, 0, half};
    const int rowEnd[4] = {half, half, n, n};
    const int colEnd[4] = {half, n, half, n};
    for (int b = 0; b < 4; ++b) {
        // For n = 20 the starts are 0, 600, 1200 and 1800.
        if (blockStarts)
            blockStarts[b] = quint16(indices.size());
        for (int r = rowFirst[b]; r < rowEnd[b]; ++r) {
            for (int c = colFirst[b]; c < colEnd[b]; ++c) {
                // Both triangles share the diagonal from (r, c) to (r + 1, c + 1) and wind the
                // same way.
                indices << v(r, c) << v(r + 1, c + 1) << v(r + 1, c);
                indices << v(r, c) << v(r, c + 1) << v(r + 1, c + 1);
            }
        }
    }
    return indices;
}

void STileGridMesh::build()
{
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    if (!gl)
        return;
    release();

    cells = quint8(kCells);
    const QVector<float> uv = vertexData(kCells);
    const QVector<quint16> indices = indexData(kCells, blockStart);
    indexCount = indices.size();

    vertexBuffer = GLBuffer::create();
    indexBuffer = GLBuffer::create();
    gl->glNamedBufferData(vertexBuffer, GLsizeiptr(uv.size() * sizeof(float)), uv.constData(), GL_STATIC_DRAW);
    gl->glNamedBufferData(indexBuffer, GLsizeiptr(indices.size() * sizeof(quint16)), indices.constData(),
                          GL_STATIC_DRAW);

    vertexArray = GLVertexArray::create();
    const GLuint vao = vertexArray;
    gl->glEnableVertexArrayAttrib(vao, 0);
    gl->glVertexArrayAttribFormat(vao, 0, 2, GL_FLOAT, GL_FALSE, 0);
    gl->glVertexArrayAttribBinding(vao, 0, 0);
    gl->glVertexArrayVertexBuffer(vao, 0, vertexBuffer, 0, 2 * sizeof(float));
    gl->glVertexArrayElementBuffer(vao, indexBuffer);
}

void STileGridMesh::release()
{
    // Sizes and block starts keep their values, so isBuilt is what tells whether a mesh exists.
    vertexArray.reset();
    vertexBuffer.reset();
    indexBuffer.reset();
}
