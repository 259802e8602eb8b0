// The scene's object steps: the object renderer's life in the view's context and the caches fed from tiles and
// object answers, with the helpers the frame's object steps use (placements of a tile, a host object as the renderer
// takes it). The frame's object passes are in CSceneFrameObjects.cpp.
#include "scene3d/SceneObjects.h"

#include "app/GLCurrent.h"
#include "net/ReliefTileCodec.h"
#include "net/VisualClock.h"
#include "render/deferred/CShadowCascades.h"
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/objects/ObjectPlacement.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/PreparedTileData.h"
#include "scene3d/core/TileObjectResources.h"

#include <QDebug>
#include <QOpenGLFunctions_4_5_Compatibility>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace sceneobjects
{
void placeTileObjects(TProcessedTile& t, CResourceTables& tables, const objects::SCapacities& capacities)
{
    CachedTile_2* cached = t.tile.tile().get();
    if (!cached || !t.data)
        return;
    const auto& records = t.data->vectorTile.field7;
    if (records.isEmpty()) {
        cached->resources.objects.reset();
        return;
    }
    QVector<SObjectPlacement> objects;
    objects.reserve(records.size());
    for (const auto& record : records)
        objects.append(SObjectPlacement::read(record.bytes.data()));

    STilePlacementFrame frame;
    const Vector3D origin = cached->model.translation();
    frame.origin[0] = origin.x;
    frame.origin[1] = origin.y;
    frame.origin[2] = origin.z;
    frame.worldToBox = cached->inverseModel;
    frame.face = t.tile.face;
    frame.level = t.tile.level;
    frame.x = t.tile.x;
    frame.y = t.tile.y;
    if (cached->heightGrid && (cached->flags & CachedTile_2::ReliefDecoded))
        frame.reliefGrid = reinterpret_cast<const qint32*>(cached->heightGrid);

    auto placed = std::make_shared<STileObjects>();
    ::placeTileObjects(*placed, frame, objects, SPlacementSources::of(tables), capacities);
    raiseObjectReach(t.tile, placed->box);
    cached->resources.objects = std::move(placed);
}

void raiseObjectReach(const STile3D_2& t, const BBox& objects)
{
    // The tile and its ancestors reach as far as the tile's objects do (a cable span runs on to the next pylon, in
    // another tile): the tile selection keeps a tile whose terrain is out of view while its objects are in view.
    CachedTile_2* c = t.tile().get();
    const BBox& b = objects;
    if (!c || !c->box.isValid() || !(b.min[0] <= b.max[0] && b.min[1] <= b.max[1] && b.min[2] <= b.max[2]))
        return;
    const float margin = std::max({c->box.minX - b.min[0], b.max[0] - c->box.maxX, c->box.minY - b.min[1],
                                   b.max[1] - c->box.maxY, 0.0f});
    const float above = std::max(b.max[2] - c->box.maxZ, 0.0f);
    c->raiseContentReach(above, margin);
    const int ancestors = int(std::min<quint32>(t.ancestorCount, STile3D_2::kHandleCount - 1));
    for (int i = 1; i <= ancestors; ++i)
        if (CachedTile_2* a = t.handles[size_t(i)].get())
            a->raiseContentReach(c->maxHeight + above - a->maxHeight, margin);
}

SDynamicObject dynamicObject(qint64 id, const SVisualObjectEntry& entry)
{
    SDynamicObject o;
    o.id = quint64(id);
    o.modelType = entry.modelType;
    o.modelVariant = entry.modelSubtype;
    o.latitude = entry.state.latitude;
    o.longitude = entry.state.longitude;
    o.altitude = entry.state.altitude;
    o.heading = entry.state.heading;
    // The two values the host carries after the heading are its pitch and roll (degrees).
    std::memcpy(&o.pitch, &entry.state.carried1[0], sizeof(float));
    std::memcpy(&o.roll, &entry.state.carried1[1], sizeof(float));
    if (!std::isfinite(o.pitch))
        o.pitch = 0.0f;
    if (!std::isfinite(o.roll))
        o.roll = 0.0f;
    o.flags = entry.state.flags;
    o.blendAltitude = entry.state.referenceAltitude;
    o.groundOffset = entry.terrainHeight;
    o.parameters = entry.values;
    return o;
}
} // namespace sceneobjects

void CGeoScene3D_2::initObjects()
{
    CObjectRenderer::SParameters parameters;
    parameters.meshPoolWaitMs = 0; // the resource thread makes the pool later; the first draw after it binds it
    parameters.programsOnFirstUse = true; // a scene without objects never compiles them
    parameters.capacities = objects::capacitiesForNodes(m_sizes.objectNodes);
    m_renderers.objectRenderer =
        std::make_unique<CObjectRenderer>(&m_host.globalSettings(), parameters, &resourceTables());
    for (auto it = m_host.trackSettings().constBegin(); it != m_host.trackSettings().constEnd(); ++it) {
        float angular = 0.0f;
        std::memcpy(&angular, &it->word, sizeof angular);
        m_renderers.objectRenderer->setObjectTrack(quint64(it.key()), it->flag, angular);
    }
    if (!m_renderers.objectRenderer->initialize(m_provider))
        qWarning() << "scene: the object renderer could not start; objects are not drawn";
    makeCurrent();
}

void CGeoScene3D_2::releaseObjects()
{
    if (!m_renderers.objectRenderer)
        return;
    makeCurrent();
    m_renderers.objectRenderer->releaseGL();
    makeCurrent();
}

void CGeoScene3D_2::updateObjectTypes(PreparedTileData* data)
{
    if (!m_renderers.objectRenderer || !data)
        return;
    // The animation descriptions of the tile's static types, also from data that carries no tile (a controller's
    // base tile brings what many tiles share, once): a description replaces the one of its animation index.
    SIdBlobList16 animations;
    if (!readTileAnimationDescriptions(data->vectorTile, animations))
        qWarning() << "tile" << data->key() << ": animation descriptions that are no whole list are left out";
    if (!animations.isEmpty())
        m_renderers.objectRenderer->animations().loadAnimationDescriptions(animations, true);
    if (data->level == PreparedTileData::kNoTile)
        return;
    QVector<quint16> types;
    for (const auto& item : tileObjectTypeList(data->vectorTile))
        if (item.first != kTileAnimationEntry)
            types.append(item.first);
    for (const auto& item : tileObjectTypeInstances(data->vectorTile))
        if (!types.contains(item.first))
            types.append(item.first);
    QVector<quint16> placed;
    for (const auto& record : data->vectorTile.field7)
        placed.append(SObjectPlacement::read(record.bytes.data()).typeId);
    // The types the tile's placements name, and the ones it delivered.
    for (quint16 t : placed)
        if (!types.contains(t))
            types.append(t);
    if (!types.isEmpty())
        m_renderers.objectRenderer->typeCache().updateTileTypes(types);
}

void CGeoScene3D_2::updateObjectModels(const Object3DAnswerData& answer, void* sync)
{
    if (!m_renderers.objectRenderer) {
        GLFence::adopt(sync).reset();
        return;
    }
    makeCurrent();
    SObjectModel& model = m_renderers.objectRenderer->typeCache().model(answer.modelType, answer.modelSubtype);
    // A model sent again before its first fence passed: the older fence is not waited on any more.
    if (model.sync && model.sync != sync)
        GLFence::adopt(model.sync).reset();
    m_renderers.objectRenderer->typeCache().updateObjectModels(answer, sync);
    m_renderers.objectRenderer->animations().loadAnimationDescriptions(
        CObjectTypeCache::answerAnimationDescriptions(answer), false);
    m_renderers.objectRenderer->typeCache().updateEffectDescriptions(
        CObjectTypeCache::answerEffectDescriptions(answer));
}

void CGeoScene3D_2::setObjectTrackSettings(qint64 id, bool hideModel, float angularSize)
{
    if (m_renderers.objectRenderer)
        m_renderers.objectRenderer->setObjectTrack(quint64(id), hideModel, angularSize);
}

void CGeoScene3D_2::cleanObjectTracks(quint64 id)
{
    if (m_renderers.objectRenderer)
        m_renderers.objectRenderer->clean(id);
}
