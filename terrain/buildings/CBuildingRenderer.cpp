/*
 * Draws the buildings and bridges of the visible tiles from lists that the resource thread left in
 * their cache slots. Each frame the lists are copied into one of three mapped buffer sets. For
 * buildings a compute pass then writes the indirect commands, matrices and counts, while bridge
 * commands come ready from the CPU plan. The G-buffer, shadow and cube-depth passes all replay
 * these same commands. The frame slot must therefore be set before the gathers and stay unchanged
 * until the last draw, and the gathers must come before the draws.
 */
#include "terrain/buildings/CBuildingRenderer.h"

#include "app/BindlessTexture.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/GLUniforms.h"
#include "app/IViewer.h"
#include "app/SGLExtensionTable.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/STile3D_2.h"
#include "terrain/buildings/BuildingTilePreparation.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace buildings;

namespace
{
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// A repeating sRGB texture with its full mip chain from a resource image; without the image it has no storage.
GLTexture loadTexture(const QString& resource, bool nearestMagnification)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    GLTexture t = GLTexture::create(GL_TEXTURE_2D);
    QImage image(resource);
    if (image.isNull()) {
        qWarning() << "building renderer: image" << resource << "is missing";
        // The texture returned here has a name but no storage, so a missing image costs only its
        // look and initialization goes on.
        return t;
    }
    // Four bytes per pixel match the GL_RGBA upload below and keep the rows free of padding.
    image = image.convertToFormat(QImage::Format_RGBA8888);
    linearizeImage(image, true);
    // The larger side decides the length of the chain: 512 x 256 gives 9 + 1 = 10 levels, 300 x
    // 200 gives 8 + 1 = 9, down to a single pixel.
    const int levels = int(std::floor(std::log2(std::max(image.width(), image.height())))) + 1;
    f->glTextureStorage2D(t, levels, GL_SRGB8_ALPHA8, image.width(), image.height());
    f->glTextureSubImage2D(t, 0, 0, 0, image.width(), image.height(), GL_RGBA, GL_UNSIGNED_BYTE, image.constBits());
    f->glGenerateTextureMipmap(t);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_REPEAT);
    f->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_REPEAT);
    f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, nearestMagnification ? GL_NEAREST : GL_LINEAR);
    return t;
}

GLBuffer resourceBuffer(const char* what, qint64 bytes, const void* data = nullptr)
{
    // GL refuses storage of size 0, so a capacity of 0 still gets 4 bytes. With flags 0 the CPU
    // can neither map nor rewrite the buffer; later changes come from shaders and GL clear
    // commands.
    return gpubuffer::createImmutable(what, std::max<qint64>(bytes, 4), data, 0);
}
} // namespace

CBuildingRenderer::CBuildingRenderer() : CBuildingRenderer(SParameters()) {}

CBuildingRenderer::CBuildingRenderer(const SParameters& parameters)
    : m_parameters(parameters)
{}

CBuildingRenderer::~CBuildingRenderer()
{
    // Deleting GL objects needs the view's context. After an earlier releaseGL() the viewer is
    // null and nothing is left to do here.
    if (isInitialized()) {
        m_viewer->makeCurrent();
        releaseGL();
    }
}

bool CBuildingRenderer::initialize(IViewer* viewer)
{
    // Both report their own failure; the substitute stands in for bindless textures where the extension is missing.
    if (!loadARBBindlessTexture() || !loadARBIndirectParameters())
        return false;
    if (!viewer || !gl())
        return false;
    m_viewer = viewer;
    // Programs asked for later go to the preparation installed now (the scene's set-up), if any.
    m_programs.open();
    if (!m_parameters.programsOnFirstUse)
        ensurePrograms();
    createBuffers();
    createTextures();
    return true;
}

bool CBuildingRenderer::createBuffers()
{
    const SGatherCapacities& c = m_parameters.capacities;
    bool ok = m_typeTables.create();
    for (SSlot& s : m_slots) {
        // The call stands before "&& ok" so that each buffer is still attempted after one has
        // failed. Sizes are in bytes: 32 for a record, 8 for a footprint vertex (two floats), 16
        // for a bridge vertex (four floats).
        ok = s.records.create(std::max(c.records, 1) * 32) && ok;
        ok = s.vertices.create(std::max(c.vertices, 1) * 8) && ok;
        ok = s.indices.create(std::max(c.indexBytes, 4)) && ok;
        ok = s.bridgeVertices.create(std::max(c.bridgeVertices, 1) * 16) && ok;
        ok = s.bridgeRecords.create(std::max(c.bridges, 1) * 32) && ok;
        ok = s.bridgeCommands.create(std::max(c.bridges, 1) * 16) && ok;
    }
    // The strides must agree with the shaders and the draws: four ints per offset entry, four
    // uints per wall command, sixteen floats per matrix, one uint per quad roof, five uints per
    // polygon command and two uints of counters.
    m_offsets = resourceBuffer("building record offsets", qint64(c.records) * 16);
    m_wallCommands = resourceBuffer("building wall commands", qint64(c.records) * 16);
    m_matrices = resourceBuffer("building matrices", qint64(c.records) * 64);
    m_quadInstances = resourceBuffer("building quad roofs", qint64(c.quads) * 4);
    m_polygonCommands = resourceBuffer("building polygon roofs", qint64(c.polygons) * 20);
    m_counters = resourceBuffer("building draw counters", 8);
    // The index count starts at 0 and is the only field rewritten per frame. The instance count of
    // 1 set here has to last for the buffer's whole life, since without it nothing would be drawn.
    const SDrawElementsCommand quadCommand{0, 1, 0, 0, 0};
    m_quadCommand = resourceBuffer("building quad-roof command", sizeof quadCommand, &quadCommand);
    ok = ok && m_offsets.isValid() && m_wallCommands.isValid() && m_matrices.isValid() && m_quadInstances.isValid()
         && m_polygonCommands.isValid() && m_counters.isValid() && m_quadCommand.isValid();

    QOpenGLFunctions_4_5_Compatibility* f = gl();
    m_wallLayout = GLVertexArray::create();
    m_polygonLayout = GLVertexArray::create();
    // Both layouts read attribute 0 as two floats from binding 0. The vertex buffer itself is
    // attached at each draw because it changes with the frame slot.
    for (GLuint vao : {m_wallLayout.id(), m_polygonLayout.id()}) {
        f->glEnableVertexArrayAttrib(vao, 0);
        f->glVertexArrayAttribFormat(vao, 0, 2, GL_FLOAT, GL_FALSE, 0);
        f->glVertexArrayAttribBinding(vao, 0, 0);
    }
    // This layout has no vertex attributes, only an index buffer: each index reaches the vertex
    // shader as its vertex number.
    m_quadLayout = GLVertexArray::create();
    f->glVertexArrayElementBuffer(m_quadLayout, m_quadInstances);
    if (!ok)
        qWarning() << "building renderer: some buffers could not be made; buildings may be missing";
    return ok;
}

void CBuildingRenderer::createTextures()
{
    m_decals = loadTexture(QStringLiteral(":/decals.png"), false);
    m_roofDecals = loadTexture(QStringLiteral(":/decalsRoof.png"), false);
    m_windowNoise = loadTexture(QStringLiteral(":/windowNoise.png"), true);
    // Anisotropy only where a draw can finish with it (not on llvmpipe).
    if (anisotropicFilteringUsable())
        gl()->glTextureParameterf(m_windowNoise, GL_TEXTURE_MAX_ANISOTROPY, 16.0f);
}

// Needs the context current. Clearing m_viewer last makes a second call, or the destructor after
// it, do nothing, and the emptied gathers make hasBuildings() and hasBridges() answer false.
void CBuildingRenderer::releaseGL()
{
    if (!isInitialized())
        return;
    m_programs.release(); // programs on their way are dropped as they come
    m_typeTables.release();
    for (SSlot& s : m_slots) {
        for (CPersistentBuffer* b :
             {&s.records, &s.vertices, &s.indices, &s.bridgeVertices, &s.bridgeRecords, &s.bridgeCommands})
            b->release();
    }
    for (GLBuffer* b : {&m_offsets, &m_wallCommands, &m_matrices, &m_quadInstances, &m_polygonCommands, &m_counters,
                        &m_quadCommand})
        b->reset();
    m_wallLayout.reset();
    m_polygonLayout.reset();
    m_quadLayout.reset();
    m_decals.reset();
    m_roofDecals.reset();
    m_windowNoise.reset();
    m_gather = SBuildingGather();
    m_bridgeGather = SBridgeGather();
    m_viewer = nullptr;
}

// --- type tables -----------------------------------------------------------------------------------------------

void CBuildingRenderer::updateTileCache(const PreparedTileData* data)
{
    m_typeTables.updateTileCache(data);
}

void CBuildingRenderer::makeBuildingHandlesResident() const
{
    m_typeTables.makeBuildingHandlesResident();
}

// --- resource thread ---------------------------------------------------------------------------------------------

std::array<double, 4> CBuildingRenderer::tileUnitRect(const STile3D_2& tile)
{
    return buildings::tileUnitRect(tile);
}

void CBuildingRenderer::buildTileGeometry(STile3D_2& tile, const PreparedTileData* data)
{
    buildings::buildTileGeometry(tile, data);
}

void CBuildingRenderer::uploadTile(PreparedTileData* data)
{
    buildings::uploadTile(data);
}

// --- per frame -----------------------------------------------------------------------------------------------------

namespace
{
// Keeps one entry per visible tile in the same order, even for tiles without lists, because the
// plans refer to tiles by their place in this list. Each entry shares ownership of its lists, so
// they live until the copying is done.
QVector<SGatherTile> gatherTiles(const QVector<STile3D_2>& visible)
{
    QVector<SGatherTile> tiles;
    tiles.reserve(visible.size());
    for (const STile3D_2& t : visible) {
        SGatherTile g;
        g.level = t.level;
        g.childMask = t.mask;
        const CachedTile_2* cached = t.tile().get();
        if (cached && cached->isLoaded())
            g.lists = cached->resources.buildings;
        tiles.append(g);
    }
    return tiles;
}
} // namespace

void CBuildingRenderer::gatherLog(bool limited)
{
    // Warns only on the change from fitting to full. Ten full frames in a row give one line, and a
    // frame that fits in between arms the warning again.
    if (limited && !m_gatherLimited)
        qWarning() << "building renderer: the frame's building buffers are full; tiles from list place"
                   << m_gather.stoppedAtTile << "on get no buildings";
    m_gatherLimited = limited;
}

// Plans which tiles fit, copies their lists into the mapped slot and runs the compute pass that
// turns records into draw commands. Any exit before the end leaves m_commandsWritten false, and
// the building draws then skip the frame.
void CBuildingRenderer::gatherBuildings(const QVector<STile3D_2>& visible, float renderWidth, float renderHeight)
{
    m_gather = SBuildingGather();
    m_commandsWritten = false;
    if (!isInitialized())
        return;
    const QVector<SGatherTile> tiles = gatherTiles(visible);
    m_gather = planBuildingGather(tiles, m_parameters.capacities);
    gatherLog(m_gather.stopped);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Frames the GPU may still be reading use the other two copies, so writing here does not
    // disturb them. The draws work out the same index from m_slot again.
    const SSlot& slot = m_slots[size_t(m_slot % 3)];
    // The old contents are not needed, and saying so lets the driver supply fresh storage instead
    // of waiting for earlier draws.
    f->glInvalidateBufferData(m_offsets);
    auto* recordMap = slot.records.data<SPackedContour>();
    auto* vertexMap = slot.vertices.data<float>();
    auto* indexMap = slot.indices.data<quint8>();
    for (const SBuildingGatherStep& s : m_gather.steps) {
        // Dereferenced without a test: the plan must make steps only for tiles that have lists.
        const STileBuildingLists& l = *tiles[s.tileIndex].lists;
        auto fillOffsets = [&](int first, int count) {
            // The records of one tile all get the same entry, which tells the compute pass where
            // that tile's vertices and indices begin and which tile it is. For 3 quads from record
            // 10 the clear covers bytes 160 to 207.
            const qint32 value[4] = {s.vertexOffset, s.indexOffset, 0, s.tileIndex};
            f->glClearNamedBufferSubData(m_offsets, GL_RGBA32I, GLintptr(first) * 16, GLsizeiptr(count) * 16,
                                         GL_RGBA_INTEGER, GL_INT, value);
        };
        // A negative first record means that the plan placed no quads for this tile; polygons
        // follow the same rule below.
        if (s.quadRecords >= 0) {
            fillOffsets(s.quadRecords, l.quads.size());
            std::memcpy(recordMap + s.quadRecords, l.quads.constData(), size_t(l.quads.size()) * 32);
        }
        if (s.polygonRecords >= 0) {
            fillOffsets(s.polygonRecords, l.polygons.size());
            std::memcpy(recordMap + s.polygonRecords, l.polygons.constData(), size_t(l.polygons.size()) * 32);
            std::memcpy(indexMap + s.indexOffset, l.roofIndices.constData(), size_t(l.roofIndices.size()));
        }
        // vertexOffset counts vertices and the map counts floats, two per vertex: offset 100
        // starts at float 200, byte 800.
        std::memcpy(vertexMap + 2 * s.vertexOffset, l.buildingVertices.constData(),
                    size_t(l.buildingVertices.size()) * 4);
    }
    if (m_gather.records == 0)
        return;
    const GLuint program = ensureProgram(IndirectCommandProgram);
    if (!program)
        return;
    for (GLBuffer* b : {&m_quadInstances, &m_matrices, &m_wallCommands, &m_polygonCommands})
        f->glInvalidateBufferData(*b);
    const quint32 zero = 0;
    f->glClearNamedBufferData(m_counters, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    // Clears only the first 4 bytes, the index count that the shader counts up through atomic
    // binding 1. The instance count behind it must survive.
    f->glClearNamedBufferSubData(m_quadCommand, GL_R32UI, 0, 4, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
    f->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, m_counters);
    f->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 1, m_quadCommand);
    const int records = m_gather.records;
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 9, m_wallCommands, 0, GLsizeiptr(records) * 16);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 10, m_matrices, 0, GLsizeiptr(records) * 64);
    // GL rejects a range of size 0, so the quad and polygon outputs are bound only when the frame
    // has some.
    if (m_gather.quads > 0)
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 11, m_quadInstances, 0, GLsizeiptr(m_gather.quads) * 4);
    if (m_gather.polygons > 0)
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 12, m_polygonCommands, 0, GLsizeiptr(m_gather.polygons) * 20);
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 19, m_typeTables.buildingTypeBuffer());
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 13, m_offsets, 0, GLsizeiptr(records) * 16);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 17, slot.vertices.buffer, 0, GLsizeiptr(m_gather.vertices) * 8);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 18, slot.records.buffer, 0, GLsizeiptr(records) * 32);
    f->glUseProgram(program);
    f->glUniform1i(0, records);
    f->glUniform2f(1, renderWidth, renderHeight);
    // The type count and the two limits come from this frame's tables and plan, so they are set
    // anew before each dispatch.
    setUniformInt(program, "buildingTypeCount", m_typeTables.buildingTypeCount());
    setUniformInt(program, "maxQuads", m_gather.quads);
    setUniformInt(program, "maxPolygons", m_gather.polygons);
    // Rounds up to groups of 128 records: 128 records give 1 group, 129 give 2, 300 give 3. The
    // last group can reach past the end, which is why the record count is passed as uniform 0.
    f->glDispatchCompute(GLuint((records + 127) / 128), 1, 1);
    // The draws read what the shader wrote in several ways: as indirect commands, as storage
    // buffers (matrices and wall commands) and as indices of the quad roofs. Without these bits
    // they could see stale data.
    f->glMemoryBarrier(GL_COMMAND_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT | GL_ELEMENT_ARRAY_BARRIER_BIT
                       | GL_ATOMIC_COUNTER_BARRIER_BIT | GL_UNIFORM_BARRIER_BIT);
    f->glUseProgram(0);
    m_commandsWritten = true;
}

// Bridges need no compute pass: the plan supplies records and commands, which are copied as they
// are. The draws use the number of records as the number of commands, so the plan must keep one
// command for each record.
void CBuildingRenderer::gatherBridges(const QVector<STile3D_2>& visible)
{
    m_bridgeGather = SBridgeGather();
    if (!isInitialized())
        return;
    const QVector<SGatherTile> tiles = gatherTiles(visible);
    m_bridgeGather = planBridgeGather(tiles, m_parameters.capacities);
    const SSlot& slot = m_slots[size_t(m_slot % 3)];
    if (m_bridgeGather.records.isEmpty())
        return;
    std::memcpy(slot.bridgeRecords.pointer, m_bridgeGather.records.constData(),
                size_t(m_bridgeGather.records.size()) * sizeof(SBridgeDrawRecord));
    std::memcpy(slot.bridgeCommands.pointer, m_bridgeGather.commands.constData(),
                size_t(m_bridgeGather.commands.size()) * sizeof(SDrawArraysCommand));
    auto* vertices = slot.bridgeVertices.data<float>();
    for (const auto& copy : m_bridgeGather.vertexCopies) {
        const STileBuildingLists& l = *tiles[copy.first].lists;
        // Bridge vertices have four floats, and copy.second counts vertices: 50 starts at float
        // 200. copy.first is the tile's place in the gathered list.
        std::memcpy(vertices + 4 * copy.second, l.bridgeVertices.constData(), size_t(l.bridgeVertices.size()) * 4);
    }
}

// Uniform and storage buffers have separate binding points, so the two uses of 19 do not clash.
// Matrices and wall commands move from points 10 and 9 of the compute pass to 19 and 14. The
// bridge inputs take over storage points 17 to 19, so each building pass has to call this again.
// It needs a frame with records, since empty ranges are refused.
void CBuildingRenderer::bindCommon()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const SSlot& slot = m_slots[size_t(m_slot % 3)];
    f->glBindBufferBase(GL_UNIFORM_BUFFER, 19, m_typeTables.buildingTypeBuffer());
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 18, slot.records.buffer, 0, GLsizeiptr(m_gather.records) * 32);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 19, m_matrices, 0, GLsizeiptr(m_gather.records) * 64);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 14, m_wallCommands, 0, GLsizeiptr(m_gather.records) * 16);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 17, slot.vertices.buffer, 0, GLsizeiptr(m_gather.vertices) * 8);
}

// The frame's draws shared by the G-buffer, shadow and lidar passes (the program in use and its state set).
void CBuildingRenderer::drawQuadRoofs()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // One indirect draw of points, one for each index the compute pass stored. Its count sits in
    // the command itself, so no parameter buffer is needed.
    f->glVertexArrayElementBuffer(m_quadLayout, m_quadInstances);
    f->glBindVertexArray(m_quadLayout);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_quadCommand);
    f->glDrawElementsIndirect(GL_POINTS, GL_UNSIGNED_INT, nullptr);
}

// The number of draws is read on the GPU from byte 4 of the counters, the polygon count, and
// capped at the polygons gathered. Commands are 20 bytes apart and indices are single bytes, as in
// the tiles' roof lists.
void CBuildingRenderer::drawPolygonRoofs(SGLExtensionTable* ext)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const SSlot& slot = m_slots[size_t(m_slot % 3)];
    f->glVertexArrayVertexBuffer(m_polygonLayout, 0, slot.vertices.buffer, 0, 8);
    f->glVertexArrayElementBuffer(m_polygonLayout, slot.indices.buffer);
    f->glBindVertexArray(m_polygonLayout);
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, m_counters);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_polygonCommands);
    ext->glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, GL_UNSIGNED_BYTE, nullptr, 4, m_gather.polygons, 20);
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
}

// The number of draws comes from byte 0 of the counters, capped at the records gathered, with
// commands 16 bytes apart. A line loop joins the last vertex to the first, so a footprint of 4
// vertices gives 4 edges without repeating a corner.
void CBuildingRenderer::drawWalls(SGLExtensionTable* ext)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const SSlot& slot = m_slots[size_t(m_slot % 3)];
    f->glVertexArrayVertexBuffer(m_wallLayout, 0, slot.vertices.buffer, 0, 8);
    f->glBindVertexArray(m_wallLayout);
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, m_counters);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_wallCommands);
    ext->glMultiDrawArraysIndirectCountARB(GL_LINE_LOOP, nullptr, 0, m_gather.records, 16);
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
}

// Callers must have bridge records, as the record range is bound with its true count. The other
// two ranges are kept to at least one element because GL refuses empty ones. The storage points 17
// to 19 of the building draws are replaced here.
void CBuildingRenderer::bindBridgeInputs()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const SSlot& slot = m_slots[size_t(m_slot % 3)];
    const int count = m_bridgeGather.records.size();
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 17, slot.bridgeVertices.buffer, 0,
                         GLsizeiptr(std::max(m_bridgeGather.vertices, 1)) * 16);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 18, slot.bridgeRecords.buffer, 0, GLsizeiptr(count) * 32);
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 19, m_typeTables.bridgeTypeBuffer(), 0,
                         GLsizeiptr(std::max(m_typeTables.bridgeTypeCount(), 1)) * 32);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, slot.bridgeCommands.buffer);
    m_viewer->bindVertexArray();
}

void CBuildingRenderer::renderBuildings(float width, float height, bool winterMode, bool plainColor)
{
    SGLExtensionTable* ext = currentGLExtensions();
    // m_commandsWritten is tested as well as the records: after a gather without its compute pass,
    // the command buffers hold nothing usable for this frame.
    if (!isInitialized() || m_gather.records == 0 || !m_commandsWritten || !ext
        || !ext->glMultiDrawArraysIndirectCountARB)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    makeBuildingHandlesResident();
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    // The larger depth wins, so this pass expects a reversed depth buffer in which near surfaces
    // have the larger values.
    f->glDepthFunc(GL_GREATER);
    f->glEnable(GL_MULTISAMPLE);
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_BLEND);
    f->glFrontFace(GL_CCW);
    f->glCullFace(GL_BACK);
    f->glEnable(GL_CULL_FACE);
    // Roofs leave colour target 0 untouched. Their alpha output still decides the sample coverage,
    // because that is taken from the shader's output before the colour mask applies.
    f->glColorMaski(0, GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    f->glBindTextureUnit(20, m_decals);
    f->glBindTextureUnit(21, m_roofDecals);
    f->glBindTextureUnit(22, m_windowNoise);
    bindModelBuffer();
    bindCommon();
    // Uniform values belong to a program, so each of the three programs gets the full set before
    // its draw.
    auto uniforms = [&](GLuint program) {
        f->glUseProgram(program);
        setUniformVec2(program, "resolution", width, height);
        setUniformInt(program, "buildingTypeCount", m_typeTables.buildingTypeCount());
        setUniformInt(program, "winterMode", winterMode ? 1 : 0);
        setUniformInt(program, "usePlainColor", plainColor ? 1 : 0);
        setUniformInt(program, "snowMaterial", m_snowMaterial);
    };
    // A program that is missing or still on its way gives 0, and only its part of the buildings is
    // left out of this frame.
    if (m_gather.quads > 0 && ensureProgram(RoofProgram)) {
        uniforms(m_programs.program(RoofProgram));
        drawQuadRoofs();
    }
    if (m_gather.polygons > 0 && ensureProgram(FlatRoofProgram)) {
        uniforms(m_programs.program(FlatRoofProgram));
        // The footprint's own triangulation may wind either way: both sides are drawn.
        f->glDisable(GL_CULL_FACE);
        drawPolygonRoofs(ext);
        f->glEnable(GL_CULL_FACE);
    }
    // Walls do write target 0. The mask has to be opened even when no wall program is ready, or
    // later passes would lose that target.
    f->glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (ensureProgram(WallProgram)) {
        uniforms(m_programs.program(WallProgram));
        drawWalls(ext);
    }
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_CULL_FACE);
}

// Replays the wall and quad-roof commands of the frame's gather with depth as the aim; polygon
// roofs are not drawn. The depth function is not set here, so the caller's comparison applies.
void CBuildingRenderer::renderShadows(int width, int height)
{
    SGLExtensionTable* ext = currentGLExtensions();
    if (!isInitialized() || m_gather.records == 0 || !m_commandsWritten || !ext
        || !ext->glMultiDrawArraysIndirectCountARB)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    f->glDisable(GL_BLEND);
    f->glFrontFace(GL_CCW);
    // Drawing the faces turned away from the light stores the far side of a building, which keeps
    // lit walls from shadowing themselves.
    f->glCullFace(GL_FRONT);
    f->glEnable(GL_CULL_FACE);
    f->glEnable(GL_MULTISAMPLE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    bindCommon();
    auto uniforms = [&](GLuint program) {
        f->glUseProgram(program);
        setUniformVec2(program, "resolution", float(width), float(height));
        setUniformInt(program, "buildingTypeCount", m_typeTables.buildingTypeCount());
    };
    if (m_gather.quads > 0 && ensureProgram(RoofShadowProgram)) {
        uniforms(m_programs.program(RoofShadowProgram));
        drawQuadRoofs();
    }
    if (ensureProgram(WallShadowProgram)) {
        uniforms(m_programs.program(WallShadowProgram));
        drawWalls(ext);
    }
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    // Puts back GL's default face so that a later pass which only enables culling does not inherit
    // the front.
    f->glCullFace(GL_BACK);
    f->glDisable(GL_CULL_FACE);
}

void CBuildingRenderer::renderCubeDepth(const float omniView[16], const float omniProjection[16], float range,
                                        bool buildings, bool bridges)
{
    SGLExtensionTable* ext = currentGLExtensions();
    if (!isInitialized() || !ext || !ext->glMultiDrawArraysIndirectCountARB)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Fixed uniform locations, which each of the cube programs must declare alike.
    constexpr GLint kOmniView = 20, kOmniProjection = 21, kRange = 22;
    // Returns false without a program. The conditions below call it last, so a program is
    // requested only when there is something to draw with it.
    auto use = [&](EProgram p) {
        const GLuint program = ensureProgram(p);
        if (!program)
            return false;
        f->glUseProgram(program);
        f->glUniformMatrix4fv(kOmniView, 1, GL_FALSE, omniView);
        f->glUniformMatrix4fv(kOmniProjection, 1, GL_FALSE, omniProjection);
        f->glUniform1f(kRange, range);
        setUniformInt(program, "buildingTypeCount", m_typeTables.buildingTypeCount());
        setUniformInt(program, "bridgeTypeCount", m_typeTables.bridgeTypeCount());
        return true;
    };
    f->glDisable(GL_CULL_FACE);
    if (buildings && m_gather.records > 0 && m_commandsWritten) {
        bindCommon();
        if (m_gather.quads > 0 && use(RoofCubeProgram))
            drawQuadRoofs();
        if (m_gather.polygons > 0 && ext->glMultiDrawElementsIndirectCountARB && use(FlatRoofCubeProgram))
            drawPolygonRoofs(ext);
        if (use(WallCubeProgram))
            drawWalls(ext);
    }
    // Bridges do not depend on m_commandsWritten, since their commands come from the CPU. They
    // follow the buildings because their inputs overwrite the shared binding points.
    if (bridges && !m_bridgeGather.records.isEmpty() && m_viewer) {
        bindBridgeInputs();
        if (use(BridgeRoadCubeProgram))
            f->glMultiDrawArraysIndirect(GL_POINTS, nullptr, m_bridgeGather.records.size(), 16);
        if (use(BridgeSupportCubeProgram)) {
            // With one vertex per patch, each vertex of a command starts its own tessellated
            // patch. The default would be three.
            f->glPatchParameteri(GL_PATCH_VERTICES, 1);
            f->glMultiDrawArraysIndirect(GL_PATCHES, nullptr, m_bridgeGather.records.size(), 16);
        }
    }
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

// Draws the same commands twice, first as points for the decks and then as one-vertex patches for
// the supports. Either part is skipped alone while its program is missing.
void CBuildingRenderer::renderBridges()
{
    if (!isInitialized() || m_bridgeGather.records.isEmpty() || !m_viewer)
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Bindless textures must be resident before a draw samples them, so this comes ahead of both
    // programs.
    m_typeTables.makeBridgeHandlesResident();
    f->glEnable(GL_DEPTH_TEST);
    f->glDepthMask(GL_TRUE);
    f->glDepthFunc(GL_GREATER);
    f->glDisable(GL_BLEND);
    f->glFrontFace(GL_CCW);
    f->glCullFace(GL_BACK);
    f->glEnable(GL_CULL_FACE);
    f->glEnable(GL_MULTISAMPLE);
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    bindModelBuffer();
    const int count = m_bridgeGather.records.size();
    // Sets the storage ranges, the indirect buffer and the viewer's vertex array for both draws;
    // changing the program in between leaves them bound.
    bindBridgeInputs();
    if (const GLuint road = ensureProgram(BridgeRoadProgram)) {
        f->glUseProgram(road);
        setUniformInt(road, "bridgeTypeCount", m_typeTables.bridgeTypeCount());
        f->glMultiDrawArraysIndirect(GL_POINTS, nullptr, count, 16);
    }
    if (const GLuint support = ensureProgram(BridgeSupportProgram)) {
        f->glUseProgram(support);
        setUniformInt(support, "bridgeTypeCount", m_typeTables.bridgeTypeCount());
        f->glPatchParameteri(GL_PATCH_VERTICES, 1);
        f->glMultiDrawArraysIndirect(GL_PATCHES, nullptr, count, 16);
    }
    f->glBindVertexArray(0);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glUseProgram(0);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_CULL_FACE);
}

// The 8 bytes of m_counters fill the first two values, walls and polygon roofs, and the index
// count of the quad command fills the third. The read makes the CPU wait for the GPU, so it does
// not belong in a normal frame. Before initialization the result is three zeros.
std::array<quint32, 3> CBuildingRenderer::readCounters() const
{
    std::array<quint32, 3> out{};
    if (!isInitialized())
        return out;
    gl()->glGetNamedBufferSubData(m_counters, 0, 8, out.data());
    gl()->glGetNamedBufferSubData(m_quadCommand, 0, 4, &out[2]);
    return out;
}
