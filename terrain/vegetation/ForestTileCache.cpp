// The forest renderer's tile cache: the vegetation descriptions of prepared tiles (TileVegetation.h) into the
// species geometry, the tree resources with their imposter captures, the grass kinds and the vegetation types with
// their canopy atlases or field textures.
//
// Ids index 256-entry tables and arrive from peers: an id outside a table is refused with one log line per tile.
// Tiles repeat their descriptions: the same bytes under the same id change nothing, other bytes replace the earlier
// entry and free what it held (displacement textures, imposter captures and their material slots, canopy atlases),
// so nothing grows while tiles come and go. Species geometry is rewritten in place when it fits the room of the
// earlier copy, else appended; when the buffers are full the species are packed together again.
#include "terrain/vegetation/ForestTileCache.h"

#include "app/BindlessSubstitute.h"
#include "app/BindlessTexture.h"
#include "app/GLCurrent.h"
#include "app/GLObject.h"
#include "app/IContextProvider.h"
#include "app/IViewer.h"
#include "app/SGLExtensionTable.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/PreparedTileData.h"
#include "terrain/vegetation/ForestTables.h"
#include "terrain/vegetation/TileVegetation.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cstring>

namespace forest
{
namespace
{
constexpr int kMaxId = CForestRenderer::kTableEntries - 1;

void storeMatrix(float* out, const QQuaternion& q)
{
    // QMatrix4x4 keeps its 16 floats column by column, and they are copied in that layout. The
    // destination must have room for all 16.
    QMatrix4x4 m;
    m.rotate(q);
    std::memcpy(out, m.constData(), 16 * sizeof(float));
}

// Parent indices stay relative to the species' first trunk until the records are written.
TrunkBlock packTrunk(const STreeRecord& r)
{
    TrunkBlock b;
    storeMatrix(b.rotationMatrixLocal, r.localRotation);
    storeMatrix(b.rotationMatrixGlobal, r.globalRotation);
    b.r0 = r.r0;
    b.r1 = r.r1;
    // Only a parent of kind 0 is kept as an index; any other parent, or none, becomes -1, which
    // the later offset step leaves alone. The displacement handle is not set here, as
    // addTreeSpecies fills it in once the trunk has a place in the buffer.
    b.parentIndex = r.parent >= 0 && r.parentKind == 0 ? r.parent : -1;
    b.coordInParent01 = r.coordInParent01;
    b.length = r.length;
    b.albedoMeterSize = 1.0f;
    b.tessLevelRadial = r.radialSegments;
    b.tessLevelLinear = r.segments;
    b.windIndex = r.index;
    b.graphIndex = r.nodeKey;
    return b;
}

LeafBlock packLeaf(const STreeRecord& r)
{
    LeafBlock b;
    storeMatrix(b.rotationMatrixLocal, r.localRotation);
    storeMatrix(b.rotationMatrixGlobal, r.globalRotation);
    // This index counts trunks, not leaves, so storeSpeciesGeometry shifts it by the species'
    // trunk offset.
    b.parentIndex = r.parent >= 0 && r.parentKind == 0 ? r.parent : -1;
    b.coordInParent01 = r.coordInParent01;
    b.length = r.length;
    b.lawIndex = r.law;
    b.tessLevel = r.segments;
    b.graphIndex = r.nodeKey;
    // Laws 2 and 3 keep the unrotated square with no shift. Any other law gets the matrix that
    // sends (1, 0) to (1, 1) and (0, 1) to (-1, 1), together with a shift of one half.
    if (r.law == 2 || r.law == 3) {
        const float identity[4] = {1.0f, 0.0f, 0.0f, 1.0f};
        std::memcpy(b.rotMat, identity, sizeof identity);
        b.shift = 0.0f;
    } else {
        const float diamond[4] = {1.0f, 1.0f, -1.0f, 1.0f}; // columns (1, 1) and (-1, 1)
        std::memcpy(b.rotMat, diamond, sizeof diamond);
        b.shift = 0.5f;
    }
    return b;
}

// A 1-D RGB32F texture of a trunk's displacement points (linear, clamped) with a resident handle; none when every
// point is zero (a handle of 0 reads as straight).
SForestTexture displacementTexture(const std::vector<QVector3D>& points)
{
    SForestTexture out;
    QOpenGLFunctions_4_5_Compatibility* f = currentGLFunctions();
    // An empty list also counts as straight, so no texture of width 0 is ever requested. Callers
    // must accept a result without texture or handle.
    const bool bent = std::any_of(points.begin(), points.end(), [](const QVector3D& p) { return !p.isNull(); });
    if (!f || !bent)
        return out;
    const int width = int(points.size());
    std::vector<float> data;
    data.reserve(points.size() * 3);
    for (const QVector3D& p : points)
        data.insert(data.end(), {p.x(), p.y(), p.z()});
    if (bindless::substituteActive()) {
        bindless::PoolSampling sampling;
        sampling.minFilter = GL_LINEAR;
        const bindless::PooledTexture pooled =
            bindless::createPooledTexture(GL_TEXTURE_1D, 1, GL_RGB32F, width, 1, 1, sampling);
        out.texture = pooled.view;
        out.handle = pooled.handle;
    } else {
        GLuint t = 0;
        f->glCreateTextures(GL_TEXTURE_1D, 1, &t);
        f->glTextureStorage1D(t, 1, GL_RGB32F, width);
        // The sampling parameters have to be set before the handle is taken: once a texture has a
        // bindless handle, its parameters can no longer be changed.
        f->glTextureParameteri(t, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTextureParameteri(t, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        f->glTextureParameteri(t, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        SGLExtensionTable* ext = currentGLExtensions();
        out.texture = t;
        out.handle = ext && ext->glGetTextureHandleARB ? ext->glGetTextureHandleARB(t) : 0;
        if (out.handle && ext->glMakeTextureHandleResidentARB)
            ext->glMakeTextureHandleResidentARB(out.handle);
    }
    // Uploading after the handle exists is allowed, because a handle freezes the texture's state
    // but not its texels. Both branches above share this upload.
    if (out.texture)
        f->glTextureSubImage1D(out.texture, 0, 0, width, GL_RGB, GL_FLOAT, data.data());
    return out;
}

void releaseTexture(SForestTexture& t)
{
    // A handle is made non-resident before its texture goes away, and a pooled texture goes back
    // to its pool instead of being deleted here. The struct is cleared at the end, so a second
    // call on it finds nothing to free.
    if (t.texture && currentGLFunctions()) {
        if (bindless::substituteActive()) {
            bindless::releasePooledTexture(t.texture);
        } else {
            SGLExtensionTable* ext = currentGLExtensions();
            if (t.handle && ext && ext->glMakeTextureHandleNonResidentARB)
                ext->glMakeTextureHandleNonResidentARB(t.handle);
            GLTexture::adopt(t.texture).reset();
        }
    }
    t = SForestTexture();
}

void collectModelHandles(int materialIndex, QSet<quint64>& handles)
{
    if (materialIndex == kNoMaterial)
        return;
    // Handles are added to the set, so several materials can be gathered by repeated calls. Zero
    // stands for an absent texture and is taken out, since it must not be made resident.
    readModelEntry(materialIndex).collectTextureHandles(handles);
    handles.remove(0);
}

template <typename T>
bool writeRecord(SMappedBuffer& buffer, int index, const T& block)
{
    // An index outside the buffer, or a buffer that is not mapped, leaves memory untouched and
    // reports false.
    if (index < 0 || index >= buffer.capacity || !buffer.storage.pointer)
        return false;
    buffer.data<T>()[index] = block;
    // The count is the highest written index plus one, not the number of records written: writing
    // index 9 into an empty buffer makes it 10. It does not shrink when a record is overwritten
    // with an empty one.
    buffer.count = std::max(buffer.count, index + 1);
    return true;
}

void makeResident(const QSet<quint64>& handles)
{
    makeTextureHandlesResident(QVector<quint64>(handles.begin(), handles.end()));
    bindless::bindSlots();
}
} // namespace

// ---- tile ----

void CForestRenderer::updateTileCache(const PreparedTileData* data)
{
    if (!data || !m_initialized)
        return;
    // The additions below create and delete textures and may draw captures, so the viewer's
    // context has to be current first.
    if (IViewer* viewer = m_view ? viewerOf(m_view) : nullptr)
        viewer->makeCurrent();
    const SVector3DTile& t = data->vectorTile;
    int refused = 0;
    QString firstRefusal;
    const auto refuse = [&](const char* list, int id) {
        if (refused++ == 0)
            firstRefusal = QStringLiteral("%1 %2").arg(QLatin1String(list)).arg(id);
    };
    // The four passes follow the dependencies. A tree resource copies its species' radii and notes
    // its version, and a forest type's atlas reads the tree resources, so species come before
    // resources and resources before types.
    for (const auto& e : treeSpeciesList(t)) {
        if (e.first > kMaxId)
            refuse("tree species", e.first);
        else
            addTreeSpecies(e.first, e.second);
    }
    for (const auto& e : treeResourceList(t)) {
        if (e.first > kMaxId)
            refuse("tree resource", e.first);
        else
            addTreeResource(e.first, e.second);
    }
    for (const auto& e : grassKindList(t)) {
        if (e.first > kMaxId)
            refuse("grass kind", e.first);
        else
            addGrassKind(e.first, e.second);
    }
    for (const auto& e : firstVegetationTypeList(t)) {
        if (e.first > kMaxId)
            refuse("vegetation type", e.first);
        else
            addVegetationType(e.first, e.second);
    }
    // These ids are checked by addVegetationType itself. Since this list is read last, a readable
    // description here replaces one that the first list gave under the same id.
    for (const auto& e : secondVegetationTypeList(t))
        addVegetationType(e.first, e.second);
    if (refused > 0)
        qWarning().noquote() << QStringLiteral("forest renderer: tile %1: %2 vegetation descriptions with an id above "
                                               "%3 refused (first: %4)")
                                    .arg(t.key)
                                    .arg(refused)
                                    .arg(kMaxId)
                                    .arg(firstRefusal);
}

// ---- species ----

bool CForestRenderer::addTreeSpecies(int id, const QByteArray& description)
{
    if (!m_initialized)
        return false;
    if (id < 0 || id > kMaxId) {
        qWarning() << "forest renderer: tree species id" << id << "lies outside the species table; refused";
        return false;
    }
    if (!m_cache)
        m_cache = std::make_unique<STileCacheState>();
    STileCacheState::SSpecies& s = m_cache->species[size_t(id)];
    // Unchanged bytes leave the version alone, so tree resources that use this species stay valid
    // and are not captured again.
    if (s.present && s.description == description)
        return true;

    STreeSpeciesRecord record;
    if (!readTreeSpecies(description, &record))
        qWarning() << "forest renderer: tree species" << id << "description of" << description.size()
                   << "bytes is cut short; generated from its" << record.nodes.size() << "complete nodes";
    // The generator is shared by all species, so its earlier result and nodes are cleared first.
    // Seed and nodes must both be in place before generate runs.
    m_generator.reset();
    m_generator.clearNodes();
    m_generator.setSeed(record.seed);
    for (const STreeNode& node : record.nodes)
        m_generator.insertNode(node);
    m_generator.generate(0);

    // Keep the previous copy until the new one has a place.
    STileCacheState::SSpecies next;
    next.present = true;
    next.description = description;
    // The raised version is what tells addTreeResource that its captures show an older shape. A
    // resource that noted version 1 no longer matches once this becomes 2, even if its own bytes
    // are the same.
    next.version = s.version + 1;
    for (const STreeRecord& r : m_generator.trunks())
        next.trunks.push_back(packTrunk(r));
    for (const STreeRecord& r : m_generator.leaves())
        next.leaves.push_back(packLeaf(r));
    // The new copy inherits the place and room of the old one, which is how storeSpeciesGeometry
    // can tell whether it may overwrite in place. A species seen for the first time has no room
    // and is appended.
    next.trunkOffset = s.trunkOffset;
    next.leafOffset = s.leafOffset;
    next.trunkRoom = s.present ? s.trunkRoom : 0;
    next.leafRoom = s.present ? s.leafRoom : 0;
    std::swap(s, next); // next holds the previous copy now
    // A refusal happens before any buffer or offset is changed, so swapping back restores the
    // earlier species completely. Its old description also returns, which means the refused bytes
    // are tried again when another tile brings them.
    if (!storeSpeciesGeometry(id)) {
        std::swap(s, next);
        return false;
    }
    // The old displacement textures may go only now that the new geometry is stored; before that,
    // a refusal could still have handed them back to the entry.
    for (SForestTexture& t : next.displacement)
        releaseTexture(t);
    // The displacement maps of the new trunks.
    const auto& trunks = m_generator.trunks();
    for (size_t i = 0; i < trunks.size(); ++i) {
        const SForestTexture d = displacementTexture(trunks[i].displacement);
        // The handle is written twice, because the buffer record was already stored without it.
        // The copy kept in s.trunks matters later: packing rewrites the buffers from these copies,
        // and a handle missing there would turn bent trunks straight.
        s.trunks[i].displacementMap = d.handle;
        if (d.texture)
            s.displacement.push_back(d);
        m_trunkGeometry.data<TrunkBlock>()[s.trunkOffset + int(i)].displacementMap = d.handle;
    }

    STreeSpecies entry;
    entry.mesh.trunkOffset = s.trunkOffset;
    entry.mesh.leafOffset = s.leafOffset;
    entry.mesh.trunkCount = int(s.trunks.size());
    entry.mesh.leafCount = int(s.leaves.size());
    entry.boundingSphereRadius = m_generator.boundingSphereRadius();
    entry.horRadius = m_generator.horizontalRadius();
    entry.vertRadius = m_generator.verticalRadius();
    // The table grows on demand, so ids that were skipped hold default entries without geometry.
    if (int(m_species.size()) <= id)
        m_species.resize(size_t(id) + 1);
    m_species[size_t(id)] = entry;
    writeRecord(m_meshes, id, entry.mesh);
    // Resources of this species that are described already keep their radii in step.
    for (int r = 0; r < kTableEntries; ++r) {
        const STileCacheState::SResource& res = m_cache->resources[size_t(r)];
        // Only the radii are brought up to date here. The imposters of the old shape stay until
        // the resource is described again and addTreeResource notices the new species version.
        if (res.present && res.record.species == id && r < m_treeResources.count) {
            TreeResourceBlock& b = m_treeResources.data<TreeResourceBlock>()[r];
            b.boundingSphereRadius = entry.boundingSphereRadius;
            b.horRadius = entry.horRadius;
            b.vertRadius = entry.vertRadius;
        }
    }
    return true;
}

// Places the records of species id (already in the cache state) into the geometry buffers: in the room of its
// previous copy when they fit there, else at the end, else after packing every species together. False (logged)
// when they cannot fit at all.
bool CForestRenderer::storeSpeciesGeometry(int id)
{
    STileCacheState::SSpecies& s = m_cache->species[size_t(id)];
    const int nt = int(s.trunks.size());
    const int nl = int(s.leaves.size());
    // Both parts must fit, or both move: with room for 100 trunks and 400 leaves, a new copy of 90
    // and 450 is appended as a whole. The last condition sends a species that has no room yet to
    // the append path, even when it has no records at all.
    const bool inPlace = s.trunkRoom >= nt && s.leafRoom >= nl && (s.trunkRoom > 0 || s.leafRoom > 0);
    if (!inPlace) {
        if (m_trunkGeometry.count + nt > m_trunkGeometry.capacity
            || m_leafGeometry.count + nl > m_leafGeometry.capacity) {
            // Pack the species together; only species of the tile cache can move.
            int trunksNeeded = nt;
            int leavesNeeded = nl;
            bool movable = true;
            // Adds up what all species would need when packed without gaps. The species being
            // stored was counted at the start with its new size, so its entry is skipped here.
            for (int k = 0; k < int(m_species.size()); ++k) {
                const auto& other = m_cache->species[size_t(k)];
                if (k == id)
                    continue;
                if (other.present) {
                    trunksNeeded += int(other.trunks.size());
                    leavesNeeded += int(other.leaves.size());
                } else if (m_species[size_t(k)].mesh.trunkCount > 0 || m_species[size_t(k)].mesh.leafCount > 0) {
                    // Such a species has geometry in the buffers but no copy in the cache. Its
                    // records could not be written at a new place, so packing is ruled out.
                    movable = false;
                }
            }
            if (!movable || trunksNeeded > m_trunkGeometry.capacity || leavesNeeded > m_leafGeometry.capacity) {
                qWarning() << "forest renderer: tree species" << id << "of" << nt << "trunks and" << nl
                           << "leaves does not fit in the geometry buffers of" << m_trunkGeometry.capacity
                           << "records; refused";
                return false;
            }
            // Packing writes from the cached copies rather than moving records within the buffer,
            // so old and new places may overlap freely. Rooms shrink to the exact size: a species
            // of 80 trunks in a room of 100 gets 80, and the spare 20 are gained.
            int trunkAt = 0;
            int leafAt = 0;
            for (int k = 0; k < kTableEntries; ++k) {
                auto& other = m_cache->species[size_t(k)];
                if (k == id || !other.present)
                    continue;
                other.trunkOffset = trunkAt;
                other.leafOffset = leafAt;
                other.trunkRoom = int(other.trunks.size());
                other.leafRoom = int(other.leaves.size());
                trunkAt += other.trunkRoom;
                leafAt += other.leafRoom;
                TrunkBlock* t = m_trunkGeometry.data<TrunkBlock>() + other.trunkOffset;
                // The record is taken by value so that the cached copy keeps its relative parent.
                // With a trunk offset of 500, parent 1 becomes 501 in the buffer and remains 1 in
                // the cache, ready for the next packing.
                for (TrunkBlock b : other.trunks) {
                    if (b.parentIndex >= 0)
                        b.parentIndex += other.trunkOffset;
                    *t++ = b;
                }
                LeafBlock* l = m_leafGeometry.data<LeafBlock>() + other.leafOffset;
                for (LeafBlock b : other.leaves) {
                    // A leaf hangs on a trunk, so its parent moves with the trunk offset and not
                    // with the leaf offset.
                    if (b.parentIndex >= 0)
                        b.parentIndex += other.trunkOffset;
                    *l++ = b;
                }
                // Moved geometry is useless to the draws until the mesh records name the new
                // offsets, so the species table and the mesh buffer are updated along with it.
                if (k < int(m_species.size())) {
                    MeshBlock& mesh = m_species[size_t(k)].mesh;
                    mesh.trunkOffset = other.trunkOffset;
                    mesh.leafOffset = other.leafOffset;
                    writeRecord(m_meshes, k, mesh);
                }
            }
            // The species being stored was left out of the packing, and its previous records may
            // be overwritten by now. That is acceptable because the fit was proven above, so the
            // append below cannot fail.
            m_trunkGeometry.count = trunkAt;
            m_leafGeometry.count = leafAt;
            qDebug() << "forest renderer: species geometry packed to" << trunkAt << "trunk and" << leafAt
                     << "leaf records";
        }
        // A species that outgrew its room leaves the old one unused; that space comes back at the
        // next packing.
        s.trunkOffset = m_trunkGeometry.count;
        s.leafOffset = m_leafGeometry.count;
        s.trunkRoom = nt;
        s.leafRoom = nl;
        m_trunkGeometry.count += nt;
        m_leafGeometry.count += nl;
    }
    TrunkBlock* t = m_trunkGeometry.data<TrunkBlock>() + s.trunkOffset;
    for (TrunkBlock b : s.trunks) {
        if (b.parentIndex >= 0)
            b.parentIndex += s.trunkOffset;
        *t++ = b;
    }
    LeafBlock* l = m_leafGeometry.data<LeafBlock>() + s.leafOffset;
    for (LeafBlock b : s.leaves) {
        if (b.parentIndex >= 0)
            b.parentIndex += s.trunkOffset;
        *l++ = b;
    }
    return true;
}

// ---- tree resources ----

bool CForestRenderer::addTreeResource(int index, const QByteArray& description)
{
    if (!m_initialized)
        return false;
    if (index < 0 || index > kMaxId) {
        qWarning() << "forest renderer: tree resource index" << index << "lies outside the resource table; refused";
        return false;
    }
    if (!m_cache)
        m_cache = std::make_unique<STileCacheState>();
    STileCacheState::SResource& res = m_cache->resources[size_t(index)];
    STreeResourceRecord record;
    if (!readTreeResource(description, &record))
        qWarning() << "forest renderer: tree resource" << index << "record of" << description.size()
                   << "bytes is cut short; its missing fields read as 0";
    if (record.species > kMaxId) {
        qWarning() << "forest renderer: tree resource" << index << "names species" << record.species
                   << "outside the species table; refused";
        return false;
    }
    const quint32 speciesVersion = m_cache->species[record.species].version;
    // All three must agree for the captures to be still good. The version catches a species that
    // was redefined, or described for the first time, after this resource was captured.
    if (res.present && res.description == description && res.speciesVersion == speciesVersion)
        return true;

    // Room for the captures: the resource's own slots come back first.
    const int needed = 1 + (record.hasAutumn() ? 1 : 0) + (record.hasWinter() ? 1 : 0);
    int freeSlots = 0;
    for (bool used : m_cache->imposterSlotUsed)
        freeSlots += used ? 0 : 1;
    // The slots this resource holds are released further down, so they count as free. With no
    // other slot left, a resource holding two can be replaced by one needing two but not by one
    // needing three. A refusal here leaves the earlier resource in use.
    for (int slot : res.materialSlots)
        freeSlots += slot >= 0 ? 1 : 0;
    if (freeSlots < needed) {
        qWarning() << "forest renderer: tree resource" << index << "needs" << needed
                   << "imposter materials but the table of" << kImposterMaterials << "is full; refused";
        return false;
    }
    // Queued captures go first. A job left in the queue would later write its result into a slot
    // that may by then belong to another resource.
    cancelResourceCaptures(index);
    for (int c = 0; c < 3; ++c) {
        releaseImposters(res.captures[size_t(c)]);
        if (res.materialSlots[size_t(c)] >= 0) {
            m_cache->imposterSlotUsed[size_t(res.materialSlots[size_t(c)])] = false;
            // The emptied record keeps the material table from naming handles of the imposters
            // that were just released.
            writeRecord(m_imposterMaterials, res.materialSlots[size_t(c)], TreeImposterMaterialBlock());
        }
        res.materialSlots[size_t(c)] = -1;
    }
    res.present = true;
    res.description = description;
    res.record = record;
    res.speciesVersion = speciesVersion;
    res.materialHandles.clear();
    collectModelHandles(record.trunkMaterial, res.materialHandles);
    collectModelHandles(record.branchMaterial, res.materialHandles);
    collectModelHandles(record.autumnBranchMaterial, res.materialHandles);
    collectModelHandles(record.winterBranchMaterial, res.materialHandles);

    // A species that has not been described yet gives default radii here; addTreeSpecies fills in
    // the radii of described resources when it arrives.
    const STreeSpecies species = record.species < m_species.size() ? m_species[record.species] : STreeSpecies();
    TreeResourceBlock block;
    block.formType = record.species;
    // Two material indices share one 32-bit word, the first in the low half. Trunk 5 and branch 7
    // give 0x00070005.
    block.trunkIndex_branchIndex = quint32(record.trunkMaterial) | (quint32(record.branchMaterial) << 16);
    block.branchAutumnIndex_branchWinterIndex =
        quint32(record.autumnBranchMaterial) | (quint32(record.winterBranchMaterial) << 16);
    block.boundingSphereRadius = species.boundingSphereRadius;
    block.horRadius = species.horRadius;
    block.vertRadius = species.vertRadius;

    // Each capture takes an imposter material slot now; the captures themselves are queued. Until the last one is
    // done the resource's record stays empty (it draws nothing).
    const auto take = [&](int which, int branchMaterial, bool autumn) {
        // The search cannot run off the end: the count above proved that enough slots are free,
        // once this resource's own were returned.
        const auto slot = std::find(m_cache->imposterSlotUsed.begin(), m_cache->imposterSlotUsed.end(), false);
        const int s = int(slot - m_cache->imposterSlotUsed.begin());
        *slot = true;
        res.materialSlots[size_t(which)] = s;
        auto job = std::make_unique<SCaptureJob>();
        job->resource = index;
        job->which = which;
        job->slot = s;
        job->ref.species = int(record.species);
        job->ref.trunkMaterial = record.trunkMaterial;
        job->ref.branchMaterial = branchMaterial;
        job->ref.autumn = autumn;
        m_captureJobs.push_back(std::move(job));
        ++res.pendingCaptures;
        return s;
    };
    // Captures 0, 1 and 2 are the base, autumn and winter looks. Autumn reuses the normal branch
    // material with the autumn flag set, while winter brings its own branch material.
    block.imposterMaterialIndex = quint32(take(0, record.branchMaterial, false));
    const quint32 autumnIndex = record.hasAutumn() ? quint32(take(1, record.branchMaterial, true)) : 0xFFFFu;
    const quint32 winterIndex = record.hasWinter() ? quint32(take(2, record.winterBranchMaterial, false)) : 0xFFFFu;
    // The value 0xFFFF marks a season without a capture. A resource with neither season therefore
    // stores 0xFFFFFFFF.
    block.imposterAutumnMaterialIndex_imposterWinterMaterialIndex = autumnIndex | (winterIndex << 16);
    res.block = block;
    writeRecord(m_treeResources, index, TreeResourceBlock());
    // Without deferral the work is run before returning. With deferral the jobs stay queued for
    // continueImposterWork, which spends a limited time on them per call.
    if (!m_deferImposterWork)
        finishImposterWork();
    return true;
}

// ---- imposter work ----

void CForestRenderer::cancelResourceCaptures(int index)
{
    for (auto it = m_captureJobs.begin(); it != m_captureJobs.end();) {
        if ((*it)->resource != index) {
            ++it;
            continue;
        }
        // Only a job that has been started holds a capture to cancel; a waiting one is simply
        // dropped.
        if ((*it)->capture)
            cancelCapture(*(*it)->capture);
        it = m_captureJobs.erase(it);
    }
    // The counter must restart at 0, since the new jobs are counted on top of it and the resource
    // is completed only when it falls back to 0.
    if (m_cache)
        m_cache->resources[size_t(index)].pendingCaptures = 0;
}

void CForestRenderer::completeResource(int index)
{
    STileCacheState::SResource& res = m_cache->resources[size_t(index)];
    // The bounding box texture of the base capture serves the whole resource. Writing the prepared
    // block replaces the empty record and makes the tree drawable.
    res.block.imposterBBOXTex = res.captures[0][ImposterBoundingBox].handle;
    writeRecord(m_treeResources, index, res.block);
    // addVegetationType compares this number, so a forest type described again after this point is
    // not mistaken for unchanged even when its bytes are.
    ++m_cache->resourceGeneration;
    // The canopy atlases of the forest types that plant this resource are drawn again, once.
    for (int id = 0; id < int(m_cache->types.size()); ++id) {
        const STileCacheState::SType& t = m_cache->types[size_t(id)];
        if (!t.present || !t.type.isForest())
            continue;
        for (std::uint32_t e : t.type.entries)
            if (int(SVegetationType::entryIndex(e)) == index)
                m_staleAtlases.insert(id);
    }
    if (!m_deferImposterWork)
        finishImposterWork();
}

bool CForestRenderer::continueImposterWork(double budgetMs)
{
    if (!m_initialized || !m_cache) {
        // Without the cache there is nowhere to put results, so the queue is dropped and the
        // caller is told that no work remains.
        for (const auto& job : m_captureJobs)
            if (job->capture)
                cancelCapture(*job->capture);
        m_captureJobs.clear();
        m_staleAtlases.clear();
        return false;
    }
    // Captures and atlases wait while their programs come from the program preparation.
    if (!m_captureJobs.empty()) {
        ensureProgramGroup(GroupCapture);
        // Returning true means work is still waiting, so the caller should call again; nothing has
        // been captured in this call.
        if (groupComing(GroupCapture))
            return true;
    }
    QElapsedTimer clock;
    clock.start();
    const auto left = [&] { return budgetMs - double(clock.nsecsElapsed()) / 1e6; };
    bool first = true;
    // The first pass runs whatever the budget, so even a budget of 0 makes progress on each call.
    while (!m_captureJobs.empty() && (first || left() > 0.0)) {
        first = false;
        SCaptureJob& job = *m_captureJobs.front();
        STileCacheState::SResource& res = m_cache->resources[size_t(job.resource)];
        // The captures read the model table's materials.
        bindModelBuffer();
        bindMaterialBuffer();
        makeResident(res.materialHandles);
        if (!job.capture)
            job.capture = beginCapture(job.ref);
        SCapture& capture = *job.capture;
        // A failed capture skips the views and goes straight to the finishing step, so it leaves
        // the queue and does not block the jobs behind it.
        if (!capture.failed && capture.nextView < kNumImposterViews) {
            // A slice of views: as many as the budget seems to allow from the first one's cost, at least one.
            QElapsedTimer view;
            view.start();
            captureViews(capture, 1);
            const double perView = std::max(0.01, double(view.nsecsElapsed()) / 1e6);
            // With 7.5 ms left after a first view of 0.5 ms, 15 more views are tried. The lower
            // limit on the cost keeps the division away from zero.
            const int more = int(std::max(0.0, left()) / perView);
            if (more > 0)
                captureViews(capture, more);
            if (capture.nextView < kNumImposterViews)
                continue;
            // The job stays at the front with all its views taken. The next call finds nothing
            // left to capture and goes directly to finishCapture.
            if (left() <= 0.0)
                break; // finished next time
        }
        STreeImposters& out = res.captures[size_t(job.which)];
        out = finishCapture(capture);
        TreeImposterMaterialBlock m;
        m.imposterColor = out[ImposterColor].handle;
        m.imposterNormal = out[ImposterNormal].handle;
        m.imposterDepthFront = out[ImposterDepthFront].handle;
        m.imposterDepthBack = out[ImposterDepthBack].handle;
        writeRecord(m_imposterMaterials, job.slot, m);
        // Erasing the job destroys it together with its capture, so the resource index is saved
        // first and neither may be touched afterwards.
        const int index = job.resource;
        m_captureJobs.erase(m_captureJobs.begin());
        if (--res.pendingCaptures <= 0) {
            res.pendingCaptures = 0;
            completeResource(index);
        }
    }
    // Canopy atlases: one per call, once no capture is waiting.
    if (m_captureJobs.empty() && !m_staleAtlases.isEmpty())
        ensureProgramGroup(GroupAtlas);
    // An atlas shows finished imposters, so it waits until the capture queue is empty. It is also
    // held back once captures have used up the budget, but if none ran in this call one atlas is
    // drawn regardless.
    if (m_captureJobs.empty() && !m_staleAtlases.isEmpty() && !groupComing(GroupAtlas)
        && (first || left() > 0.0)) {
        const int id = *m_staleAtlases.begin();
        m_staleAtlases.remove(id);
        drawCanopyAtlas(id);
    }
    return !m_captureJobs.empty() || !m_staleAtlases.isEmpty();
}

void CForestRenderer::finishImposterWork()
{
    while (!m_captureJobs.empty() || !m_staleAtlases.isEmpty()) {
        const size_t before = m_captureJobs.size() + size_t(m_staleAtlases.size());
        // The caller may already be deferring work, so the flag is put back to its earlier value
        // rather than simply cleared.
        const bool deferred = m_deferImposterWork;
        m_deferImposterWork = true; // completions queue their atlases here instead of recursing
        continueImposterWork(1e9);
        m_deferImposterWork = deferred;
        if (m_captureJobs.size() + size_t(m_staleAtlases.size()) >= before)
            break; // no progress (cannot happen while initialised: every call ends one piece of work)
    }
}

// ---- grass kinds ----

bool CForestRenderer::addGrassKind(int index, const QByteArray& description)
{
    if (!m_initialized)
        return false;
    if (index < 0 || index > kMaxId) {
        qWarning() << "forest renderer: grass kind index" << index << "lies outside the grass table; refused";
        return false;
    }
    if (!m_cache)
        m_cache = std::make_unique<STileCacheState>();
    SGrassKindRecord record;
    if (!readGrassKind(description, &record))
        qWarning() << "forest renderer: grass kind" << index << "record of" << description.size()
                   << "bytes is cut short; its missing fields read as 0";
    STileCacheState::SGrass& g = m_cache->grass[size_t(index)];
    // A grass kind owns no textures, only indices and the handles of its model entry. It can be
    // overwritten each time without comparing bytes or releasing anything.
    g.present = true;
    g.record = record;
    g.handles.clear();
    collectModelHandles(record.textureIndex, g.handles);
    GrassIndexes block;
    block.first = record.shapeIndex;
    block.second = record.textureIndex;
    return writeRecord(m_grassKinds, index, block);
}

// ---- vegetation types ----

bool CForestRenderer::addVegetationType(int id, const QByteArray& description)
{
    if (!m_initialized)
        return false;
    if (id < 0 || id > kMaxId) {
        qWarning() << "forest renderer: vegetation type id" << id << "lies outside the type table; refused";
        return false;
    }
    if (!m_cache)
        m_cache = std::make_unique<STileCacheState>();
    STileCacheState::SType& entry = m_cache->types[size_t(id)];
    // A field type is unchanged when its bytes are. A forest type also depends on the tree
    // resources, so it must have been drawn from, or queued at, the current resource generation.
    if (entry.present && entry.description == description
        && (!entry.type.isForest() || entry.resourceGeneration == m_cache->resourceGeneration))
        return true;
    SVegetationType type;
    // The reader runs before the entry is touched, so an unreadable description leaves the earlier
    // type in use.
    if (!type.read(description))
        return false; // logged by the reader

    entry.present = true;
    entry.description = description;
    entry.type = type;
    // The shares are summed before rounding. Two entries of 10 percent with order 1 give 12.8,
    // thus 13 plants, whereas rounding each alone would give 6 + 6 = 12.
    int shares = 0;
    for (std::uint32_t e : type.entries)
        shares += SVegetationType::entryShare(e);
    ForestBlock block = id < m_forestTypes.count ? m_forestTypes.data<ForestBlock>()[id] : ForestBlock();
    block.order = type.order;
    block.quantity = plantsPerPattern(shares, type.order);

    // This runs for both kinds, because an id may change from forest to field. The handles are
    // cleared in the block as well, so the record written below cannot name released textures.
    releaseForestTextures(entry.forest);
    block.flatForestTex = 0;
    block.flatForestHeight = 0;
    entry.fieldHandles.clear();
    // An atlas queued for the earlier description is withdrawn; a forest type puts itself back
    // into the queue below if work is deferred.
    m_staleAtlases.remove(id);
    if (type.isForest()) {
        // The atlas reads the tree resource and imposter records of the type's entries; with imposter work
        // deferred it is drawn later, in its turn.
        writeRecord(m_forestTypes, id, block);
        // The generation is noted even when the drawing is deferred, so the same description
        // arriving again before then counts as unchanged and leaves the queued atlas alone.
        entry.resourceGeneration = m_cache->resourceGeneration;
        if (m_deferImposterWork) {
            m_staleAtlases.insert(id);
            return true;
        }
        entry.forest = createForestTextures(type);
        block.flatForestTex = entry.forest.colour.handle;
        block.flatForestHeight = entry.forest.normal.handle;
    } else {
        FieldTexturePair pair;
        pair.textureA = type.textureA;
        pair.textureB = type.textureB;
        writeRecord(m_fieldTextures, id, pair);
        // Either texture of the pair may be missing, and a missing one has no model entry to read
        // handles from.
        if (type.textureA != SVegetationType::kNoTexture)
            collectModelHandles(type.textureA, entry.fieldHandles);
        if (type.textureB != SVegetationType::kNoTexture)
            collectModelHandles(type.textureB, entry.fieldHandles);
        makeResident(entry.fieldHandles);
    }
    return writeRecord(m_forestTypes, id, block);
}

void CForestRenderer::drawCanopyAtlas(int id)
{
    STileCacheState::SType& entry = m_cache->types[size_t(id)];
    // The guard keeps an id that no longer names a forest type from getting an atlas.
    if (!entry.present || !entry.type.isForest())
        return;
    releaseForestTextures(entry.forest);
    entry.forest = createForestTextures(entry.type);
    entry.resourceGeneration = m_cache->resourceGeneration;
    // Starting from the stored record keeps the order and quantity that addVegetationType wrote;
    // only the two texture handles are replaced.
    ForestBlock block = id < m_forestTypes.count ? m_forestTypes.data<ForestBlock>()[id] : ForestBlock();
    block.flatForestTex = entry.forest.colour.handle;
    block.flatForestHeight = entry.forest.normal.handle;
    writeRecord(m_forestTypes, id, block);
}

// ---- look-ups and handle sets ----

const SVegetationType* CForestRenderer::vegetationType(int id) const
{
    if (!m_cache || id < 0 || id > kMaxId || !m_cache->types[size_t(id)].present)
        return nullptr;
    // The pointer leads into the cache. A later description under the same id changes what it
    // points to, and releaseTileCache makes it invalid, so it should not be kept.
    return &m_cache->types[size_t(id)].type;
}

int CForestRenderer::speciesOfResource(int index) const
{
    if (!m_cache || index < 0 || index > kMaxId || !m_cache->resources[size_t(index)].present)
        return -1;
    return m_cache->resources[size_t(index)].record.species;
}

int CForestRenderer::imposterMaterialsInUse() const
{
    if (!m_cache)
        return 0;
    // Slots are marked when a capture is queued, so this includes captures that are not finished
    // yet.
    return int(std::count(m_cache->imposterSlotUsed.begin(), m_cache->imposterSlotUsed.end(), true));
}

int CForestRenderer::displacementTextureCount() const
{
    int n = 0;
    if (m_cache) {
        // Straight trunks have no texture and are not counted, so the result can be well below the
        // number of trunks.
        for (const auto& s : m_cache->species)
            n += int(s.displacement.size());
    }
    return n;
}

QSet<quint64> CForestRenderer::treeHandles() const
{
    QSet<quint64> handles;
    if (!m_cache)
        return handles;
    // Gathers material, imposter and displacement handles into one set, where shared ones appear
    // once. Captures that do not exist contribute 0, which is removed at the end.
    for (const auto& r : m_cache->resources) {
        handles.unite(r.materialHandles);
        for (const STreeImposters& c : r.captures)
            for (const SForestTexture& t : c)
                handles.insert(t.handle);
    }
    for (const auto& s : m_cache->species)
        for (const SForestTexture& t : s.displacement)
            handles.insert(t.handle);
    handles.remove(0);
    return handles;
}

QSet<quint64> CForestRenderer::grassHandles() const
{
    QSet<quint64> handles;
    if (m_cache) {
        for (const auto& g : m_cache->grass)
            handles.unite(g.handles);
    }
    handles.remove(0);
    return handles;
}

QSet<quint64> CForestRenderer::vegetationHandles() const
{
    QSet<quint64> handles;
    if (m_cache) {
        // Forest types contribute their atlas pair and field types their model handles. The parts
        // a type lacks are empty or 0, so both kinds can be treated alike.
        for (const auto& t : m_cache->types) {
            handles.unite(t.fieldHandles);
            handles.insert(t.forest.colour.handle);
            handles.insert(t.forest.normal.handle);
        }
    }
    handles.remove(0);
    return handles;
}

void CForestRenderer::makeTreeHandlesResident()
{
    makeResident(treeHandles());
}

void CForestRenderer::makeGrassHandlesResident()
{
    makeResident(grassHandles());
}

void CForestRenderer::makeVegetationHandlesResident()
{
    makeResident(vegetationHandles());
}

void CForestRenderer::releaseTileCache()
{
    // Running captures are cancelled first, even when there is no cache. The textures follow, then
    // the cache itself; a later description starts a new one. A GL context should be current, as
    // releaseTexture frees textures only then.
    for (const auto& job : m_captureJobs)
        if (job->capture)
            cancelCapture(*job->capture);
    m_captureJobs.clear();
    m_staleAtlases.clear();
    if (!m_cache)
        return;
    for (auto& s : m_cache->species)
        for (SForestTexture& t : s.displacement)
            releaseTexture(t);
    for (auto& r : m_cache->resources)
        for (STreeImposters& c : r.captures)
            releaseImposters(c);
    for (auto& t : m_cache->types)
        releaseForestTextures(t.forest);
    m_cache.reset();
}
} // namespace forest
