// The building renderer's programs: their names and sources, the asks of their slots and the readiness of a pass's
// programs. Members of CBuildingRenderer (see its header) kept apart from the buffers, gathers and draws.
#include "terrain/buildings/CBuildingRenderer.h"

#include "app/CShaderProgramBuilder.h"
#include "app/GLUniforms.h"

#include <vector>

using namespace buildings;

namespace
{
// Named apart from the list because the material library and the colour pass fragment shaders take
// these two headers without the rest.
const QString kDeferredHeader = QStringLiteral(":/deferred_header.glsl");
const QString kMaterialHeader = QStringLiteral(":/materialHeader.glsl");
const QStringList kBuildingHeaders = {kDeferredHeader, QStringLiteral(":/frameTileBlock.glsl"),
                                      QStringLiteral(":/buildingMapHeader.glsl"), kMaterialHeader,
                                      QStringLiteral(":/buildingFunc.glsl")};
// This list copies kBuildingHeaders, and constants in one source file are initialised from top to
// bottom, so it must stay below that list and above kBridgeDrawHeaders.
const QStringList kBridgeHeaders = kBuildingHeaders + QStringList{QStringLiteral(":/bridgeHeader.glsl")};
// Stages that read the draw's id or base instance: the extension first.
const QStringList kDrawHeaders = QStringList{QStringLiteral(":/drawParameters.glsl")} + kBuildingHeaders;
const QStringList kBridgeDrawHeaders = QStringList{QStringLiteral(":/drawParameters.glsl")} + kBridgeHeaders;

// Puts the shared texturing and colour code in as fragment sources of their own, ahead of the
// caller's fragment shader. Only the programs that define BINDLESS_FRAGMENT use it; the shadow and
// cube variants do without.
void addMaterialLibrary(CShaderProgramBuilder& builder)
{
    using B = CShaderProgramBuilder;
    builder.addStage(B::Fragment, QStringLiteral(":/gBuffer_func.glsl"),
                     {QStringLiteral(":/gl/bindless.glsl"), kDeferredHeader, kMaterialHeader,
                      QStringLiteral(":/proceduralTexturing.glsl"), QStringLiteral(":/materialFunc.glsl")});
    builder.addStage(B::Fragment, QStringLiteral(":/colorSpaces.glsl"));
}
} // namespace

// The table is indexed by the enum value, so its order must follow EProgram; a name left out would
// leave a null pointer at the end. The same name labels the builder and the warning about a
// missing program.
const char* CBuildingRenderer::programName(EProgram program)
{
    static const char* const kNames[ProgramCount] = {"buildingWall", "buildingRoof", "buildingFlatRoof",
                                                     "bridgeRoad",   "bridgeSupport", "buildingWallShadow",
                                                     "buildingRoofShadow", "buildingIndirectCommand",
                                                     "buildingWallCube", "buildingRoofCube", "buildingFlatRoofCube",
                                                     "bridgeRoadCube", "bridgeSupportCube"};
    return program >= 0 && program < ProgramCount ? kNames[program] : "unknown";
}

// Asks for the whole range, shadow and cube variants included, where passProgramsReady asks only
// for what the frame needs.
void CBuildingRenderer::ensurePrograms()
{
    for (int p = 0; p < ProgramCount; ++p)
        ensureProgram(EProgram(p));
}

// Gives 0 for a value out of range or before the renderer is initialised. Otherwise it returns
// what the slot holds right after the ask; whether the program is still on its way is answered by
// passProgramsComing.
GLuint CBuildingRenderer::ensureProgram(EProgram p)
{
    if (p < 0 || p >= ProgramCount || !isInitialized())
        return 0;
    // The slot receives a function that makes the request rather than the request itself, so the
    // builder and its source lists are put together only when the slot calls it. The set-up step
    // captures nothing and so does not depend on the renderer's state.
    m_programs.ask(p, [this, p] {
        return CPreparedProgramSlots::SRequest{
            programBuilder(p), [](GLuint program) { setUpProgram(program); }, {},
            QStringLiteral("building renderer: program %1 is missing; its pass is skipped")
                .arg(QLatin1String(programName(p)))};
    });
    return m_programs.program(p);
}

namespace
{
using BuildingPrograms = std::vector<CBuildingRenderer::EProgram>;

// The full set of a pass, whatever the frame has gathered. The indirect command program belongs to
// both the geometry and the shadow pass, so the two share one slot for it.
BuildingPrograms programsOfPass(CBuildingRenderer::EPassPrograms pass)
{
    using R = CBuildingRenderer;
    switch (pass) {
    case R::GeometryPrograms: return {R::IndirectCommandProgram, R::RoofProgram, R::FlatRoofProgram, R::WallProgram};
    case R::BridgePrograms: return {R::BridgeRoadProgram, R::BridgeSupportProgram};
    case R::ShadowPrograms: return {R::IndirectCommandProgram, R::RoofShadowProgram, R::WallShadowProgram};
    case R::CubePrograms:
        return {R::WallCubeProgram, R::RoofCubeProgram, R::FlatRoofCubeProgram, R::BridgeRoadCubeProgram,
                R::BridgeSupportCubeProgram};
    }
    return {};
}
} // namespace

// Asks for the programs this frame needs, then reports whether the pass is free of programs still
// being prepared. With nothing gathered it asks for none. True means that nothing is coming, not
// that each program exists. Cube programs are not asked for here, so for them the answer covers
// only asks made elsewhere.
bool CBuildingRenderer::passProgramsReady(EPassPrograms pass)
{
    if (!isInitialized())
        return false;
    // What the pass draws for this frame's gathering (the draws' own conditions).
    BuildingPrograms needed;
    // Walls and the indirect commands go with any record, while the roofs depend on their own
    // counts. With 3 records, 2 quads and 0 polygons the command, wall and roof programs are asked
    // for and the flat roof program is not.
    if (pass == GeometryPrograms && m_gather.records > 0) {
        needed = {IndirectCommandProgram, WallProgram};
        if (m_gather.quads > 0)
            needed.push_back(RoofProgram);
        if (m_gather.polygons > 0)
            needed.push_back(FlatRoofProgram);
    } else if (pass == ShadowPrograms && m_gather.records > 0) {
        needed = {IndirectCommandProgram, WallShadowProgram};
        if (m_gather.quads > 0)
            needed.push_back(RoofShadowProgram);
    } else if (pass == BridgePrograms && !m_bridgeGather.records.isEmpty()) {
        needed = {BridgeRoadProgram, BridgeSupportProgram};
    }
    // All asked for at once: from the preparation they come together.
    for (const EProgram p : needed)
        ensureProgram(p);
    // The check covers the whole pass and not just the list above, so a flat roof program asked
    // for in an earlier frame holds the pass back while it is coming, even if this frame has no
    // polygons.
    return !passProgramsComing(pass);
}

// Only looks at the slots and asks for nothing, so it can be polled without starting any
// preparation.
bool CBuildingRenderer::passProgramsComing(EPassPrograms pass) const
{
    for (const EProgram p : programsOfPass(pass))
        if (m_programs.isComing(p))
            return true;
    return false;
}

int CBuildingRenderer::builtProgramCount() const
{
    return m_programs.readyCount();
}

// Each program is linked on its own first use: the lidar cube variants only with a sensor, the shadow variants only
// with the sun's shadows, the bridge programs only with bridges (every linked program holds megabytes of the
// renderer's code for as long as it lives).
CShaderProgramBuilder CBuildingRenderer::programBuilder(EProgram p) const
{
    using B = CShaderProgramBuilder;
    // The lidar cube maps: the depth variants with the sensor's six faces.
    const QString cubeFace = QStringLiteral(":/lidarCubeFace.glsl");
    // Shared by the five cube variants, which write through this one fragment shader and leave the
    // material library out.
    const QString cubeDepth = QStringLiteral(":/shadow_cubemap.fsh");
    B b(QLatin1String(programName(p)));
    switch (p) {
    case WallProgram:
        b.define("BINDLESS_FRAGMENT");
        b.addStage(B::Vertex, QStringLiteral(":/buildingWall.vsh"), kDrawHeaders);
        b.addStage(B::Geometry, QStringLiteral(":/buildingWall.gsh"), kBuildingHeaders);
        addMaterialLibrary(b);
        b.addStage(B::Fragment, QStringLiteral(":/buildingWall.fsh"), {kDeferredHeader, kMaterialHeader});
        break;
    case RoofProgram:
        b.define("BINDLESS_FRAGMENT");
        // The roof's vertex stage takes no headers at all, so it cannot use the shared building
        // declarations; they come in with the geometry stage.
        b.addStage(B::Vertex, QStringLiteral(":/buildingRoof.vsh"));
        b.addStage(B::Geometry, QStringLiteral(":/buildingRoof.gsh"), kBuildingHeaders);
        addMaterialLibrary(b);
        b.addStage(B::Fragment, QStringLiteral(":/buildingRoof.fsh"),
                   {kDeferredHeader, kMaterialHeader, QStringLiteral(":/buildingSnow.glsl")});
        break;
    case FlatRoofProgram:
        b.define("BINDLESS_FRAGMENT");
        b.addStage(B::Vertex, QStringLiteral(":/buildingFlatRoof.vsh"), kDrawHeaders);
        addMaterialLibrary(b);
        b.addStage(B::Fragment, QStringLiteral(":/buildingFlatRoof.fsh"),
                   {kDeferredHeader, kMaterialHeader, QStringLiteral(":/buildingSnow.glsl")});
        break;
    case BridgeRoadProgram:
    case BridgeSupportProgram:
        b.define("BINDLESS_FRAGMENT");
        // Road and support share their vertex and fragment sources, and this number tells them
        // apart. The cube variants below must use the same pair, 4 for the road and 5 for the
        // support.
        b.define("BRIDGE_MATERIAL_ID", p == BridgeRoadProgram ? 4 : 5);
        b.addStage(B::Vertex, QStringLiteral(":/bridgeRoad.vsh"), kBridgeDrawHeaders);
        // With tessellation stages in the program OpenGL accepts only patches, so the support must
        // be drawn as GL_PATCHES, unlike the road.
        if (p == BridgeSupportProgram) {
            b.addStage(B::TessControl, QStringLiteral(":/bridgeSupport.tcsh"), kBridgeHeaders);
            b.addStage(B::TessEvaluation, QStringLiteral(":/bridgeSupport.tesh"), kBridgeHeaders);
            b.addStage(B::Geometry, QStringLiteral(":/bridgeSupport.gsh"), kBridgeHeaders);
        } else {
            b.addStage(B::Geometry, QStringLiteral(":/bridgeRoad.gsh"), kBridgeHeaders);
        }
        addMaterialLibrary(b);
        b.addStage(B::Fragment, QStringLiteral(":/bridgeRoad.fsh"), {kDeferredHeader, kMaterialHeader});
        break;
    case WallShadowProgram:
        // The shadow variant compiles the same vertex and geometry sources as the colour pass,
        // with this define as the switch. An edit to those sources therefore reaches the colour,
        // shadow and cube programs alike.
        b.define("SHADOW_PASS");
        b.addStage(B::Vertex, QStringLiteral(":/buildingWall.vsh"), kDrawHeaders);
        b.addStage(B::Geometry, QStringLiteral(":/buildingWall.gsh"), kBuildingHeaders);
        b.addStage(B::Fragment, QStringLiteral(":/buildingShadow.fsh"));
        break;
    case RoofShadowProgram:
        b.define("SHADOW_PASS");
        b.addStage(B::Vertex, QStringLiteral(":/buildingRoof.vsh"));
        b.addStage(B::Geometry, QStringLiteral(":/buildingRoof.gsh"), kBuildingHeaders);
        b.addStage(B::Fragment, QStringLiteral(":/buildingShadow.fsh"));
        break;
    case WallCubeProgram:
        b.define("LIDAR_CUBE_PASS");
        b.addStage(B::Vertex, QStringLiteral(":/buildingWall.vsh"), kDrawHeaders);
        // The face header goes after the building headers, and only into the geometry stage.
        b.addStage(B::Geometry, QStringLiteral(":/buildingWall.gsh"), kBuildingHeaders + QStringList{cubeFace});
        b.addStage(B::Fragment, cubeDepth);
        break;
    case RoofCubeProgram:
        b.define("LIDAR_CUBE_PASS");
        b.addStage(B::Vertex, QStringLiteral(":/buildingRoof.vsh"));
        b.addStage(B::Geometry, QStringLiteral(":/buildingRoof.gsh"), kBuildingHeaders + QStringList{cubeFace});
        b.addStage(B::Fragment, cubeDepth);
        break;
    case FlatRoofCubeProgram:
        b.define("LIDAR_CUBE_PASS");
        b.addStage(B::Vertex, QStringLiteral(":/buildingFlatRoof.vsh"), kDrawHeaders);
        // The flat roof gains a geometry stage only here; its colour variant goes straight from
        // the vertex to the fragment stage.
        b.addStage(B::Geometry, QStringLiteral(":/lidarDepth_cubemap.gsh"), {cubeFace});
        b.addStage(B::Fragment, cubeDepth);
        break;
    case BridgeRoadCubeProgram:
    case BridgeSupportCubeProgram:
        b.define("LIDAR_CUBE_PASS");
        b.define("BRIDGE_MATERIAL_ID", p == BridgeRoadCubeProgram ? 4 : 5);
        b.addStage(B::Vertex, QStringLiteral(":/bridgeRoad.vsh"), kBridgeDrawHeaders);
        if (p == BridgeSupportCubeProgram) {
            b.addStage(B::TessControl, QStringLiteral(":/bridgeSupport.tcsh"), kBridgeHeaders);
            b.addStage(B::TessEvaluation, QStringLiteral(":/bridgeSupport.tesh"), kBridgeHeaders);
            b.addStage(B::Geometry, QStringLiteral(":/bridgeSupport.gsh"), kBridgeHeaders + QStringList{cubeFace});
        } else {
            b.addStage(B::Geometry, QStringLiteral(":/bridgeRoad.gsh"), kBridgeHeaders + QStringList{cubeFace});
        }
        b.addStage(B::Fragment, cubeDepth);
        break;
    case IndirectCommandProgram:
        // A compute stage cannot be linked together with graphics stages, so this program stands
        // alone.
        b.addStage(B::Compute, QStringLiteral(":/buildingIndirectCommand.csh"), kBuildingHeaders);
        break;
    // Not a program: ensureProgram turns it away before a builder is made. Listing it keeps the
    // switch free of a default, so a compiler can warn when a new program has no case.
    case ProgramCount:
        break;
    }
    return b;
}

// Uniform values stay with a linked program, so these level limits are set once here and not again
// by each draw. They go to every program made through ensureProgram.
void CBuildingRenderer::setUpProgram(GLuint program)
{
    setUniformInt(program, "minBuildingLevel", kMinBuildingLevel);
    setUniformInt(program, "MAX_VECTOR_DATA_LEVEL", kMaxVectorDataLevel);
}
