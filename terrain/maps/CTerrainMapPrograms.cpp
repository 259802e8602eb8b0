/*
 * Builds the shader programs of the surface maps and sets their uniforms. A program number leads
 * to lists of shader objects per stage, either from the sources given to open() or from
 * defaultSources(); programBuilder() turns the lists into a builder, and programRequest() adds the
 * set-up, the optional warm-up and the place in the queue before ask() hands it to m_programs.
 * open() has to run before ask(), since the requests read the sources and switches it stores. The
 * uniform setters go through m_programs as well and, when called with a location, first check it
 * against the program's cached set of active locations.
 */
#include "terrain/maps/CTerrainMapPrograms.h"
#include "terrain/maps/SurfaceData.h"
#include "terrain/maps/TerrainMapWarmUps.h"

#include "app/CProgramPreparation.h"
#include "app/CShaderProgramBuilder.h"
#include "app/GLCurrent.h"
#include "app/GLUniforms.h"

#include <QOpenGLFunctions_4_5_Compatibility>

using namespace surfacemap;

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// Takes the headers by value, so the prefix goes onto a copy. The names in the tables stay short:
// "gl/bindless.glsl" becomes ":/gl/bindless.glsl", a path in the Qt resources. A name that already
// had the prefix would get it twice.
CTerrainMapPrograms::SShaderObject obj(const char* file, QStringList headers = {})
{
    for (QString& h : headers)
        h.prepend(QStringLiteral(":/"));
    return CTerrainMapPrograms::SShaderObject{QStringLiteral(":/") + QLatin1String(file), headers};
}

// The material sampling library as the one object of a stage that defines it: the substitute's functions, the
// procedural texturing, the library with the mean albedo of multi-layer materials and the stochastic forms. Other
// objects of the stage take ":/materialHeader.glsl" for the declarations.
CTerrainMapPrograms::SShaderObject materialLibrary()
{
    return obj("getMaterialsStochastic.glsl", {"gl/bindless.glsl", "deferred_header.glsl", "materialHeader.glsl",
                                               "proceduralTexturing.glsl", "getMaterials2.glsl"});
}
} // namespace

// Each entry of a stage's list becomes a shader object of its own with its own headers, and the
// objects of a stage are linked together. Every program that links materialLibrary() also defines
// BINDLESS_FRAGMENT; the two forest map programs include gl/bindless.glsl without that define. A
// number with no case gives sources with no stage at all.
CTerrainMapPrograms::SProgramSources CTerrainMapPrograms::defaultSources(int program)
{
    const char* Hb = "buildingMapHeader.glsl";
    const char* Hw = "waterMaskHeader.glsl";
    const char* Hr = "roadHeader.glsl";
    const char* Hm = "roadMarkingHeader.glsl";
    const char* Hd = "deferred_header.glsl";
    const char* Hmat = "materialHeader.glsl";
    const char* Hwt = "waterTable.glsl";
    const char* Hf = "fieldHeader.glsl";
    const char* Hc = "forestCanopyHeader.glsl";
    // A stage can call only functions defined in its own objects, so this one is listed again in
    // every stage that uses it, as in both the geometry and the fragment stage of
    // LinearWaterMaskProgram.
    const auto SC = obj("surfaceCommon.glsl");
    SProgramSources s;
    switch (program) {
    case BuildingMapProgram:
        s.vertex = {obj("buildingMap.vsh", {"drawParameters.glsl", Hb})};
        s.geometry = {obj("buildingMap.gsh")};
        s.fragment = {materialLibrary(), obj("buildingMap.fsh", {Hd, Hmat, Hb})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case BuildingMapBlitProgram:
        s.vertex = {obj("bloomBlit.vsh")};
        s.fragment = {obj("buildingMapBlit.fsh")};
        break;
    case WaterDepthProgram:
        s.vertex = {obj("waterDepth.vsh")};
        s.fragment = {obj("waterDepth.fsh")};
        break;
    case LinearWaterMaskProgram:
        s.vertex = {obj("linearWaterMask.vsh")};
        s.geometry = {SC, obj("linearWaterMask.gsh", {Hw})};
        s.fragment = {SC, obj("linearWaterMask.fsh", {Hw})};
        break;
    case RiverCenterLineProgram:
        s.vertex = {obj("riverCenterLine.vsh")};
        s.geometry = {SC, obj("riverCenterLine.gsh", {Hw})};
        s.fragment = {SC, obj("riverCenterLine.fsh", {Hw})};
        break;
    case WaterMaskIndirectProgram:
        s.vertex = {obj("waterMaskIndirect.vsh"), SC};
        s.fragment = {obj("waterMaskIndirect.fsh")};
        break;
    case WaterMaskBorderIndirectProgram:
        s.vertex = {obj("waterMaskBorderIndirect.vsh")};
        s.geometry = {SC, obj("waterMaskBorderIndirect.gsh", {Hw})};
        s.fragment = {SC, obj("waterMaskBorderIndirect.fsh", {Hw})};
        break;
    case FieldMaskProgram:
        s.vertex = {obj("fieldMask.vsh"), SC};
        s.fragment = {obj("fieldMask.fsh")};
        break;
    case FieldMaskBorderProgram:
        s.vertex = {obj("fieldMaskBorder.vsh")};
        s.geometry = {SC, obj("fieldMaskBorder.gsh")};
        s.fragment = {SC, obj("fieldMaskBorder.fsh")};
        break;
    case RoadLinearProgram:
        s.vertex = {obj("roadLinear.vsh")};
        s.geometry = {SC, obj("roadLineFunc.glsl"), obj("roadLinear.gsh", {Hr})};
        s.fragment = {materialLibrary(), SC, obj("roadLinearProceduralMarking.glsl", {Hr}),
                      obj("roadFunc.glsl", {Hd, Hmat, Hr}), obj("roadLinear.fsh", {Hd, Hmat, Hr})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case RoadBorderProgram:
        s.vertex = {obj("roadLinear.vsh")};
        s.geometry = {SC, obj("roadLineFunc.glsl"), obj("roadBorder.gsh", {Hr})};
        s.fragment = {materialLibrary(), SC, obj("roadFunc.glsl", {Hd, Hmat, Hr}),
                      obj("roadBorder.fsh", {Hd, Hmat, Hr})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case RoadArealProgram:
        s.vertex = {SC, obj("roadAreal.vsh", {"drawParameters.glsl", Hr})};
        s.fragment = {materialLibrary(), obj("roadAreal.fsh", {Hd, Hmat, Hr})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case MarkingLinearProgram:
        s.vertex = {obj("roadLinear.vsh")};
        s.geometry = {SC, obj("roadLineFunc.glsl"), obj("markingLinear.gsh", {Hm})};
        s.fragment = {materialLibrary(), SC, obj("markingFunc.glsl", {Hd, Hmat}),
                      obj("markingLinear.fsh", {Hd, Hmat, Hm})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case MarkingBorderProgram:
        s.vertex = {obj("roadLinear.vsh")};
        s.geometry = {SC, obj("roadLineFunc.glsl"), obj("markingBorder.gsh", {Hm})};
        s.fragment = {materialLibrary(), SC, obj("markingFunc.glsl", {Hd, Hmat}),
                      obj("markingBorder.fsh", {Hd, Hmat, Hm})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case MarkingArealProgram:
        // The same vertex file as RoadArealProgram, but compiled with the marking header in place
        // of the road header. A change to roadAreal.vsh has to hold with both.
        s.vertex = {SC, obj("roadAreal.vsh", {"drawParameters.glsl", Hm})};
        s.fragment = {materialLibrary(), SC, obj("markingFunc.glsl", {Hd, Hmat}),
                      obj("markingAreal.fsh", {Hd, Hmat, Hm})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case ForestMaterialMapProgram:
        s.vertex = {SC, obj("forestMaterialMap.vsh")};
        s.fragment = {obj("forestMaterialMap.fsh")};
        break;
    case GrassFieldRegionMaterialMapProgram:
        s.vertex = {obj("grassFieldRegionMaterialMap.vsh")};
        s.fragment = {obj("grassFieldRegionMaterialMap.fsh")};
        break;
    case GrassFieldMaterialMapProgram:
        s.vertex = {SC, obj("grassFieldMaterialMap.vsh", {"drawParameters.glsl", Hf})};
        s.fragment = {materialLibrary(), obj("grassFieldMaterialMap.fsh", {Hd, Hmat, Hf})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case RoadMaterialMapProgram:
        s.vertex = {obj("roadMaterialMap.vsh")};
        s.fragment = {obj("roadMaterialMap.fsh")};
        break;
    case BuildingMaterialMapProgram:
        s.vertex = {SC, obj("buildingMaterialMap.vsh")};
        s.fragment = {obj("buildingMaterialMap.fsh")};
        break;
    case RegionMapProgram:
        s.vertex = {SC, obj("regionMap.vsh")};
        s.fragment = {obj("regionMap.fsh")};
        break;
    case ForestMapProgram:
        s.vertex = {SC, obj("forestMap.vsh", {"drawParameters.glsl"})};
        s.fragment = {obj("forestCanopy.glsl", {"gl/bindless.glsl", Hc}), obj("forestMap.fsh", {Hc})};
        break;
    case ForestRegionMapProgram:
        s.vertex = {obj("forestRegionMap.vsh")};
        s.fragment = {obj("forestCanopy.glsl", {"gl/bindless.glsl", Hc}), obj("forestRegionMap.fsh", {Hc})};
        break;
    case GrassFieldMapProgram:
        s.vertex = {SC, obj("grassFieldMap.vsh", {"drawParameters.glsl", Hf})};
        s.fragment = {materialLibrary(), obj("grassFieldMap.fsh", {Hd, Hmat, Hf})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    case SplattingProgram:
        s.vertex = {SC, obj("splatting.vsh")};
        // The colour differences and the helpers without material sampling live in labColour.glsl and
        // splattingFunc.glsl (the snow noise among them); the material library is one object of the stage.
        s.fragment = {obj("colorSpaces.glsl"),         obj("labColour.glsl"), obj("splattingFunc.glsl"),
                      obj("splatting.fsh", {Hd, Hwt}), materialLibrary(),     obj("splatting.glsl", {Hd, Hmat})};
        s.defines = {{"BINDLESS_FRAGMENT", QByteArray()}};
        break;
    // The splatting files without the library object. The headers still declare the library's
    // functions, so a call to one of them that stays in the code under SPLAT_CONSTANT_GROUND
    // compiles but fails at the link.
    case SplattingConstantProgram:
        s.vertex = {SC, obj("splatting.vsh")};
        s.fragment = {obj("colorSpaces.glsl"), obj("labColour.glsl"), obj("splattingFunc.glsl"),
                      obj("splatting.fsh", {Hd, Hwt}), obj("splatting.glsl", {Hd, Hmat})};
        s.defines = {{"SPLAT_CONSTANT_GROUND", QByteArray()}};
        break;
    case HeightProgram:
        s.compute = {obj("height.csh", {"heightFunc.glsl"})};
        // The grid's dimensions reach the shader as defines made from the C++ constants, so the
        // two sides cannot drift apart when a constant changes.
        s.defines = {{"GRID_SIZE", QByteArray::number(kGridSize)}, {"CELL_SIZE", QByteArray::number(kCellSize)}};
        break;
    case LightMapProgram:
        s.vertex = {obj("lightMap.vsh")};
        s.geometry = {obj("lightMap.gsh")};
        s.fragment = {obj("lightMap.fsh")};
        break;
    default:
        break;
    }
    return s;
}

// The programs that link the material library (and with it the bindless substitute's functions) take seconds
// to link on a software rasteriser: they are built on their first use, so a tile without roads or markings, or a
// processor that never splats, does not wait for them.
bool CTerrainMapPrograms::isBuiltOnFirstUse(int program)
{
    // This list is kept by hand beside defaultSources(): it holds the ten programs that link
    // materialLibrary() and the two forest map programs, which include gl/bindless.glsl. A program
    // that gains or loses the library there has to be moved here too, as nothing derives one from
    // the other.
    switch (program) {
    case RoadLinearProgram:
    case RoadBorderProgram:
    case RoadArealProgram:
    case MarkingLinearProgram:
    case MarkingBorderProgram:
    case MarkingArealProgram:
    case SplattingProgram:
    case BuildingMapProgram:
    case GrassFieldMaterialMapProgram:
    case GrassFieldMapProgram:
    case ForestMapProgram:
    case ForestRegionMapProgram:
        return true;
    default:
        return false;
    }
}

// With a program preparation every one of them is asked for when a tile first needs it, the splatting with the
// library too: a tile whose ground materials are all constant ones is splatted by the program without the library
// (SplattingConstantProgram), which every tile may use and which goes at set-up.
bool CTerrainMapPrograms::isAskedOnFirstUse(int program)
{
    return isBuiltOnFirstUse(program);
}

// An entry in the sources replaces the default of that program as a whole, not stage by stage. The
// location caches are emptied because they are keyed by GL program names, and GL may give a freed
// name to a new program.
void CTerrainMapPrograms::open(const QHash<int, SProgramSources>& sources, bool warmUps, bool normalMaps,
                               bool surfaceData)
{
    m_programs.open();
    m_programLocations = {};
    m_locationsOf = {};
    m_sources = sources;
    m_normalMapSwitch = normalMaps;
    m_surfaceDataSwitch = surfaceData;
    // Decided once here, after m_programs.open(), and kept until the next open(). Warm-ups need a
    // preparation to run them, the caller's wish and a warm-up size that is not empty; if one is
    // lacking, programs are requested without a warm-up.
    m_warmUpsAsked = m_programs.hasPreparation() && warmUps && !preparedWarmUpSize().isEmpty();
}

// The caches go together with the programs: if a later program got the name of a deleted one, a
// kept entry would match it and report the locations of the old program. The sources and switches
// stay as open() set them.
void CTerrainMapPrograms::release()
{
    m_programs.release();
    m_programLocations = {};
    m_locationsOf = {};
}

CPreparedProgramSlots::EState CTerrainMapPrograms::ask(int p)
{
    // The request is passed as a callable, so the source lists and the builder are put together
    // only when m_programs calls for them, not by the act of asking.
    return m_programs.ask(p, [this, p] { return programRequest(p); });
}

CPreparedProgramSlots::SRequest CTerrainMapPrograms::programRequest(int p) const
{
    // The set-up function captures only the program number and no pointer to this object. The
    // order starts as Last and is raised below for programs asked for on first use.
    CPreparedProgramSlots::SRequest request{
        programBuilder(p), [p](GLuint program) { setUpProgram(p, program); }, {}, {}, CProgramPreparation::Order::Last};
    // Warmed up on a worker only: built in place it would draw its stand-ins in the middle of the caller's frame.
    if (m_warmUpsAsked && m_programs.hasPreparation()) {
        // The switches are copied into locals so that the warm-up holds their values as of now.
        // Capturing this instead would let a worker read members that a later open() may be
        // changing.
        const bool normalMaps = m_normalMapSwitch;
        const bool surfaceData = m_surfaceDataSwitch;
        request.warm = [p, normalMaps, surfaceData](GLuint program) {
            warmUpMapProgram(p, program, normalMaps, surfaceData);
        };
    }
    // Asked with a tile's first need, which waits for it: ahead of the set-up's programs still queued.
    if (isAskedOnFirstUse(p))
        request.order = CProgramPreparation::Order::First;
    return request;
}

CShaderProgramBuilder CTerrainMapPrograms::programBuilder(int p) const
{
    // Given sources win over the defaults even when they leave stages out: an entry with only a
    // fragment list yields a program without a vertex stage.
    const SProgramSources sources = m_sources.contains(p) ? m_sources.value(p) : defaultSources(p);
    CShaderProgramBuilder builder(QLatin1String(programName(p)));
    if (!sources.compute.isEmpty())
        builder.setVersion(450, "core");
    for (const auto& define : sources.defines)
        builder.define(define.first, define.second);
    // The two arrays run in parallel: position s in one names the stage of the list at position s
    // in the other, so a change of order has to be made in both. An empty list adds nothing.
    // LinearWaterMaskProgram, for example, gives five addStage() calls: one vertex, two geometry
    // and two fragment objects.
    const QList<SShaderObject>* stages[] = {&sources.vertex, &sources.geometry, &sources.fragment, &sources.compute};
    const CShaderProgramBuilder::Stage kinds[] = {CShaderProgramBuilder::Vertex, CShaderProgramBuilder::Geometry,
                                                  CShaderProgramBuilder::Fragment, CShaderProgramBuilder::Compute};
    for (int s = 0; s < 4; ++s)
        for (const SShaderObject& o : *stages[s])
            builder.addStage(kinds[s], o.file, o.headers);
    return builder;
}

// Sets the values that stay the same for the life of the program. It uses the glProgramUniform
// calls, which write to the named program and leave the one in use alone. Without a context or
// with program 0 it does nothing.
void CTerrainMapPrograms::setUpProgram(int p, GLuint program)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || program == 0)
        return;
    // The metres of one canopy mosaic cell, of the grass-field texture; the height grid's constants.
    const GLint meterSize = f->glGetUniformLocation(program, "textureMeterSize");
    if (meterSize >= 0 && (p == ForestMapProgram || p == ForestRegionMapProgram))
        f->glProgramUniform3f(program, meterSize, 0.0f, 76.35149f, 0.0f);
    if (meterSize >= 0 && p == GrassFieldMapProgram)
        f->glProgramUniform3f(program, meterSize, 0.0f, 0.596496f, 0.0f);
    if (p == HeightProgram) {
        // The locations are passed on unchecked: glGetUniformLocation gives -1 for a uniform the
        // linker dropped, and GL silently ignores a value set at -1.
        f->glProgramUniform1f(program, f->glGetUniformLocation(program, "ZERO_HEIGHT_LEVEL"), kZeroHeightLevel);
        f->glProgramUniform1f(program, f->glGetUniformLocation(program, "RELIEF_DISCRETIZATION_FACTOR"),
                              kReliefDiscretizationFactor);
        f->glProgramUniform1i(program, f->glGetUniformLocation(program, "MAX_RELIEF_LEVEL"), kMaxReliefLevel);
    }
}

// The set is read from GL once per program name and reused while the slot keeps that name; a new
// name in the slot causes a fresh read. A slot with program 0 has an empty set, so the setters
// that take a location skip it. Without a context the set is returned as it stands and the stored
// name is left alone, so a later call can still refresh it. The number indexes the arrays directly
// and has to be in their range.
const QSet<int>& CTerrainMapPrograms::programLocations(int p)
{
    QSet<int>& locations = m_programLocations[size_t(p)];
    const GLuint program = m_programs.program(p);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (m_locationsOf[size_t(p)] == program || !f)
        return locations;
    m_locationsOf[size_t(p)] = program;
    locations.clear();
    if (program == 0)
        return locations;
    GLint uniforms = 0;
    f->glGetProgramInterfaceiv(program, GL_UNIFORM, GL_ACTIVE_RESOURCES, &uniforms);
    for (GLint i = 0; i < uniforms; ++i) {
        const GLenum property = GL_LOCATION;
        GLint location = -1;
        f->glGetProgramResourceiv(program, GL_UNIFORM, GLuint(i), 1, &property, 1, nullptr, &location);
        // Members of uniform blocks report -1 and are left out. An array of a basic type is one
        // resource with the location of its first element, so the locations of its further
        // elements are not in the set and the setters skip them.
        if (location >= 0)
            locations.insert(location);
    }
    return locations;
}

// --- uniforms --------------------------------------------------------------------------------------------------------

void CTerrainMapPrograms::setUniform1i(int program, int location, int value)
{
    // The check keeps a shader variant that lacks the uniform from raising a GL error: a location
    // other than -1 that is not active is an invalid operation. The value is then dropped without
    // a message.
    if (programLocations(program).contains(location))
        gl()->glProgramUniform1i(m_programs.program(program), location, value);
}

void CTerrainMapPrograms::setUniform1f(int program, int location, float value)
{
    // The uniform must be declared as float, since GL rejects a float value for an int uniform.
    // Only setUniform4f() looks up the declared type.
    if (programLocations(program).contains(location))
        gl()->glProgramUniform1f(m_programs.program(program), location, value);
}

void CTerrainMapPrograms::setUniform2f(int program, int location, float x, float y)
{
    if (programLocations(program).contains(location))
        gl()->glProgramUniform2f(m_programs.program(program), location, x, y);
}

// Sets a vector uniform of up to four components, matching the uniform's declared type (float, int or unsigned).
void CTerrainMapPrograms::setUniform4f(int program, int location, float x, float y, float z, float w)
{
    if (!programLocations(program).contains(location))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const GLuint p = m_programs.program(program);
    GLint index = -1;
    GLint count = 0;
    // The set holds locations without types, so the active uniforms are walked again on every call
    // until the location matches. That costs several GL queries per value, unlike the setters with
    // a fixed type.
    f->glGetProgramInterfaceiv(p, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
    GLenum type = GL_FLOAT_VEC4;
    for (GLint i = 0; i < count && index < 0; ++i) {
        const GLenum props[2] = {GL_LOCATION, GL_TYPE};
        GLint values[2] = {-1, 0};
        f->glGetProgramResourceiv(p, GL_UNIFORM, GLuint(i), 2, props, 2, nullptr, values);
        if (values[0] == location) {
            index = i;
            type = GLenum(values[1]);
        }
    }
    // Components beyond the declared type are dropped and integer types cut off the fraction:
    // (1.5, 2, 3, 4) sets a vec2 to (1.5, 2) and an int to 1, and a bool given 0.5 becomes false.
    // Values for unsigned types must not be negative, as C++ leaves that conversion undefined.
    // Types not listed, such as matrices and samplers, keep their value.
    switch (type) {
    case GL_FLOAT:
        f->glProgramUniform1f(p, location, x);
        break;
    case GL_FLOAT_VEC2:
        f->glProgramUniform2f(p, location, x, y);
        break;
    case GL_FLOAT_VEC3:
        f->glProgramUniform3f(p, location, x, y, z);
        break;
    case GL_FLOAT_VEC4:
        f->glProgramUniform4f(p, location, x, y, z, w);
        break;
    case GL_INT_VEC4:
        f->glProgramUniform4i(p, location, int(x), int(y), int(z), int(w));
        break;
    case GL_UNSIGNED_INT_VEC4:
        f->glProgramUniform4ui(p, location, GLuint(x), GLuint(y), GLuint(z), GLuint(w));
        break;
    case GL_INT:
    case GL_BOOL:
        f->glProgramUniform1i(p, location, int(x));
        break;
    case GL_UNSIGNED_INT:
        f->glProgramUniform1ui(p, location, GLuint(x));
        break;
    default:
        break;
    }
}

void CTerrainMapPrograms::setUniform1i(int program, const char* name, int value)
{
    // The form by name does not use the cached locations; it leaves the lookup to setUniformInt()
    // and only skips a slot whose program is 0.
    const GLuint p = m_programs.program(program);
    if (p != 0)
        setUniformInt(p, name, value);
}

// The counts are read from the named program, but glUniformSubroutinesuiv writes to the program in
// use, so this one has to be current when the call is made. GL forgets the choice at the next
// glUseProgram, so it has to be made again each time the program is bound.
void CTerrainMapPrograms::selectSubroutine(int program, GLenum stage, GLuint index)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLint uniforms = 0;
    f->glGetProgramStageiv(m_programs.program(program), stage, GL_ACTIVE_SUBROUTINE_UNIFORM_LOCATIONS, &uniforms);
    GLint subroutines = 0;
    f->glGetProgramStageiv(m_programs.program(program), stage, GL_ACTIVE_SUBROUTINES, &subroutines);
    // GL wants as many indices as the stage has subroutine uniform locations, and one is passed
    // here, so a stage with none or several is left alone. With two subroutines the indices 0 and
    // 1 pass and 2 returns.
    if (uniforms != 1 || GLint(index) >= subroutines)
        return;
    f->glUniformSubroutinesuiv(stage, 1, &index);
}
