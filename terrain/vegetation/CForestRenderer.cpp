/*
 * Owns the GPU side of the vegetation: it creates the tables, geometry buffers, frame lists and
 * lookup data, and hands out shader programs on demand. initialize must succeed first, with the GL
 * context current; it fixes sizes and sample counts from the GPU memory and the context's limits
 * and then creates the buffers. Species geometry is appended to two shared mapped buffers, and
 * table records are written straight into mapped memory, with a count in each buffer that bounds
 * what is bound for the shaders. Programs are asked for in groups when one of them is first
 * needed. releaseGL undoes all of this and leaves the object ready for another initialize.
 */
#include "terrain/vegetation/CForestRenderer.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/CShaderProgramBuilder.h"
#include "app/DiagnosticsLog.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/SGLExtensionTable.h"
#include "terrain/vegetation/ForestTables.h"
#include "terrain/vegetation/ForestTileCache.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace forest
{
namespace
{
// Looked up on each call and not stored, so the methods that use it need the renderer's context to
// be current on the calling thread.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

// QMatrix4x4 keeps its 16 floats in column-major order, the default layout of GLSL matrices, so
// they are copied without a transpose.
void storeMatrix(float* out, const QQuaternion& q)
{
    QMatrix4x4 m;
    m.rotate(q);
    std::memcpy(out, m.constData(), 16 * sizeof(float));
}

// Turns a generator record into its GPU form. The generator numbers parents within one species,
// while the shaders index the shared buffer, so the species' trunk offset is added: parent 4 with
// offset 300 becomes 304. A record with no parent, or with a parentKind other than 0, gets -1.
TrunkBlock packTrunk(const STreeRecord& r, int trunkOffset)
{
    TrunkBlock b;
    storeMatrix(b.rotationMatrixLocal, r.localRotation);
    storeMatrix(b.rotationMatrixGlobal, r.globalRotation);
    b.r0 = r.r0;
    b.r1 = r.r1;
    b.parentIndex = r.parent >= 0 && r.parentKind == 0 ? trunkOffset + r.parent : -1;
    b.coordInParent01 = r.coordInParent01;
    b.length = r.length;
    b.tessLevelRadial = r.radialSegments;
    b.tessLevelLinear = r.segments;
    b.windIndex = r.windIndex;
    b.graphIndex = r.nodeKey;
    return b;
}

// The offset is that of the species' trunks, not of its leaves, because parentIndex points into
// the trunk buffer.
LeafBlock packLeaf(const STreeRecord& r, int trunkOffset)
{
    LeafBlock b;
    storeMatrix(b.rotationMatrixLocal, r.localRotation);
    storeMatrix(b.rotationMatrixGlobal, r.globalRotation);
    b.parentIndex = r.parent >= 0 && r.parentKind == 0 ? trunkOffset + r.parent : -1;
    b.coordInParent01 = r.coordInParent01;
    b.length = r.length;
    b.lawIndex = r.law;
    b.tessLevel = r.segments;
    b.graphIndex = r.nodeKey;
    return b;
}
} // namespace

int clampSamples(int requested, int contextMaximum)
{
    // The lower bound is applied last and therefore wins: a request of 16 with a limit of 8 gives
    // 8, and a limit of 0 still gives 1.
    return std::max(1, std::min(requested, contextMaximum));
}

// The bookkeeping is filled in before the storage is requested and stays set if that fails, so the
// result or the storage pointer tells whether the buffer can be written. The count starts at 0
// because no element is in use yet.
bool SMappedBuffer::create(int elements, int size)
{
    capacity = elements;
    elementSize = size;
    count = 0;
    return storage.create(elements * size);
}

void SMappedBuffer::release()
{
    storage.release();
    capacity = 0;
    elementSize = 0;
    count = 0;
}

CForestRenderer::CForestRenderer() : CForestRenderer(SSettings()) {}

CForestRenderer::CForestRenderer(const SSettings& settings) : m_settings(settings) {}

// Deleting GL objects needs their context, so it is made current first. When there is no view, as
// in tests that own the context, the caller must have it current already.
CForestRenderer::~CForestRenderer()
{
    if (m_initialized) {
        if (IViewer* viewer = m_view ? viewerOf(m_view) : nullptr)
            viewer->makeCurrent();
        releaseGL();
    }
}

const char* CForestRenderer::programName(EProgram program)
{
    // The order must follow EProgram, since the enum value is the index.
    static const char* const kNames[ProgramCount] = {"treeSingle", "compressColorToBC3RGBA", "compressNormalToBC5",
                                                     "treeTexForest"};
    return program >= 0 && program < ProgramCount ? kNames[program] : "unknown";
}

// A second call while initialised changes nothing and returns true. The extension checks come
// before any GL object is created, so a failed call leaves nothing to release and can be repeated.
bool CForestRenderer::initialize(IContextProvider* view)
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    if (!f || m_initialized)
        return m_initialized;
    // The loaders tell the user about what is missing; bindless textures fall back to the substitute.
    if (!loadARBIndirectParameters() || !checkARBShaderDrawParameters() || !loadARBBindlessTexture())
        return false;

    const long long kib = m_settings.gpuMemoryKiB >= 0 ? m_settings.gpuMemoryKiB : queryTotalGpuMemoryKb();
    // Rounded to the nearest GiB, with 1048576 KiB to one: 8000000 KiB is 7.63 and gives 8. A
    // negative amount counts as 0 here, while the size tier below is chosen from the unclamped
    // value.
    m_gpuMemoryGiB = std::llround(static_cast<double>(std::max(kib, 0LL)) / 1048576.0);
    qCDebug(lcStartupDiagnostics) << "forest renderer: GPU memory" << m_gpuMemoryGiB << "GiB";
    const SForestSizes sizes = forestSizesForMemoryKiB(kib);
    m_imposterTextureSize = m_settings.imposterTextureSize > 0 ? m_settings.imposterTextureSize
                                                               : sizes.imposterTextureSize;
    m_forestTextureSize = m_settings.forestTextureSize > 0 ? m_settings.forestTextureSize : sizes.forestTextureSize;

    // The initial 1 stands if a query fails, since GL then leaves the variable unchanged. The
    // smallest of the three limits is used so that colour and depth textures of one target can
    // share a sample count: limits of 32, 8 and 8 reduce the capture's 16 samples to 8 and leave
    // the atlas at 8.
    GLint maxSamples = 1, maxColour = 1, maxDepth = 1;
    f->glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    f->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxColour);
    f->glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &maxDepth);
    const int limit = std::min({maxSamples, maxColour, maxDepth});
    m_captureSamples = clampSamples(kCaptureSamples, limit);
    m_atlasSamples = clampSamples(kAtlasSamples, limit);

    m_view = view;
    // Set ahead of the creation steps because ensureProgramGroup and releaseGL do nothing while it
    // is false.
    m_initialized = true;
    // Program groups asked for later go to the preparation installed now (the scene's set-up), if any.
    m_programSlots.open();
    createGeometryBuffers();
    createBuffers();
    uploadPatches();
    initForestTexturePrograms();
    createImposterViews();
    createSampleMaskTable();
    m_emptyVertexArray = GLVertexArray::create();
    return true;
}

void CForestRenderer::createGeometryBuffers()
{
    // CPersistentBuffer logs "persistent buffer of capacity in Mb" with the size for buffers this large.
    m_trunkGeometry.create(kGeometryRecords, int(sizeof(TrunkBlock)));
    m_leafGeometry.create(kGeometryRecords, int(sizeof(LeafBlock)));
}

void CForestRenderer::createBuffers()
{
    // Each table has a fixed capacity and is never grown. An index is the record's position, and
    // setRecord refuses one beyond the capacity.
    m_forestTypes.create(kTableEntries, int(sizeof(ForestBlock)));
    m_treeResources.create(kTableEntries, int(sizeof(TreeResourceBlock)));
    m_imposterMaterials.create(kImposterMaterials, int(sizeof(TreeImposterMaterialBlock)));
    m_meshes.create(kTableEntries, int(sizeof(MeshBlock)));
    m_fieldTextures.create(kTableEntries, int(sizeof(FieldTexturePair)));
    // A field type that was never described has no materials (its fields take the grass of region 0), not
    // material 0.
    if (FieldTexturePair* pairs = m_fieldTextures.data<FieldTexturePair>())
        std::fill_n(pairs, m_fieldTextures.capacity, FieldTexturePair());
    m_grassKinds.create(kTableEntries, int(sizeof(GrassIndexes)));
    for (auto& list : m_tileLists)
        list.create();
    for (auto& commands : m_tileCommands)
        commands.create(kTileListEntries);
    // The near-tree buffers share one capacity, 8192, so a tree's instance and its trunk and leaf
    // commands are limited alike. The two counters hold a single integer each.
    m_trunkCommands.create(kMaxTreeCount);
    m_leafCommands.create(kMaxTreeCount);
    m_nearTrees.create(kMaxTreeCount);
    m_nearTreeCounter.create(1);
    m_secondCounter.create(1);
    m_grassInstances.create();
    m_grassCommands.create();
}

// Fills both patch buffers with the same positions, packed as two floats each, so a position takes
// 8 bytes.
void CForestRenderer::uploadPatches()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const SPlantingPatches patches = makePlantingPatches();
    const GLsizeiptr bytes = GLsizeiptr(patches.positions.size() * 2 * sizeof(float));
    for (GLBuffer& buffer : m_patches) {
        buffer = GLBuffer::create();
        // The storage is immutable, and GL permits the mapping below only because the write flag
        // is given here.
        f->glNamedBufferStorage(buffer, bytes, nullptr, GL_MAP_WRITE_BIT);
        auto* out = static_cast<float*>(f->glMapNamedBufferRange(buffer, 0, bytes, GL_MAP_WRITE_BIT));
        if (!out) {
            qWarning() << "forest renderer: the planting patch buffer cannot be mapped";
            continue;
        }
        for (const QVector2D& p : patches.positions) {
            *out++ = p.x();
            *out++ = p.y();
        }
        // The mapping isn't persistent, so it has to end before the GPU may read the buffer.
        f->glUnmapNamedBuffer(buffer);
    }
}

void CForestRenderer::createSampleMaskTable()
{
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    const std::vector<std::uint8_t> table = makeSampleMaskTable();
    m_sampleMask = GLTexture::create(GL_TEXTURE_2D);
    f->glTextureStorage2D(m_sampleMask, 1, GL_R8UI, kSampleMaskColumns, kSampleMaskRows);
    // Integer textures can't be filtered: with a linear filter the texture would be incomplete and
    // its samples undefined.
    f->glTextureParameteri(m_sampleMask, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    f->glTextureParameteri(m_sampleMask, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    f->glTextureParameteri(m_sampleMask, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTextureParameteri(m_sampleMask, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // The table is packed with one byte per texel. Under GL's default alignment of 4, a row whose
    // length isn't a multiple of 4 would be read as if padded, shifting the rows after it. The
    // default is put back after the upload, as other code may count on it.
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    f->glTextureSubImage2D(m_sampleMask, 0, 0, 0, kSampleMaskColumns, kSampleMaskRows, GL_RED_INTEGER,
                           GL_UNSIGNED_BYTE, table.data());
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// Packs one rotation per view direction into an immutable buffer, in the order of the directions,
// so a view's number is also its matrix index. A matrix takes 64 bytes, which makes 9280 bytes for
// 145 views.
void CForestRenderer::createImposterViews()
{
    const std::vector<QVector3D> directions = imposterViewDirections();
    std::vector<float> matrices;
    matrices.reserve(directions.size() * 16);
    for (size_t v = 0; v < directions.size(); ++v) {
        const QMatrix4x4 m = imposterViewRotation(directions[v], int(v) == kTopImposterView);
        matrices.insert(matrices.end(), m.constData(), m.constData() + 16);
    }
    m_imposterViews = gpubuffer::createImmutable("imposter view buffer", qint64(matrices.size() * sizeof(float)),
                                                 matrices.data(), 0);
}

// The programs of the forest are linked with their first use: each holds megabytes of the renderer's code for as
// long as it lives, and a scene without forest, trees or grass never needs them. With a program preparation
// installed at initialize(), a group goes to its workers and its programs are 0 until they came.
void CForestRenderer::ensureProgramGroup(EProgramGroup group)
{
    // Asking for the group's first slot answers for all of them, since the loop below asks for
    // every program of the group in the same call. This makes the method cheap to call before each
    // use of a program.
    const std::vector<int> groupSlots = slotsOfGroup(group);
    // A group is asked for as a whole.
    if (!m_initialized || groupSlots.empty() || m_programSlots.wasAsked(groupSlots.front()) || !gl())
        return;
    std::vector<SGroupProgram> programs;
    switch (group) {
    case GroupCapture: programs = capturePrograms(); break;
    case GroupAtlas: programs = atlasPrograms(); break;
    case GroupDraw: programs = drawGroupPrograms(); break;
    case GroupGrass: programs = grassPrograms(); break;
    case GroupTile: programs = tileGroupPrograms(); break;
    case ProgramGroupCount: break;
    }
    for (SGroupProgram& p : programs)
        m_programSlots.ask(p.slot, [&p] { return std::move(p.request); });
}

// Must agree with the lists that ensureProgramGroup fetches, as a slot missing here would not be
// seen by groupComing. The slot numbers follow from slotOf: capture and atlas take 0 to 3, tile
// programs 4 to 6, draw programs 7 to 12 and grass 13.
std::vector<int> CForestRenderer::slotsOfGroup(EProgramGroup group)
{
    switch (group) {
    case GroupCapture:
        return {slotOf(ProgramTreeCapture), slotOf(ProgramCompressColor), slotOf(ProgramCompressTwoChannel)};
    case GroupAtlas: return {slotOf(ProgramForestAtlas)};
    case GroupDraw: {
        std::vector<int> out;
        for (int p = 0; p < DrawProgramCount; ++p)
            out.push_back(slotOf(EDrawProgram(p)));
        return out;
    }
    case GroupGrass: return {kGrassSlot};
    case GroupTile: return {slotOf(ProgramTreeTile), slotOf(ProgramTreeTileCounter), slotOf(ProgramNearTrees)};
    case ProgramGroupCount: break;
    }
    return {};
}

bool CForestRenderer::groupComing(EProgramGroup group) const
{
    return m_programSlots.anyComing(slotsOfGroup(group));
}

bool CForestRenderer::programsComing() const
{
    return m_programSlots.anyComing();
}

// The first call for a program requests its whole group. The atlas program forms a group of its
// own, so a capture doesn't bring it along. Callers must cope with 0, which is returned for an
// invalid value, for a missing program and while it is still on its way.
GLuint CForestRenderer::program(EProgram program)
{
    if (program < 0 || program >= ProgramCount)
        return 0;
    ensureProgramGroup(program == ProgramForestAtlas ? GroupAtlas : GroupCapture);
    return m_programSlots.program(slotOf(program));
}

GLuint CForestRenderer::tileProgram(ETileProgram program)
{
    if (program < 0 || program >= TileProgramCount)
        return 0;
    // Asking for one tile program brings all three, because they share a group.
    ensureProgramGroup(GroupTile);
    return m_programSlots.program(slotOf(program));
}

GLuint CForestRenderer::drawProgram(EDrawProgram program)
{
    if (program < 0 || program >= DrawProgramCount)
        return 0;
    ensureProgramGroup(GroupDraw);
    return m_programSlots.program(slotOf(program));
}

// Has a group to itself, so scenes without grass don't request it.
GLuint CForestRenderer::grassProgram()
{
    ensureProgramGroup(GroupGrass);
    return m_programSlots.program(kGrassSlot);
}

int CForestRenderer::builtProgramCount() const
{
    return m_programSlots.readyCount();
}

// The context must be current. A repeated call returns at once because the flag is cleared at the
// end.
void CForestRenderer::releaseGL()
{
    if (!m_initialized)
        return;
    // The frame's counts go to zero together with the buffers they describe, so no later draw
    // takes them for valid entries.
    m_tileListCounts = {};
    m_nearTreeDrawBound = 0;
    for (SMappedBuffer* b : {&m_forestTypes, &m_treeResources, &m_imposterMaterials, &m_meshes, &m_fieldTextures,
                             &m_grassKinds, &m_trunkGeometry, &m_leafGeometry})
        b->release();
    for (auto& list : m_tileLists)
        list.release();
    for (auto& commands : m_tileCommands)
        commands.release();
    m_trunkCommands.release();
    m_leafCommands.release();
    m_nearTrees.release();
    m_nearTreeCounter.release();
    m_secondCounter.release();
    m_grassInstances.release();
    m_grassCommands.release();
    for (GLBuffer& b : m_patches)
        b.reset();
    m_imposterViews.reset();
    m_sampleMask.reset();
    m_mosaic.reset();
    m_captureReady = false;
    m_captureNormal.reset();
    m_captureColour.reset();
    m_captureDepthPair.reset();
    m_captureDepth.reset();
    m_captureFbo.reset();
    m_resolveFbo.reset();
    m_compressTarget.reset();
    m_compressFbo.reset();
    m_emptyVertexArray.reset();
    releaseTileCache();
    releaseTileResources();
    m_programSlots.release(); // programs on their way are dropped as they come
    m_grassCommandCount = 0;
    // The species hold offsets into the geometry buffers released above and would mean nothing
    // after another initialize.
    m_species.clear();
    m_view = nullptr;
    m_initialized = false;
}

// Gives 34 names: 16 single buffers, three for each of the three tile lists, one command buffer
// per list, and three for each of the two grass buffers. Names are 0 for buffers that don't exist,
// and buffers held by the tile cache aren't included.
std::vector<GLuint> CForestRenderer::bufferNames() const
{
    std::vector<GLuint> names = {m_forestTypes.name(),   m_treeResources.name(),  m_imposterMaterials.name(),
                                 m_meshes.name(),        m_fieldTextures.name(),  m_grassKinds.name(),
                                 m_trunkGeometry.name(), m_leafGeometry.name(),   m_trunkCommands.buffer,
                                 m_leafCommands.buffer,  m_nearTrees.buffer,      m_nearTreeCounter.buffer,
                                 m_secondCounter.buffer, m_patches[0],            m_patches[1],
                                 m_imposterViews};
    for (const auto& list : m_tileLists)
        names.insert(names.end(), {list.buffers[0], list.buffers[1], list.buffers[2]});
    for (const auto& commands : m_tileCommands)
        names.push_back(commands.buffer);
    for (const GLBuffer* b : {m_grassInstances.buffers, m_grassCommands.buffers})
        names.insert(names.end(), {b[0], b[1], b[2]});
    return names;
}

void CForestRenderer::bindTrunkGeometry()
{
    // GL rejects a range of size 0, so an empty buffer isn't bound and the binding point keeps
    // what it had.
    if (m_trunkGeometry.count > 0)
        gl()->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kTrunkBinding, m_trunkGeometry.name(), 0,
                                GLsizeiptr(m_trunkGeometry.count) * GLsizeiptr(sizeof(TrunkBlock)));
}

void CForestRenderer::bindLeafGeometry()
{
    if (m_leafGeometry.count > 0)
        gl()->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, kLeafBinding, m_leafGeometry.name(), 0,
                                GLsizeiptr(m_leafGeometry.count) * GLsizeiptr(sizeof(LeafBlock)));
}

int CForestRenderer::addSpeciesGeometry(const CTreeGenerator& generator)
{
    if (!m_initialized)
        return -1;
    const auto& trunks = generator.trunks();
    const auto& leaves = generator.leaves();
    // Everything is checked before the first write, so a refused species leaves buffers and counts
    // as they were. A species may fill a buffer exactly: with 65000 of the 65536 trunk records in
    // use, 536 more fit and 537 don't.
    if (int(m_species.size()) >= kTableEntries
        || m_trunkGeometry.count + int(trunks.size()) > m_trunkGeometry.capacity
        || m_leafGeometry.count + int(leaves.size()) > m_leafGeometry.capacity) {
        qWarning() << "forest renderer: a species of" << trunks.size() << "trunks and" << leaves.size()
                   << "leaves does not fit in the geometry buffers (" << m_trunkGeometry.count << "and"
                   << m_leafGeometry.count << "records in use) or the species table; not added";
        return -1;
    }
    STreeSpecies s;
    // The new records start where the used ones end, so a species occupies one unbroken range in
    // each buffer.
    s.mesh.trunkOffset = m_trunkGeometry.count;
    s.mesh.leafOffset = m_leafGeometry.count;
    s.mesh.trunkCount = int(trunks.size());
    s.mesh.leafCount = int(leaves.size());
    s.boundingSphereRadius = generator.boundingSphereRadius();
    s.horRadius = generator.horizontalRadius();
    s.vertRadius = generator.verticalRadius();
    TrunkBlock* t = m_trunkGeometry.data<TrunkBlock>() + s.mesh.trunkOffset;
    for (const STreeRecord& r : trunks)
        *t++ = packTrunk(r, s.mesh.trunkOffset);
    LeafBlock* l = m_leafGeometry.data<LeafBlock>() + s.mesh.leafOffset;
    // The leaves are written at the leaf offset but packed with the trunk offset, which their
    // parent indices need.
    for (const STreeRecord& r : leaves)
        *l++ = packLeaf(r, s.mesh.trunkOffset);
    // The counts move on only after the records are written. A range bound before this doesn't
    // cover the new species, so the geometry must be bound again before drawing it.
    m_trunkGeometry.count += s.mesh.trunkCount;
    m_leafGeometry.count += s.mesh.leafCount;
    const int index = int(m_species.size());
    m_species.push_back(s);
    // The mesh table uses the species index as its position, so one number finds both the CPU
    // record and the GPU offsets.
    m_meshes.data<MeshBlock>()[index] = s.mesh;
    m_meshes.count = std::max(m_meshes.count, index + 1);
    return index;
}

namespace
{
// Shared by the table setters below. Before initialize and after releaseGL the capacity is 0, so
// every index is refused. The record goes straight into mapped memory and replaces the one at that
// index.
template <typename T>
bool setRecord(SMappedBuffer& buffer, int index, const T& block, const char* table)
{
    if (index < 0 || index >= buffer.capacity || !buffer.storage.pointer) {
        qWarning() << "forest renderer:" << table << "index" << index << "lies outside the table of"
                   << buffer.capacity << "records; ignored";
        return false;
    }
    buffer.data<T>()[index] = block;
    // The count is the highest index written plus one, not the number of records set: writing
    // index 5 into an empty table makes it 6 and brings records 0 to 4 into the range as they are.
    // A lower index never shrinks it.
    buffer.count = std::max(buffer.count, index + 1);
    return true;
}
} // namespace

bool CForestRenderer::setForestType(int index, const ForestBlock& block)
{
    return setRecord(m_forestTypes, index, block, "forest type");
}

bool CForestRenderer::setTreeResource(int index, const TreeResourceBlock& block)
{
    return setRecord(m_treeResources, index, block, "tree resource");
}

// This table is larger than the other two: it takes indices 0 to 767, while forest types and tree
// resources end at 255.
bool CForestRenderer::setImposterMaterial(int index, const TreeImposterMaterialBlock& block)
{
    return setRecord(m_imposterMaterials, index, block, "imposter material");
}
} // namespace forest
