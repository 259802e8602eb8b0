/*
 * Turns queued dynamic objects into frame states holding a camera-relative pose, a level of detail
 * and placed parts. prepareObjects drives the work: composeObjectPose puts the object on the
 * globe, the view matrix takes it to the camera, selectLevelOfDetail picks a level from its
 * projected size, and the part loop then builds the transforms. States stay in m_objectStates
 * between frames, so each part can hand on its previous transform. Poses use earth radii as their
 * unit, which is why model sizes in metres are divided by the radius.
 */
#include "render/objects/DynamicObjects.h"

#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectAnnotations.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kEarthRadiusMetres = 6371000.0;

void clipOf(const Matrix4x4D& projection, double x, double y, double z, double out[4])
{
    const double in[4] = {x, y, z, 1.0};
    projection.mapVector4(in, out);
}

QMatrix4x4 floatMatrix(const Matrix4x4D& m)
{
    return m.toQMatrix4x4();
}
} // namespace

namespace objects
{
// Rises linearly from 0 at kTerrainBlendStart to 1 one kTerrainBlendSpan higher, clamped outside
// that range.
float terrainBlendFactor(float altitude)
{
    return std::clamp((altitude - kTerrainBlendStart) / kTerrainBlendSpan, 0.0f, 1.0f);
}
} // namespace objects

// Each call multiplies on the right, so a model point meets the last one first: roll, pitch,
// heading, altitude, scaling, the move out to the unit sphere, then latitude and longitude.
// Heading 0 turns the object's x axis north, and heading 90 leaves it pointing east.
Matrix4x4D composeObjectPose(double latitude, double longitude, double altitude, double heading, double pitch,
                             double roll)
{
    Matrix4x4D m;
    m.setToIdentity();
    m.rotate(longitude, 0.0, 1.0, 0.0);
    m.rotate(-latitude, 1.0, 0.0, 0.0);
    m.translate(0.0, 0.0, 1.0);
    // Calls below this scale work in metres: an altitude of 6371 becomes 0.001 earth radii.
    m.scale(1.0 / kEarthRadiusMetres, 1.0 / kEarthRadiusMetres, 1.0 / kEarthRadiusMetres);
    m.translate(0.0, 0.0, altitude);
    m.rotate(90.0 - heading, 0.0, 0.0, 1.0);
    m.rotate(-pitch, 0.0, 1.0, 0.0);
    m.rotate(roll, 1.0, 0.0, 0.0);
    return m;
}

// Returns the first level whose projected size in pixels exceeds its threshold, so levels have to
// run from the highest threshold down; -1 means nothing is drawn. A sizeScale of 0 beside a valid
// level means the size is left as it is.
int selectLevelOfDetail(const QVector<SObjectModelLevel>& levels, const Matrix4x4D& objectToCamera,
                        const SObjectFrameCamera& camera, float angularSize, float* projectedSize, float* sizeScale)
{
    float scale = 0.0f;
    float o = 0.0f;
    const Vector3D c = objectToCamera.translation();
    double centre[4];
    clipOf(camera.projection, c.x, c.y, c.z, centre);
    // A centre with w of 0 cannot be divided by, so the loop does not run and no level is chosen.
    const double f = std::fabs(centre[3]);
    double minimum = 0.0;
    if (angularSize > 0.0f) {
        const double halfFov = std::tan(camera.fieldOfView * kPi / 360.0);
        // Converts the angle to pixels; dividing by 360 both halves it and leads to radians. With
        // a 90 degree field of view, a width of 1000 and an angle of 10, this gives 500 * 0.175 /
        // 1, about 87.5 pixels.
        if (halfFov > 0.0)
            minimum = camera.viewportWidth / 2.0 * (2.0 * std::tan(double(angularSize) * kPi / 360.0)) / halfFov;
    }
    int chosen = -1;
    for (int i = 0; i < levels.size() && f > 0.0; ++i) {
        const double g = double(levels[i].size) / 2.0 / kEarthRadiusMetres;
        double a[4], b[4];
        clipOf(camera.projection, c.x, c.y + g, c.z, a);
        clipOf(camera.projection, c.x, c.y - g, c.z, b);
        // Clip space spans 2 units over the viewport, hence the halving: ends 0.1 apart after
        // division by f cover 50 of 1000 pixels.
        o = float(std::fabs(a[1] - b[1]) / 2.0 / f * camera.viewportHeight);
        // An object of 20 pixels with a minimum of 80 gets scale 4 and is then compared with the
        // threshold as 80.
        if (minimum > 0.0 && o > 0.0f && o < minimum) {
            scale = float(minimum / o);
            o = float(minimum);
        }
        if (o > levels[i].pixelThreshold) {
            chosen = i;
            break;
        }
    }
    // A last level of threshold 0 keeps small objects at a minimum apparent size, down to half a pixel.
    if (chosen >= 0 && levels.last().pixelThreshold == 0.0f && o < objects::kMinimumPixelSize) {
        // Above one pixel the object is enlarged to kMinimumPixelSize. Below that the scale itself
        // fades, from the full constant at 1 through half of it at 0.75 to nothing at 0.5, so the
        // object shrinks away instead of popping out.
        if (o > 1.0f)
            scale = objects::kMinimumPixelSize / o;
        else if (o > 0.5f)
            scale = (o - 0.5f) * 2.0f * objects::kMinimumPixelSize;
        else
            chosen = -1;
    }
    if (projectedSize)
        *projectedSize = o;
    if (sizeScale)
        *sizeScale = chosen >= 0 ? scale : 0.0f;
    return chosen;
}

// ---------------------------------------------------------------- the frame preparation of the renderer

void CObjectRenderer::setObjectTrack(quint64 id, bool hideModel, float angularSize)
{
    m_trackSettings.insert(id, STrackSettings{hideModel, angularSize});
}

void CObjectRenderer::removeTrackSettings(quint64 id)
{
    m_trackSettings.remove(id);
}

void CObjectRenderer::clean(quint64 id)
{
    if (id == 0)
        m_trackSettings.clear();
    else
        m_trackSettings.remove(id);
}

const QVector<SObjectFrameState*>& CObjectRenderer::prepareObjects(const QVector<SDynamicObject>& queue,
                                                                  const SObjectFrameCamera& camera,
                                                                  const TileLookup& tileLookup, quint32 visualMode,
                                                                  double timeSeconds)
{
    // Drop the states of objects no longer queued; make one for each new object.
    QSet<quint64> queued;
    queued.reserve(queue.size());
    for (const SDynamicObject& o : queue)
        queued.insert(o.id);
    for (auto it = m_objectStates.begin(); it != m_objectStates.end();) {
        if (!queued.contains(it.key()))
            it = m_objectStates.erase(it);
        else
            ++it;
    }
    m_frameObjects.clear();
    // All three low bits must be set; a mode of 0x3 does not count.
    const bool angularMode = (visualMode & 0x7u) == 0x7u;
    if (m_annotations)
        m_annotations->beginFrame(queued, angularMode);
    CObjectTypeCache& types = typeCache();
    CObjectAnimations& anim = animations();

    for (const SDynamicObject& o : queue) {
        SObjectFrameState& state = m_objectStates[o.id];
        state.id = o.id;
        state.levelOfDetail = -1;
        state.levelParts.clear();
        // Part states belong to one model's part list, so a new model must not inherit their
        // transforms.
        if (state.modelType != o.modelType || state.modelVariant != o.modelVariant) {
            state.parts.clear();
            state.modelType = o.modelType;
            state.modelVariant = o.modelVariant;
        }
        SObjectModel& model = types.model(o.modelType, o.modelVariant);
        if (model.sync) {
            // A model whose uploads have not passed yet is tried again next frame.
            if (!m_fences.poll || !m_fences.poll(model.sync))
                continue;
            if (m_fences.release)
                m_fences.release(model.sync);
            // Clearing the pointer makes the release happen once; later objects of the same model
            // skip the test.
            model.sync = nullptr;
        }
        const auto track = m_trackSettings.constFind(o.id);
        if (track != m_trackSettings.constEnd() && track->hideModel)
            continue;

        double h = o.altitude;
        if (o.absolute) {
            h = o.absoluteAltitude;
        } else if (o.flags & SDynamicObject::TerrainFollowing) {
            const float t = objects::terrainBlendFactor(o.altitude);
            if (o.blendAltitude != 0.0f && t > 0.0f) {
                // With t at 0.25, a ground-based height of 400 and a blendAltitude of 440, h is
                // 300 + 110 = 410. This path needs no tile.
                h = (double(o.altitude) + std::max(0.0f, o.groundOffset)) * (1.0 - t) + double(o.blendAltitude) * t;
            } else {
                SObjectTilePosition position;
                if (!tileLookup || !tileLookup(o, position))
                    continue; // no tile under the object yet
                state.tile = position;
                h = double(o.altitude) + std::max(0.0f, position.reliefHeight);
            }
        }
        state.objectToCamera = camera.view * composeObjectPose(o.latitude, o.longitude, h, o.heading, o.pitch, o.roll);
        const float angular = angularMode && track != m_trackSettings.constEnd() ? track->angularSize : 0.0f;
        state.levelOfDetail = selectLevelOfDetail(model.levels, state.objectToCamera, camera, angular,
                                                  &state.projectedSize, &state.sizeScale);
        // Placed before the level test, so an object too small to draw is still reported, with a
        // size scale of 0.
        if (angularMode && m_annotations)
            m_annotations->placeObjectOnScreen(o.id, o.latitude, o.longitude, h,
                                               model.levels.isEmpty() ? 0.0f : model.levels.first().size,
                                               state.sizeScale, state.projectedSize);
        if (state.levelOfDetail < 0)
            continue;
        const SObjectModelLevel& level = model.levels[state.levelOfDetail];
        state.levelParts = level.parts;
        anim.runObjectScripts(o.modelType, o.modelVariant, o.parameters, state.levelOfDetail, timeSeconds);
        // Resizing here keeps every part index below valid for state.parts.
        if (state.parts.size() != level.parts.size()) {
            state.parts.clear();
            state.parts.resize(level.parts.size());
        }
        const QMatrix4x4 objectMatrix = floatMatrix(state.objectToCamera);
        QMatrix4x4 S;
        // Zero stands for no scaling; applying it would collapse the object to a point.
        if (state.sizeScale != 0.0f)
            S.scale(state.sizeScale);
        const QMatrix4x4 objectScaled = objectMatrix * S;
        // A child reads its parent's visible and partToObject, so parents must precede children in
        // the list; otherwise the child sees the previous frame's values.
        for (int i = 0; i < level.parts.size(); ++i) {
            const SObjectPart& part = level.parts[i];
            SObjectPartState& instance = state.parts[i];
            // Has to be saved before finalTransform is overwritten further down.
            instance.previousTransform = instance.finalTransform;
            const int parent = part.parentIndex;
            const bool hasParent = parent != -1;
            const bool parentValid = parent >= 0 && parent < state.parts.size() && parent != i;
            // Hiding spreads down the tree, since a part hidden here hides its own children in
            // turn. An index out of range or equal to the part's own hides it too.
            if (hasParent && (!parentValid || state.parts[parent].visible == 0)) {
                instance.visible = 0;
                instance.previousNode = -1;
                continue;
            }
            instance.visible = 1;
            if (!part.isAnimated()) {
                // localTransform leads straight to object space, so the parent affects only
                // visibility here.
                instance.partToObject = part.localTransform;
                instance.finalTransform = objectScaled * instance.partToObject;
                continue;
            }
            QMatrix4x4 x = part.pivotTransform;
            if (part.animationIndex != -1) {
                SAnimationState& a = anim.dynamicState(o.modelType, o.modelVariant, state.levelOfDetail,
                                                       quint16(part.animationIndex));
                evaluateAnimation(a, part.pivotTransform);
                if (!a.visible) {
                    instance.visible = 0;
                    instance.previousNode = -1;
                    continue;
                }
                if (part.partKind == 4 || part.partKind == 6)
                    instance.parameters = a.parameters;
                x = part.pivotTransform * a.matrix;
            }
            // secondTransform goes into finalTransform alone, so children inherit the parent's
            // pose without it.
            instance.partToObject = hasParent ? state.parts[parent].partToObject * x : x;
            instance.finalTransform = objectScaled * instance.partToObject * part.secondTransform;
        }
        m_frameObjects.append(&state);
    }
    return m_frameObjects;
}
