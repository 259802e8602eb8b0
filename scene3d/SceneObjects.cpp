// The scene's object steps: the object renderer's life in the view's context, the caches fed from tiles and object
// answers, the per-frame animation of static types, and the frame's object passes (the host's objects prepared
// against the frame camera, the visible tiles' static objects, culling and the G-buffer draw, the shadow casters in
// the sun cascades and the local shadow maps of spot lights).
#include "scene3d/SceneObjects.h"

#include "app/GLCurrent.h"
#include "net/ReliefTileCodec.h"
#include "net/VisualClock.h"
#include "render/deferred/CDeferredRenderer.h"
#include "render/deferred/CShadowCascades.h"
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"
#include "render/objects/ObjectPlacement.h"
#include "scene3d/CGeoScene3D_2.h"
#include "scene3d/core/CResourceTables.h"
#include "scene3d/core/CachedTile_2.h"
#include "scene3d/core/FramePassPlan.h"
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
void placeTileObjects(TProcessedTile& t, CResourceTables& tables)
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
    ::placeTileObjects(*placed, frame, objects, SPlacementSources::of(tables));
    cached->resources.objects = std::move(placed);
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
    if (!m_renderers.objectRenderer || !data || data->level == PreparedTileData::kNoTile)
        return;
    QVector<quint16> types;
    for (const auto& item : tileObjectTypeList(data->vectorTile))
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

void CGeoScene3D_2::animateObjects(double timeMs)
{
    if (!m_renderers.objectRenderer)
        return;
    m_renderers.objectRenderer->animations().runStaticScripts(timeMs, typeTemplateValues());
    m_renderers.objectRenderer->animateStaticTypes();
}

void CGeoScene3D_2::prepareObjectsStep()
{
    // Every frame, also with the objects hidden: the labels, video frames and ground symbols of the host's objects
    // are placed from the prepared poses.
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;

    // The host's objects (the scene's own entries, the camera and the weather, have ids of 0 and below).
    QVector<SDynamicObject> queue;
    queue.reserve(m_objects.size());
    for (auto it = m_objects.cbegin(); it != m_objects.cend(); ++it)
        if (it.key() > 0)
            queue.append(sceneobjects::dynamicObject(it.key(), it.value()));
    SObjectFrameCamera camera;
    camera.view = m_frameState.view;
    camera.projection = m_frameState.projection;
    camera.viewportWidth = m_renderSize.width();
    camera.viewportHeight = m_renderSize.height();
    camera.fieldOfView = m_frameCamera.horizontalFov();
    const DrawQueue& q = m_drawQueue;
    auto lookup = [&q](const SDynamicObject& o, SObjectTilePosition& p) {
        const auto location = q.objectLocations.constFind(qint64(o.id));
        if (location == q.objectLocations.constEnd() || location->tileIndex < 0
            || location->tileIndex >= q.objectTiles.size())
            return false;
        const STile3D_2& tile = q.objectTiles[location->tileIndex];
        const CachedTile_2* cached = tile.tile().get();
        const double n = std::ldexp(1.0, tile.level);
        p.slot = location->tileIndex;
        p.u = float(location->x * n - double(tile.x));
        p.v = float(location->y * n - double(tile.y));
        p.reliefHeight = 0.0f;
        if (cached && cached->heightGrid && (cached->flags & CachedTile_2::ReliefDecoded))
            p.reliefHeight = reliefHeightAt(reinterpret_cast<const qint32*>(cached->heightGrid), p.u, p.v);
        return true;
    };
    r->prepareObjects(queue, camera, lookup, m_host.visualMode().flags, visualClockSeconds());
}

void CGeoScene3D_2::gatherObjectsStep()
{
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;
    // The records of the prepared objects and of the visible tiles' static objects, culled.
    const int recorded = std::max(0, std::min(int(m_drawQueue.tiles.size()), m_firstFurtherTileRecord));
    QVector<std::shared_ptr<const STileObjects>> tiles;
    tiles.reserve(recorded);
    for (int i = 0; i < recorded; ++i) {
        const CachedTile_2* cached = m_drawQueue.tiles[i].tile().get();
        tiles.append(cached && cached->isLoaded() ? cached->resources.objects : nullptr);
    }
    r->buildFrameBuffers(tiles);
}

void CGeoScene3D_2::drawObjectsStep()
{
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;
    QOpenGLFunctions_4_5_Compatibility* gl = currentGLFunctions();
    const GLuint gbuffer = m_renderers.deferred->gbufferFramebuffer();
    const GLenum objectBuffers[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_NONE, GL_COLOR_ATTACHMENT3};
    gl->glNamedFramebufferDrawBuffers(gbuffer, 4, objectBuffers);
    r->drawObjects();
    gl->glBindFramebuffer(GL_FRAMEBUFFER, gbuffer);
}

void CGeoScene3D_2::drawObjectShadowCasters()
{
    // Into the sun cascades (bound with their light projections): the frame's objects culled against the cascades
    // and the local shadow maps, then the sun-shadow casters drawn.
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized())
        return;
    r->cullShadowCasters(false, (m_frameInputs.visualFlags & FrameModeBits::kLocalShadowsOff) != 0);
    r->drawShadowCasters();
}

void CGeoScene3D_2::drawObjectLocalShadows()
{
    CObjectRenderer* r = m_renderers.objectRenderer.get();
    if (!r || !r->isInitialized() || !m_renderers.deferred)
        return;
    CShadowCascades& shadows = m_renderers.deferred->shadows();
    r->renderLocalShadowMaps(shadows.computeResolveProgram(), shadows.exponents());
}
