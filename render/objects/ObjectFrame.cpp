// The object renderer's per-frame records: the parts of the prepared dynamic objects and the static objects of the
// visible tiles written into this frame's slot, the culling dispatches that turn them into indirect draws, the
// G-buffer draw with GPU draw counts, the shadow-caster culling, and the local shadow maps of spot lights.
#include "render/objects/CObjectRenderer.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/GLCurrent.h"
#include "app/GLExtensions.h"
#include "app/SGLExtensionTable.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/deferred/CLocalShadowMaps.h"
#include "render/objects/ObjectPlacement.h"
#include "scene3d/core/CResourceTables.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace objects;

namespace
{
// Fetches the functions of the current context at each call instead of keeping them. The
// allocation and release of local shadow maps test the result for null, so both get through a call
// without a context.
QOpenGLFunctions_4_5_Compatibility* gl()
{
    return currentGLFunctions();
}

constexpr int kLocalShadowMapSize = 256;
// 256 halves down to 1 in nine levels (256, 128, 64, 32, 16, 8, 4, 2, 1), so this count has to
// change together with the size above.
constexpr int kLocalShadowMapLevels = 9;

// QMatrix4x4 keeps its elements column by column, which is the order the records hold, so a plain
// copy is enough. loadMatrix is the way back.
void storeMatrix(float* out16, const QMatrix4x4& m)
{
    std::memcpy(out16, m.constData(), 16 * sizeof(float));
}

QMatrix4x4 loadMatrix(const float* in16)
{
    return QMatrix4x4(in16).transposed(); // the constructor reads rows; the records hold columns
}

// A frustum in the manner of glFrustum; the identity for an empty range.
void frustum(float* out16, double left, double right, double bottom, double top, double nearPlane, double farPlane)
{
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(out16, identity, sizeof identity);
    // An exact comparison that guards the divisions below. A spot angle of 0 gives left == right
    // and ends here with the identity already written, as does a near plane of 0.
    if (left == right || bottom == top || nearPlane == farPlane)
        return;
    std::memset(out16, 0, 16 * sizeof(float));
    // Elements are stored column by column, so index 11 is the one that puts -z into w. With
    // bottom above top the divisor of element 5 turns negative and the image is flipped: for a
    // symmetric 90 degree frustum element 0 is 1 and element 5 is -1.
    out16[0] = float(2.0 * nearPlane / (right - left));
    out16[5] = float(2.0 * nearPlane / (top - bottom));
    out16[8] = float((right + left) / (right - left));
    out16[9] = float((top + bottom) / (top - bottom));
    out16[10] = float(-(farPlane + nearPlane) / (farPlane - nearPlane));
    out16[11] = -1.0f;
    out16[14] = float(-2.0 * farPlane * nearPlane / (farPlane - nearPlane));
}

// Rounds up to whole work groups: 129 items in groups of 128 give (129 + 127) / 128 = 2 groups,
// and 0 items give none. The group size passed in has to match the local size declared by the
// bound program.
void dispatchGroups(int count, int groupSize)
{
    gl()->glDispatchCompute(GLuint((count + groupSize - 1) / groupSize), 1, 1);
}
} // namespace

// Returns 0 for a slot out of range as well as for a slot whose texture has not been made.
GLuint CObjectRenderer::localShadowMapTexture(int slot) const
{
    return slot >= 0 && slot < kLocalShadowMapCapacity ? m_localShadowMaps[size_t(slot)] : 0;
}

// Slots hold one of two kinds of texture. Pooled ones go back to the pool by name, and the others
// are given up by resetting their owner. The name, the pooled flag and the handle are cleared
// together, so that takeLocalShadowMap makes the slot's texture anew.
void CObjectRenderer::releaseLocalShadowMaps()
{
    for (int i = 0; i < kLocalShadowMapCapacity; ++i) {
        GLuint& t = m_localShadowMaps[size_t(i)];
        if (t != 0 && gl()) {
            if (m_localShadowPooled[size_t(i)])
                bindless::releasePooledTexture(t);
        }
        m_localShadowOwned[size_t(i)].reset();
        t = 0;
        m_localShadowPooled[size_t(i)] = false;
        m_localShadowHandles[size_t(i)] = 0;
    }
}

// Gives a light the next local shadow map of the frame and fills its shadow record, or returns -1
// when the light casts none or the maps are used up. Slots are handed out in order from the
// frame's count, while their textures stay for later frames, so a texture is created only the
// first time its slot is reached.
int CObjectRenderer::takeLocalShadowMap(const LightNode& node, const SLightEntry& light)
{
    const SLightRecord& r = light.record;
    const int shape = int(r.flags & 3u);
    // Bit 2 of the flags has to be set and the low two bits have to be 1 or 2. The angles are full
    // angles: at 180 degrees the tangent of the half angle has no finite value. Written as a
    // negated comparison, the test also turns away NaN.
    if (!(r.flags & 4u) || (shape != 1 && shape != 2) || !(r.angle1 < 180.0f) || !(r.angle2 < 180.0f))
        return -1;
    if (m_counts.localShadowMaps >= kLocalShadowMapCapacity)
        return -1;
    const int slot = m_counts.localShadowMaps;
    if (m_localShadowMaps[size_t(slot)] == 0 && gl()) {
        if (bindless::nativeBindlessTexture()) {
            GLTexture t = GLTexture::create(GL_TEXTURE_2D);
            gl()->glTextureStorage2D(t, kLocalShadowMapLevels, GL_RGBA32F, kLocalShadowMapSize, kLocalShadowMapSize);
            gl()->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
            gl()->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            gl()->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl()->glTextureParameteri(t, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            if (anisotropicFilteringUsable())
                gl()->glTextureParameterf(t, GL_TEXTURE_MAX_ANISOTROPY, 16.0f);
            // The handle is requested after the storage and the sampling parameters are set,
            // because a texture's parameters can no longer be changed once a handle to it exists.
            SGLExtensionTable* ext = currentGLExtensions();
            m_localShadowMaps[size_t(slot)] = t;
            m_localShadowHandles[size_t(slot)] =
                ext && ext->glGetTextureHandleARB ? ext->glGetTextureHandleARB(t) : 0;
            // Moved last: the name and the handle above are read from the wrapper while it still
            // owns the texture.
            m_localShadowOwned[size_t(slot)] = std::move(t);
        } else {
            // A pooled texture gets its sampling settings at creation. A view of 0 leaves the slot
            // unpooled and empty, so the next light that reaches it tries again.
            bindless::PoolSampling sampling;
            sampling.anisotropy = anisotropicFilteringUsable() ? 16.0f : 1.0f;
            const bindless::PooledTexture t = bindless::createPooledTexture(
                GL_TEXTURE_2D, kLocalShadowMapLevels, GL_RGBA32F, kLocalShadowMapSize, kLocalShadowMapSize, 1,
                sampling);
            m_localShadowMaps[size_t(slot)] = t.view;
            m_localShadowPooled[size_t(slot)] = t.view != 0;
            m_localShadowHandles[size_t(slot)] = t.handle;
        }
    }
    // The slot counts as taken even when no texture could be made. Its handle is then 0, which
    // buildFrameBuffers removes before it makes handles resident.
    ++m_counts.localShadowMaps;
    m_shadowHandles.insert(m_localShadowHandles[size_t(slot)]);
    ShadowMap& record = m_shadowMaps.data(m_frameSlot)[slot];
    const double nearPlane = r.minRange;
    // A negative maximum range stands for no limit given and becomes 2000.
    const double farPlane = r.maxRange < 0.0f ? 2000.0 : double(r.maxRange);
    // Dividing by 360 instead of 180 converts to radians and halves the angle in one step: 90
    // degrees gives pi / 4 and a tangent of 1, so the frustum is as wide to each side as the near
    // plane is distant.
    const double halfTan1 = std::tan(double(r.angle1) * 3.14159265358979323846 / 360.0);
    const double halfTan2 = std::tan(double(r.angle2) * 3.14159265358979323846 / 360.0);
    // The vertical axis is flipped: bottom is +, top is -.
    frustum(record.projection, -nearPlane * halfTan1, nearPlane * halfTan1, nearPlane * halfTan2,
            -nearPlane * halfTan2, nearPlane, farPlane);
    record.shadowMap = m_localShadowHandles[size_t(slot)];
    // The index the caller is about to give this light node. It is right only because the caller
    // raises the count after this call.
    record.lightNodeIndex = m_counts.lightNodes;
    record.lightInstanceIndex = -1;
    (void)node;
    return slot;
}

// Turns the visible parts of a prepared object into records of this frame's slot. A mesh part
// becomes one node and a candidate for each sub-mesh with a material, and a light part becomes one
// light node. The matrices are those of the frame preparation, which already lead to the camera.
void CObjectRenderer::appendDynamicObject(SObjectFrameState& object, int visibleTileCount)
{
    (void)visibleTileCount;
    if (object.levelOfDetail < 0)
        return;
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    const SCapacities& capacities = m_parameters.capacities;
    Candidate* candidates = m_candidates.data(m_frameSlot);
    Node* nodes = m_nodes.data(m_frameSlot);
    LightNode* lightNodes = m_lightNodes.data(m_frameSlot);
    const QList<SObjectPart>& parts = object.levelParts;
    // The part states and the parts of the chosen level are two lists paired by index, so the loop
    // stops at the end of the shorter one.
    const int partCount = std::min(parts.size(), object.parts.size());
    // Candidates waiting for the light part they are linked to (part index -> candidate indices).
    QHash<int, QVector<int>> waiting;
    for (int i = 0; i < partCount; ++i) {
        SObjectPartState& instance = object.parts[i];
        if (!instance.visible)
            continue;
        const SObjectPart& part = parts[i];
        if (part.partKind == SObjectPart::MeshPart) {
            // Only this part is passed over when the nodes are full. The loop goes on because
            // later light parts draw on a capacity of their own.
            if (m_counts.nodes >= capacities.nodes)
                continue;
            const SMeshEntry mesh = tables.readMeshEntry(part.resourceId);
            // A sub-mesh needs both a triangle range and a material, so surplus entries of either
            // list are not used.
            const int subMeshes = std::min(mesh.ranges.size(), part.materials.size());
            for (int s = 0; s < subMeshes && m_counts.candidates < capacities.candidates; ++s) {
                const SPartMaterial& pm = part.materials[s];
                if (pm.materialId == kNoMaterial)
                    continue;
                // Gathers the material's texture handles for the draws, which make them resident
                // before sampling.
                tables.readModelEntry(pm.materialId).collectTextureHandles(m_materialHandles);
                Candidate c;
                c.baseVertex = mesh.baseVertex;
                // Ranges count triangles, the index pool counts indices: a mesh starting at index
                // 300 with a range starting at triangle 10 begins at 300 + 3 * 10 = 330.
                c.firstIndex = quint32(mesh.firstIndex) + 3u * mesh.ranges[s].firstTriangle;
                c.count = 3u * mesh.ranges[s].triangleCount;
                c.materialIndex = pm.materialId;
                // The node is written after this loop, at the index the count has now, so the
                // sub-meshes of a part share one node. Raising the node count before the loop ends
                // would break the link.
                c.nodeIndex = quint32(m_counts.nodes);
                c.lightNodeIndex = -1;
                // A sub-mesh can follow a light part of the same object. The light's node index is
                // not known yet, so the candidate is noted and completed when the loop reaches
                // that light, which therefore has to come later in the list. A hidden light part
                // gives -2, which stays distinct from -1 for no link.
                const int linked = pm.linkedLightPart;
                if (linked >= 0 && linked < object.parts.size()) {
                    if (object.parts[linked].visible)
                        waiting[linked].append(m_counts.candidates);
                    else
                        c.lightNodeIndex = -2;
                }
                candidates[m_counts.candidates++] = c;
            }
            Node n;
            storeMatrix(n.modelToTileMatrix, instance.finalTransform);
            n.uv[0] = object.tile.u;
            n.uv[1] = object.tile.v;
            // The matrix already maps to the camera: the node is not posed by a tile's matrix.
            n.tileIndex = -1;
            // The complement marks a part that only casts shadows by a negative index and still
            // works for resource 0: 0 becomes -1 and 5 becomes -6. Applying ~ again gives back the
            // resource.
            n.meshIndex = part.shadowOnly ? ~qint32(part.resourceId) : qint32(part.resourceId);
            // Takes the node index of the last frame that drew the part. This has to be read
            // before the assignment below replaces it with the current one, or the node would
            // refer to itself.
            n.prevTransformIndex = instance.previousNode;
            n.visible = 1;
            instance.previousNode = m_counts.nodes;
            nodes[m_counts.nodes++] = n;
        } else if (part.partKind == SObjectPart::LightPart) {
            // With the light nodes full the light is dropped, and candidates waiting for it keep
            // -1.
            if (m_counts.lightNodes >= capacities.lightNodes)
                continue;
            const SLightEntry light = tables.readLightEntry(part.resourceId);
            // Completes the candidates already in the buffer that were noted for this part. The
            // count is still the index this light node will get.
            const auto linked = waiting.constFind(i);
            if (linked != waiting.constEnd())
                for (int c : *linked)
                    candidates[c].lightNodeIndex = m_counts.lightNodes;
            // Only lights with one of these two flag bits contribute their distribution's handle
            // to those made resident.
            if (light.record.flags & 0x18u)
                m_lightHandles.insert(light.distributionHandle);
            LightNode n;
            storeMatrix(n.modelToTileMatrix, instance.finalTransform);
            n.uv[0] = object.tile.u;
            n.uv[1] = object.tile.v;
            n.tileIndex = -1;
            n.lightIndex = part.resourceId;
            // Must run before the light count is raised below, because the shadow record stores
            // that count as the index of this light.
            n.shadowMapIndex = takeLocalShadowMap(n, light);
            n.fadeLevel = 0;
            n.visible = 1;
            n.instanceIndex = -1;
            lightNodes[m_counts.lightNodes++] = n;
        }
    }
}

// Writes the frame's records and starts their culling. Dynamic objects come first and the visible
// tiles follow behind them in the same buffers. A compute pass then receives the span of each
// copied tile, the light and shadow handles are made resident, and runCulling works on the final
// counts.
void CObjectRenderer::buildFrameBuffers(const QVector<std::shared_ptr<const STileObjects>>& visibleTiles)
{
    // Cleared before the early returns, so a frame without objects does not keep the handles of
    // the one before.
    m_materialHandles.clear();
    m_lightHandles.clear();
    m_shadowHandles.clear();
    if (visibleTiles.isEmpty() && m_frameObjects.isEmpty())
        return;
    if (!m_initialized || !m_nodes.isValid())
        return;
    // Tiles can be present and still hold no nodes. The search stops at the first one that has
    // some, and without any the programs are not even prepared.
    bool anything = !m_frameObjects.isEmpty();
    for (int i = 0; i < visibleTiles.size() && !anything; ++i)
        anything = visibleTiles[i] && visibleTiles[i]->hasNodes();
    if (!anything)
        return;
    ensurePrograms();

    // Dynamic objects are placed before the tiles and so have first claim on the capacities: when
    // space runs short, it is tiles that go missing.
    for (SObjectFrameState* object : m_frameObjects)
        appendDynamicObject(*object, visibleTiles.size());

    // Where a tile's copied records start in the four buffers, how many there are, and the tile's
    // place among the visible ones. Collected in the loop and handed to the fill program
    // afterwards.
    struct SFill
    {
        SFrameCounts offsets;
        SFrameCounts counts;
        int tileIndex;
    };
    QVector<SFill> fills;
    Candidate* candidates = m_candidates.data(m_frameSlot);
    Node* nodes = m_nodes.data(m_frameSlot);
    LightNode* lightNodes = m_lightNodes.data(m_frameSlot);
    PowerLineNode* powerLines = m_powerLineNodes.data(m_frameSlot);
    const QVector<STileResourceEntry>& types = typeCache().staticTypes();
    const SCapacities& capacities = m_parameters.capacities;
    bool overflow = false;
    for (int ti = 0; ti < visibleTiles.size(); ++ti) {
        const STileObjects* tile = visibleTiles[ti].get();
        if (!tile || tile->level > kMaxVectorDataLevel || !tile->hasNodes())
            continue;
        const int tc = tile->candidates.size(), tn = tile->nodes.size(), tl = tile->lightNodes.size(),
                  tp = tile->powerLineNodes.size();
        // A tile goes in whole or not at all, so the four sizes are checked before anything is
        // written. With room for 1000 nodes and 990 used, a tile of 20 nodes is refused even if
        // its candidates would fit.
        if (m_counts.nodes + tn > capacities.nodes || m_counts.candidates + tc > capacities.candidates
            || m_counts.lightNodes + tl > capacities.lightNodes
            || m_counts.powerLineNodes + tp > capacities.powerLineNodes) {
            overflow = true;
            // The warning appears once for a run of overflowing frames. The flag is taken back
            // below, after a frame in which the visible tiles fitted.
            if (!m_tilesOverflowLogged) {
                m_tilesOverflowLogged = true;
                qWarning().noquote() << QStringLiteral(
                                            "Oh no! The object buffers are full: tiles from the %1th of %2 visible "
                                            "tiles on are not drawn (%3 nodes, %4 candidates, %5 light nodes)")
                                            .arg(ti + 1)
                                            .arg(visibleTiles.size())
                                            .arg(m_counts.nodes)
                                            .arg(m_counts.candidates)
                                            .arg(m_counts.lightNodes);
            }
            // Ends the loop instead of skipping one tile: later tiles are left out too, even
            // smaller ones that would fit, as the warning says.
            break;
        }
        m_materialHandles.unite(tile->materialHandles);
        m_lightHandles.unite(tile->lightHandles);
        // Copies the counts as they stand before this tile, which makes them its start offsets. It
        // has to happen before the counts are raised at the end of the loop.
        SFill fill{m_counts, SFrameCounts{tc, tn, tl, tp, 0}, ti};
        std::memcpy(candidates + m_counts.candidates, tile->candidates.constData(), size_t(tc) * sizeof(Candidate));
        std::memcpy(nodes + m_counts.nodes, tile->nodes.constData(), size_t(tn) * sizeof(Node));
        std::memcpy(lightNodes + m_counts.lightNodes, tile->lightNodes.constData(), size_t(tl) * sizeof(LightNode));
        std::memcpy(powerLines + m_counts.powerLineNodes, tile->powerLineNodes.constData(),
                    size_t(tp) * sizeof(PowerLineNode));
        // The tile's nodes were copied as placed. Those of animated parts are now overwritten in
        // the frame's copy with the current pose of their type, and the shared tile stays
        // unchanged.
        for (const SAnimatedPartRef& ref : tile->animatedParts) {
            // The references were stored with the tile while the types live in a table of their
            // own, so type, part and node indices are all checked before use.
            if (ref.typeId >= types.size())
                continue;
            const QList<SObjectPart>& parts = types[ref.typeId].parts;
            if (ref.partIndex >= parts.size())
                continue;
            const SObjectPart& part = parts[ref.partIndex];
            if (part.partKind == SObjectPart::MeshPart && ref.nodeIndex >= 0 && ref.nodeIndex < tn) {
                Node& n = nodes[m_counts.nodes + ref.nodeIndex];
                // The placement is read from the tile and not from the frame's copy, so the pose
                // is applied to the original matrix in each frame and does not add up.
                const Node& placed = tile->nodes[ref.nodeIndex];
                n.visible = part.visible;
                // The part's transform acts first, within the object, and the placement then
                // carries the result into the tile. A hidden part keeps the matrix as placed.
                if (part.visible)
                    storeMatrix(n.modelToTileMatrix, loadMatrix(placed.modelToTileMatrix) * part.finalTransform);
            } else if (part.partKind == SObjectPart::LightPart && ref.nodeIndex >= 0 && ref.nodeIndex < tl) {
                LightNode& n = lightNodes[m_counts.lightNodes + ref.nodeIndex];
                const LightNode& placed = tile->lightNodes[ref.nodeIndex];
                n.visible = part.visible;
                if (part.visible)
                    storeMatrix(n.modelToTileMatrix, loadMatrix(placed.modelToTileMatrix) * part.finalTransform);
            }
        }
        fills.append(fill);
        // Raised only now: up to here the counts served as the base of this tile's records.
        m_counts.candidates += tc;
        m_counts.nodes += tn;
        m_counts.lightNodes += tl;
        m_counts.powerLineNodes += tp;
    }
    if (!overflow)
        m_tilesOverflowLogged = false;

    QOpenGLFunctions_4_5_Compatibility* f = gl();
    // Runs once for each copied tile. Dynamic objects have no entry in the list, so a frame with
    // nothing but them skips this step.
    if (!fills.isEmpty() && programValid(FillBuffers)) {
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_candidates.buffers[m_frameSlot]);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, m_nodes.buffers[m_frameSlot]);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, m_lightNodes.buffers[m_frameSlot]);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 7, m_powerLineNodes.buffers[m_frameSlot]);
        f->glUseProgram(program(FillBuffers));
        for (const SFill& fill : fills) {
            f->glUniform4i(0, fill.offsets.candidates, fill.offsets.nodes, fill.offsets.lightNodes,
                           fill.offsets.powerLineNodes);
            f->glUniform4i(1, fill.counts.candidates, fill.counts.nodes, fill.counts.lightNodes,
                           fill.counts.powerLineNodes);
            f->glUniform1i(2, fill.tileIndex);
            // One dispatch serves all four record kinds, so it is sized by the longest. With 40
            // candidates, 100 nodes and 70 light nodes it takes (100 + 31) / 32 = 4 groups, or 128
            // invocations.
            const int largest = std::max({fill.counts.candidates, fill.counts.nodes, fill.counts.lightNodes,
                                          fill.counts.powerLineNodes});
            dispatchGroups(largest, 32);
        }
        // Makes the filled records visible to the culling passes, which read the same buffers.
        f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        f->glUseProgram(0);
    }
    // The light passes sample the distributions and the local shadow maps through their handles.
    QVector<quint64> handles(m_lightHandles.begin(), m_lightHandles.end());
    // Material handles are not among these: the draw calls make them resident themselves.
    for (quint64 h : m_shadowHandles)
        handles.append(h);
    handles.removeAll(0);
    if (!handles.isEmpty())
        makeTextureHandlesResident(handles);
    runCulling();
}

// Runs the compute passes that turn the frame's records into indirect draws: lights first, then
// nodes, then sub-meshes. The sub-mesh pass comes after the node pass and its barrier, so that it
// can read the node results.
void CObjectRenderer::runCulling()
{
    if (!programValid(IndirectCommand))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    const GLuint cull = program(IndirectCommand);
    // Runs one pass of the shared culling program: the subroutine index selects the pass and
    // uniform 0 carries the number of items, since whole groups can start more invocations than
    // there are items.
    auto pass = [&](ECullPass p, int invocations) {
        const GLuint index = GLuint(p);
        f->glUniform1i(0, invocations);
        // The choice of subroutine does not survive glUseProgram, so it is set for each pass while
        // the program is bound.
        f->glUniformSubroutinesuiv(GL_COMPUTE_SHADER, 1, &index);
        dispatchGroups(invocations, 128);
        // Covers the storage and counters for the following pass and the commands and draw counts
        // for the indirect draws.
        f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
    };
    f->glUseProgram(cull);
    // The check is also needed by the range binding below, because GL rejects a range of size 0.
    if (m_counts.lightNodes > 0) {
        tables.bindLightBuffer();
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 6, m_lightNodes.buffers[m_frameSlot], 0,
                             GLsizeiptr(m_counts.lightNodes) * GLsizeiptr(sizeof(LightNode)));
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 7, m_lightInstances.buffer, 0,
                             GLsizeiptr(lightInstanceRange()) * GLsizeiptr(sizeof(LightInstance)));
        f->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 1, m_lightDrawArguments);
        f->glBindTextureUnit(kLightRangeUnit, m_lightRangeTexture);
        pass(LightPass, m_counts.lightNodes);
    }
    if (m_counts.candidates > 0) {
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_nodeTransforms.buffer);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, m_nodes.buffers[m_frameSlot]);
        tables.bindMeshDescriptorBuffer();
        // The node pass gets the transform buffer under the write index. drawObjects binds the one
        // under the read index to the same binding point.
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPreviousTransformBinding,
                            m_projectionTransforms[size_t(m_writeTransformIndex)].buffer);
        pass(NodePass, m_counts.nodes);
        const quint32 zero = 0;
        // Sets all draw counters to 0 before the sub-mesh pass raises them. The shadow culling
        // counts in the same buffer and does not clear it, so it has to come after this.
        f->glClearNamedBufferData(m_counters.buffer, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
        f->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, m_counters.buffer);
        tables.bindModelBuffer();
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_candidates.buffers[m_frameSlot]);
        f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 9, m_drawCommands.buffer);
        pass(SubMeshPass, m_counts.candidates);
    }
    f->glUseProgram(0);
}

// Makes the vertex array on first need, without holding up the frame. While the mesh pool is not
// ready it returns false, the caller skips its draw, and the next call tries again.
bool CObjectRenderer::ensureMeshVertexArray()
{
    if (m_meshVertexArray.isValid())
        return true;
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    if (!tables.waitForMeshPool(0))
        return false;
    // The configured wait is set to 0 during the creation and then put back, so that a draw call
    // does not spend it.
    const int wait = m_parameters.meshPoolWaitMs;
    m_parameters.meshPoolWaitMs = 0;
    createMeshVertexArray();
    m_parameters.meshPoolWaitMs = wait;
    return m_meshVertexArray.isValid();
}

// Draws the culled sub-meshes with counts that the GPU wrote. The command buffer holds two lists:
// the simple draws from command 0 on, and the complex ones from the command numbered by the
// candidate count.
void CObjectRenderer::drawObjects()
{
    if (m_counts.candidates <= 0 || !ensureMeshVertexArray())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SGLExtensionTable* ext = currentGLExtensions();
    if (!f || !ext || !ext->glMultiDrawElementsIndirectCountARB)
        return;
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    QVector<quint64> materials(m_materialHandles.begin(), m_materialHandles.end());
    // A handle of 0 stands for no texture and must not be made resident.
    materials.removeAll(0);
    makeTextureHandlesResident(materials);
    bindless::bindSlots();
    f->glEnable(GL_DEPTH_TEST);
    f->glEnable(GL_MULTISAMPLE);
    f->glEnable(GL_SAMPLE_ALPHA_TO_COVERAGE);
    f->glDisable(GL_SCISSOR_TEST);
    f->glDisable(GL_BLEND);
    f->glDepthMask(GL_TRUE);
    tables.bindModelBuffer();
    tables.bindLightBuffer();
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_candidates.buffers[m_frameSlot]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_nodeTransforms.buffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, m_nodes.buffers[m_frameSlot]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 6, m_lightNodes.buffers[m_frameSlot]);
    // Replaces the write buffer that the node pass left at this binding point.
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kPreviousTransformBinding,
                        m_projectionTransforms[size_t(m_readTransformIndex)].buffer);
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, m_counters.buffer);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_drawCommands.buffer);
    f->glBindVertexArray(m_meshVertexArray);
    // Complex draws start behind the place reserved for the simple ones: with 500 candidates the
    // first is command 500. The number drawn is the GPU's counter, held to the limit. Face culling
    // is off here and on for the simple list.
    if (programValid(Object3D) && complexDrawLimit() > 0) {
        f->glDisable(GL_CULL_FACE);
        f->glUseProgram(program(Object3D));
        ext->glMultiDrawElementsIndirectCountARB(
            GL_TRIANGLES, CResourceTables::kPoolIndexType,
            reinterpret_cast<const void*>(GLintptr(m_counts.candidates) * GLintptr(sizeof(IndirectDraw))),
            GLintptr(kComplexDrawCounterOffset), complexDrawLimit(), sizeof(IndirectDraw));
    }
    if (programValid(Object3DNoGeometry) && simpleDrawLimit() > 0) {
        f->glFrontFace(GL_CCW);
        f->glEnable(GL_CULL_FACE);
        f->glCullFace(GL_BACK);
        f->glUseProgram(program(Object3DNoGeometry));
        ext->glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, CResourceTables::kPoolIndexType, nullptr,
                                                 GLintptr(kSimpleDrawCounterOffset), simpleDrawLimit(),
                                                 sizeof(IndirectDraw));
    }
    // A draw-count buffer left bound limits later plain indirect draws on some drivers.
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
    // The bindings and the states for face culling and alpha to coverage are undone, so that later
    // passes do not inherit them.
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
    f->glDisable(GL_CULL_FACE);
    f->glDisable(GL_SAMPLE_ALPHA_TO_COVERAGE);
}

// Culls the frame's records again, this time for shadows, in a node pass followed by a sub-mesh
// pass. It relies on buildFrameBuffers having written the records and on runCulling having cleared
// the counters. The two switches leave out sun or local shadows.
void CObjectRenderer::cullShadowCasters(bool globalShadowsOff, bool localShadowsOff)
{
    if (m_counts.candidates <= 0 || !programValid(IndirectCommand))
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    const GLuint cull = program(IndirectCommand);
    f->glUseProgram(cull);
    f->glUniform1i(f->glGetUniformLocation(cull, "globalShadowsOff"), globalShadowsOff ? 1 : 0);
    f->glUniform1i(f->glGetUniformLocation(cull, "localShadowsOff"), localShadowsOff ? 1 : 0);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_nodeTransforms.buffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, m_nodes.buffers[m_frameSlot]);
    tables.bindMeshDescriptorBuffer();
    tables.bindModelBuffer();
    if (m_counts.lightNodes > 0) {
        tables.bindLightBuffer();
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 6, m_lightNodes.buffers[m_frameSlot], 0,
                             GLsizeiptr(m_counts.lightNodes) * GLsizeiptr(sizeof(LightNode)));
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 7, m_lightInstances.buffer, 0,
                             GLsizeiptr(lightInstanceRange()) * GLsizeiptr(sizeof(LightInstance)));
    }
    // Bound only when there are maps, since a range of size 0 is an error.
    if (m_counts.localShadowMaps > 0)
        f->glBindBufferRange(GL_UNIFORM_BUFFER, 13, m_shadowMaps.buffers[m_frameSlot], 0,
                             GLsizeiptr(m_counts.localShadowMaps) * GLsizeiptr(sizeof(ShadowMap)));
    GLuint index = ShadowNodePass;
    f->glUniform1i(0, m_counts.nodes);
    f->glUniform1i(1, m_counts.localShadowMaps);
    f->glUniformSubroutinesuiv(GL_COMPUTE_SHADER, 1, &index);
    dispatchGroups(m_counts.nodes, 128);
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    // The old commands are about to be replaced, so the driver need not preserve them or wait for
    // draws that still read them.
    f->glInvalidateBufferData(m_shadowDrawCommands.buffer);
    f->glInvalidateBufferData(m_localShadowDrawCommands.buffer);
    f->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, m_counters.buffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_candidates.buffers[m_frameSlot]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, m_shadowDrawCommands.buffer);
    // Each map has a fixed block of commands: with 1024 a map, three maps bind 3072 commands.
    // renderLocalShadowMaps finds a map's block by the same product.
    if (m_counts.localShadowMaps > 0)
        f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 14, m_localShadowDrawCommands.buffer, 0,
                             GLsizeiptr(m_counts.localShadowMaps) * kLocalShadowDrawsPerMap
                                 * GLsizeiptr(sizeof(IndirectDraw)));
    index = ShadowSubMeshPass;
    f->glUniform1i(0, m_counts.candidates);
    f->glUniformSubroutinesuiv(GL_COMPUTE_SHADER, 1, &index);
    dispatchGroups(m_counts.candidates, 128);
    f->glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_ATOMIC_COUNTER_BARRIER_BIT | GL_COMMAND_BARRIER_BIT);
    f->glUseProgram(0);
    // Opens the way for drawShadowCasters, and tells renderLocalShadowMaps that it need not run
    // the culling itself.
    m_shadowsCulled = true;
}

// Draws the shadow casters into the framebuffer the caller has bound. It needs a finished
// cullShadowCasters, which supplies both the commands and their count.
void CObjectRenderer::drawShadowCasters()
{
    if (m_counts.candidates <= 0 || !m_shadowsCulled || !programValid(Object3DShadow) || !ensureMeshVertexArray())
        return;
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SGLExtensionTable* ext = currentGLExtensions();
    if (!f || !ext || !ext->glMultiDrawElementsIndirectCountARB)
        return;
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    // Cut-out materials are sampled for their opacity.
    QVector<quint64> materials(m_materialHandles.begin(), m_materialHandles.end());
    materials.removeAll(0);
    makeTextureHandlesResident(materials);
    bindless::bindSlots();
    tables.bindModelBuffer();
    // The maximum draw count further down is the smaller of the candidate count and the buffer's
    // capacity, so a higher counter value cannot make the draw read past the commands.
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_candidates.buffers[m_frameSlot]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_nodeTransforms.buffer);
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, m_counters.buffer);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_shadowDrawCommands.buffer);
    f->glBindVertexArray(m_meshVertexArray);
    // Faces turned away are dropped by the program (two-sided materials keep theirs).
    f->glDisable(GL_CULL_FACE);
    f->glUseProgram(program(Object3DShadow));
    ext->glMultiDrawElementsIndirectCountARB(GL_TRIANGLES, CResourceTables::kPoolIndexType, nullptr,
                                             GLintptr(kShadowCounterOffset),
                                             std::min(m_counts.candidates, m_parameters.capacities.shadowDrawCommands),
                                             sizeof(IndirectDraw));
    f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
    f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    f->glBindVertexArray(0);
    f->glUseProgram(0);
}

// Renders the local shadow maps handed out this frame, one slot at a time, through a shared target
// that is made on first use. The resolve program and the exponents are passed on to that target.
void CObjectRenderer::renderLocalShadowMaps(GLuint resolveProgram, const QVector2D& exponents)
{
    const int maps = m_counts.localShadowMaps;
    if (maps <= 0 || m_counts.candidates <= 0 || !programValid(Object3DShadowLocal) || !ensureMeshVertexArray())
        return;
    // Without sun shadows this frame the culling has not run: local maps only.
    if (!m_shadowsCulled)
        cullShadowCasters(true, false);
    QOpenGLFunctions_4_5_Compatibility* f = gl();
    SGLExtensionTable* ext = currentGLExtensions();
    // The flag is tested again because the culling started above returns without setting it when
    // its program is not valid.
    if (!f || !ext || !ext->glMultiDrawElementsIndirectCountARB || !m_shadowsCulled)
        return;
    if (!m_localShadowTarget) {
        // Four samples are the aim, fewer if the context allows fewer. The preset value stands in
        // case the query leaves it untouched.
        GLint samples = 4;
        f->glGetIntegerv(GL_MAX_SAMPLES, &samples);
        // The object is kept even if its set-up fails, so the warning comes once and later frames
        // stop at the framebuffer test below.
        m_localShadowTarget = std::make_unique<CLocalShadowMaps>(kLocalShadowMapSize, kLocalShadowMapCapacity);
        if (!m_localShadowTarget->initialize(std::min(4, int(samples))))
            qWarning() << "object renderer: the local shadow target could not be made; local shadows are not drawn";
    }
    if (m_localShadowTarget->framebuffer() == 0)
        return;
    CResourceTables& tables = m_tables ? *m_tables : resourceTables();
    QVector<quint64> materials(m_materialHandles.begin(), m_materialHandles.end());
    materials.removeAll(0);
    makeTextureHandlesResident(materials);
    bindless::bindSlots();
    tables.bindModelBuffer();
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, m_candidates.buffers[m_frameSlot]);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 2, m_nodeTransforms.buffer);
    f->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 4, m_nodes.buffers[m_frameSlot]);
    // At least one record is bound, because a range of size 0 is an error.
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 6, m_lightNodes.buffers[m_frameSlot], 0,
                         GLsizeiptr(std::max(1, m_counts.lightNodes)) * GLsizeiptr(sizeof(LightNode)));
    f->glBindBufferRange(GL_SHADER_STORAGE_BUFFER, 7, m_lightInstances.buffer, 0,
                         GLsizeiptr(std::max(1, lightInstanceRange())) * GLsizeiptr(sizeof(LightInstance)));
    f->glBindBufferRange(GL_UNIFORM_BUFFER, 13, m_shadowMaps.buffers[m_frameSlot], 0,
                         GLsizeiptr(kLocalShadowMapCapacity) * GLsizeiptr(sizeof(ShadowMap)));
    // The local variable hides the member function of the same name, which is why the call needs
    // this->.
    const GLuint program = this->program(Object3DShadowLocal);
    // The frame's target and viewport come back afterwards.
    GLint framebuffer = 0, viewport[4] = {0, 0, 0, 0};
    f->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    f->glGetIntegerv(GL_VIEWPORT, viewport);
    // The first function supplies the texture of a slot, the second draws that slot's casters. The
    // second binds its program, buffers and vertex array on each call and releases them at the
    // end, so it does not depend on what is bound between two maps.
    m_localShadowTarget->render(
        maps, [this](int slot) { return localShadowMapTexture(slot); }, resolveProgram, exponents,
        [&](int slot) {
            f->glUseProgram(program);
            // Tells the program which map is being drawn. The same slot picks the block of
            // commands and the counter below.
            f->glUniform1i(0, slot);
            f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, m_counters.buffer);
            f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, m_localShadowDrawCommands.buffer);
            f->glBindVertexArray(m_meshVertexArray);
            // Map i's commands start at i x 1024; its count is shadow counter 4 + i, the one the culling raised.
            ext->glMultiDrawElementsIndirectCountARB(
                GL_TRIANGLES, CResourceTables::kPoolIndexType,
                reinterpret_cast<const void*>(GLintptr(slot) * kLocalShadowDrawsPerMap * GLintptr(sizeof(IndirectDraw))),
                GLintptr(kShadowCounterOffset + 4 * (kCascadeCount + slot)), kLocalShadowDrawsPerMap,
                sizeof(IndirectDraw));
            f->glBindBuffer(GL_PARAMETER_BUFFER_ARB, 0);
            f->glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
            f->glBindVertexArray(0);
            f->glUseProgram(0);
        });
    f->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(framebuffer));
    f->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}
