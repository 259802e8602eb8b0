#pragma once

// Tactical figures of the 3D view: symbol lines, areas and volumes as the controller sends them, each list replacing
// the last one of its kind. Lines are great-circle polylines, areas vertical curtains along their outline down to
// 1000 m below sea level with a curved cover from the controller's triangulation, volumes lit triangles. Edges are
// bent along the Earth by tessellation, one segment per 50 km (2 to 64).
//
// Positions are four doubles per vertex (geocentric, Earth radii) in storage blocks: positions at 24, area indices
// or volume normals at 25; the world-to-camera matrix goes to the programs as a dmat4 at uniform location 10. Every
// fragment behind the scene's depth (texture unit 9, reversed depth) is discarded.
//
// Input is checked where it would read outside the buffers: a volume whose point count is not a multiple of three
// and an area triangle with an index outside its figure's points are left out (one log line per list).

#include "app/GLObject.h"
#include "geo/Matrix4x4D.h"
#include "net/VisualTypes.h"

#include <QList>
#include <QtGlobal>

#include <vector>

class IContextProvider;

struct SFigureRange
{
    float color[4] = {0, 0, 0, 0}; // rgba 0..1 from the ARGB word
    int firstVertex = 0;
    int vertexCount = 0;
    int firstTriangle = 0; // areas only
    int triangleCount = 0; // areas only
};

class CTacticalFigures
{
public:
    // Whether smooth lines may be drawn from tessellated geometry: not on Mesa's software rasteriser, whose
    // line antialiasing stage draws stray lines from such vertices; lines are drawn aliased there.
    static bool smoothLinesUsable();

    enum Kind
    {
        Volumes,
        Areas,
        Lines,
        KindCount
    };

    CTacticalFigures();
    ~CTacticalFigures();
    CTacticalFigures(const CTacticalFigures&) = delete;
    CTacticalFigures& operator=(const CTacticalFigures&) = delete;

    // Builds the four programs and the five buffers (the context current) and uploads lists that came before.
    // False when a program failed (logged): figures are not drawn then.
    bool initialize(IContextProvider* provider);
    bool isInitialized() const { return m_initialized; }
    void releaseGL();

    void setSymbolVolumes(const QList<SSymbolFigure>& figures);
    void setSymbolAreas(const QList<SSymbolFigure>& figures);
    void setSymbolLines(const QList<SSymbolFigure>& figures);
    // Empties the kinds whose bits (0x200 lines, 0x400 areas, 0x800 volumes) are set, only for id 0.
    void clean(quint32 flags, quint64 id);

    // Draws with the frame's world-to-camera matrix; the camera block (uniform 0) and the scene depth (unit 9)
    // bound. Nothing before initialisation or without records.
    void renderSymbolAreas(const Matrix4x4D& worldToCamera);
    void renderSymbolLines(const Matrix4x4D& worldToCamera);
    void renderSymbolVolumes(const Matrix4x4D& worldToCamera);

    // ---- state for the scene's own volume draw and for tests
    const QList<SSymbolFigure>& list(Kind kind) const { return m_lists[kind]; }
    const std::vector<SFigureRange>& ranges(Kind kind) const { return m_ranges[kind]; }
    // Four doubles a vertex.
    const std::vector<double>& positions(Kind kind) const { return m_positions[kind]; }
    const std::vector<double>& volumeNormals() const { return m_normals; }
    const std::vector<quint32>& areaIndices() const { return m_indices; }
    GLuint volumeProgram() const { return m_programs[ProgramVolume]; }
    GLuint positionBuffer(Kind kind) const { return m_positionBuffers[kind]; }
    GLuint volumeNormalBuffer() const { return m_normalBuffer; }
    GLuint areaIndexBuffer() const { return m_indexBuffer; }

private:
    enum Program
    {
        ProgramVolume,
        ProgramAreaWalls,
        ProgramAreaCover,
        ProgramLines,
        ProgramCount
    };

    void upload(Kind kind);
    void setDrawState();
    void bindVertexArray();
    void setColor(GLuint program, const SFigureRange& r);
    void makeCurrent();

    IContextProvider* m_provider = nullptr;
    bool m_initialized = false;
    bool m_smoothLines = false;
    QList<SSymbolFigure> m_lists[KindCount];
    std::vector<SFigureRange> m_ranges[KindCount];
    std::vector<double> m_positions[KindCount];
    std::vector<double> m_normals;
    std::vector<quint32> m_indices;
    GLProgram m_programs[ProgramCount];
    GLBuffer m_positionBuffers[KindCount];
    GLBuffer m_normalBuffer;
    GLBuffer m_indexBuffer;
    GLVertexArray m_vertexArray; // used when the provider is not a view
};
