#pragma once

#include "app/GLObject.h"
#include "view2d/IDrawTechnics.h"
#include "view2d/SDrawStyle.h"

#include <QtGui/qopengl.h>

class QOpenGLFunctions_4_5_Compatibility;

// Common part of the draw techniques: the program built from the resources ":/N.vsh", ":/N.gsh" and ":/N.fsh"
// of the technique number N, the common uniforms ("ratio", "viewport", "scissor", "rotation", "opacity"), the
// position attribute and the area, line and point modes. Areas are filled by stencil inversion: each run inverts
// the stencil bits it covers and end covers the tile square where the count is odd.
class CDrawTechnics : public IDrawTechnics
{
public:
    explicit CDrawTechnics(int programNumber);
    ~CDrawTechnics() override;
    CDrawTechnics(const CDrawTechnics&) = delete;
    CDrawTechnics& operator=(const CDrawTechnics&) = delete;

    void setTileSize(float pixels) override { m_tileSize = pixels; }
    void release() override;
    void setStyle(const SDrawStyle& style) override { m_style = style; }
    void begin(int byteOffset) override;
    void setLineWidth(float) override {}
    void setPatternOffset(const QPointF&) override {}
    void setViewport(const QPointF& translation, const QPointF& scale) override;
    void setScissor(const QRectF& rect) override { m_scissor = rect; }
    void setRotation(float degrees) override;
    void setOpacity(float opacity) override { m_opacity = opacity; }
    void end() override;
    void multiDraw(const SDrawGroup& group) override;
    void draw(const SDrawGroup& group, int level) override;
    GLuint program() override { return m_program; }

    bool isLinked() const { return m_linked; }
    int programNumber() const { return m_number; }
    const SDrawStyle& style() const { return m_style; }
    float tileSize() const { return m_tileSize; }
    GLenum drawMode() const { return m_drawMode; }

protected:
    static constexpr int kNoGeometryStage = -1;
    // The primitive the geometry stage takes (GL_LINES or GL_POINTS), kNoGeometryStage without one. Runs of
    // another kind are not drawn: the program cannot take them.
    virtual int geometryInput() const { return kNoGeometryStage; }
    // Enables an extra vertex attribute at a byte offset from the group's first vertex, with the style's stride;
    // end disables it again.
    void enableAttribute(GLuint index, GLenum type, bool normalised, int offsetFromVertex);
    int uniform(const char* name) const;
    // "ratio" for a metric line width of x pixels: x over the tile size plus the style's ratio.
    void setWidthRatio(float pixels);
    // A band x pixels wide with one pixel more for its faded edge: halfWidth (x + 1) / tile size in tile units,
    // hSize x / 2 in pixels.
    void setBandWidth(int halfWidthLocation, int hSizeLocation, float pixels);
    static QOpenGLFunctions_4_5_Compatibility* gl();

    int m_byteOffset = 0;

private:
    void drawCoverQuad();

    int m_number;
    float m_opacity = 1.0f;
    float m_rotationCos = 1.0f;
    float m_rotationSin = 0.0f;
    QRectF m_scissor;
    QPointF m_translation;
    QPointF m_scale;
    float m_tileSize = 256.0f;
    SDrawStyle m_style;
    GLProgram m_program;
    int m_ratioLocation = -1;
    int m_viewportLocation = -1;
    int m_scissorLocation = -1;
    int m_rotationLocation = -1;
    int m_opacityLocation = -1;
    GLenum m_drawMode = GL_TRIANGLE_FAN;
    bool m_linked = false;
    GLBuffer m_coverBuffer;        // the tile square, for the area cover pass
    quint32 m_extraAttributes = 0; // bit i: attribute i enabled since begin
};
