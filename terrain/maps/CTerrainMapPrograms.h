#pragma once

#include "terrain/maps/STerrainMapIndices.h"

#include "app/CPreparedProgramSlots.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <array>

class CShaderProgramBuilder;

// The programs of the surface-map passes (STerrainMapIndices::EProgram): their sources, which of them wait for their
// first use, and one slot each from open() to release(). A program asked for is built in place or asked of the
// program preparation (app/CProgramPreparation.h), with its constants set after the link and, where asked, a warm-up
// on the preparation's worker (TerrainMapWarmUps.h). Beside them the uniform setters of the passes, which write only
// where the program has an active uniform (looked up once per program that came). GUI thread, in the view's context.
class CTerrainMapPrograms : public STerrainMapIndices
{
public:
    // One program's sources: per stage the shader objects in attach order, each a file with the headers put before
    // it (a name alone is a separate object).
    struct SShaderObject
    {
        QString file;
        QStringList headers;
    };
    struct SProgramSources
    {
        QList<SShaderObject> vertex;
        QList<SShaderObject> geometry;
        QList<SShaderObject> fragment;
        QList<SShaderObject> compute;
        QList<QPair<QByteArray, QByteArray>> defines;
    };
    static SProgramSources defaultSources(int program);
    // Without a program preparation: built with its first use (linking the material library takes seconds on a
    // software rasteriser).
    static bool isBuiltOnFirstUse(int program);
    // With a program preparation: asked of it when a tile first needs it (the others go at set-up; the splatting
    // too, which every tile uses).
    static bool isAskedOnFirstUse(int program);

    // Opens the slots. sources replace the defaults of the programs they name. With warmUps, and a program
    // preparation that warms up, the programs it builds are warmed up with the targets of the memory tier's switches
    // (normalMaps, surfaceData).
    void open(const QHash<int, SProgramSources>& sources, bool warmUps, bool normalMaps, bool surfaceData);
    // Drops the programs; those still on their way are dropped as they come.
    void release();
    // Asks for the program (its slot's first ask builds or queues it) and says where it is.
    CPreparedProgramSlots::EState ask(int program);
    // The program as it is now, without asking (0 while unasked, on its way or failed).
    GLuint program(int program) const { return m_programs.program(program); }
    bool hasPreparation() const { return m_programs.hasPreparation(); }
    bool isReady(int program) const { return m_programs.isReady(program); }
    bool isComing(int program) const { return m_programs.isComing(program); }
    CPreparedProgramSlots::EState state(int program) const { return m_programs.state(program); }
    bool anyComing() const { return m_programs.anyComing(); }
    // Whether the programs the preparation builds are warmed up (set by open()).
    bool warmUpsAsked() const { return m_warmUpsAsked; }

    // Uniforms of the program as it is now, set where it has an active uniform at the location.
    void setUniform1i(int program, int location, int value);
    void setUniform1f(int program, int location, float value);
    void setUniform2f(int program, int location, float x, float y);
    void setUniform4f(int program, int location, float x, float y, float z, float w);
    // By name, where the program has the uniform.
    void setUniform1i(int program, const char* name, int value);
    // Selects a subroutine of the stage when the stage has one subroutine uniform and the index exists.
    void selectSubroutine(int program, GLenum stage, GLuint index);

private:
    CPreparedProgramSlots::SRequest programRequest(int program) const;
    CShaderProgramBuilder programBuilder(int program) const;
    // Constants set once after a link, on the context that linked it.
    static void setUpProgram(int program, GLuint name);
    // The locations of the program's active uniforms (looked up once per program that came).
    const QSet<int>& programLocations(int program);

    CPreparedProgramSlots m_programs{ProgramCount};
    std::array<QSet<int>, ProgramCount> m_programLocations;
    std::array<GLuint, ProgramCount> m_locationsOf{}; // the program m_programLocations were looked up for
    QHash<int, SProgramSources> m_sources;
    bool m_warmUpsAsked = false;
    bool m_normalMapSwitch = true;
    bool m_surfaceDataSwitch = true;
};
