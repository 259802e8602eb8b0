// Animated part transforms: an animation state's commands turned into its matrix, and the animated parts of the
// static object types posed from them once per frame. Free of GL.
#include "render/objects/CObjectAnimations.h"
#include "render/objects/CObjectRenderer.h"
#include "render/objects/CObjectTypeCache.h"

#include <cmath>

namespace
{
enum ECommandKind
{
    Translate = 1,
    Rotate = 2,
    Scale = 3,
    Visibility = 5,
    Parameter = 6
};

float columnLength(const QMatrix4x4& m, int column)
{
    const QVector4D c = m.column(column);
    return std::sqrt(c.x() * c.x() + c.y() * c.y() + c.z() * c.z());
}
} // namespace

void CObjectRenderer::evaluateAnimation(SAnimationState& state, const QMatrix4x4& pivot)
{
    state.visible = 1;
    float translation[3] = {0, 0, 0};
    float rotation[3] = {0, 0, 0};
    float scale[3] = {0, 0, 0};
    if (state.commands) {
        for (const SAnimationCommand& c : *state.commands) {
            // The axis comes from the description: out-of-range axes are ignored, not written past the slots.
            const int axis = c.axis;
            switch (c.kind) {
            case Translate:
                if (axis >= 0 && axis < 3)
                    translation[axis] = c.value;
                break;
            case Rotate:
                if (axis >= 0 && axis < 3)
                    rotation[axis] = c.value;
                break;
            case Scale:
                if (axis >= 0 && axis < 3)
                    scale[axis] = c.value;
                break;
            case Parameter:
                if (axis >= 0 && axis < int(state.parameters.size()))
                    state.parameters[size_t(axis)] = c.value;
                break;
            case Visibility:
                if (c.value == 0.0f) {
                    state.visible = 0;
                    return; // the matrix keeps its last value
                }
                state.visible = 1;
                break;
            default:
                break;
            }
        }
    }
    QMatrix4x4 m;
    if (translation[0] != 0.0f || translation[1] != 0.0f || translation[2] != 0.0f) {
        // The translation is given in object units: divided by the pivot's scale. A degenerate pivot column
        // leaves its component as given.
        float t[3];
        for (int i = 0; i < 3; ++i) {
            const float length = columnLength(pivot, i);
            t[i] = length > 0.0f ? translation[i] / length : translation[i];
        }
        m.translate(t[0], t[1], t[2]);
    }
    if (rotation[2] != 0.0f)
        m.rotate(rotation[2], 0.0f, 0.0f, 1.0f);
    if (rotation[1] != 0.0f)
        m.rotate(rotation[1], 0.0f, 1.0f, 0.0f);
    if (rotation[0] != 0.0f)
        m.rotate(rotation[0], 1.0f, 0.0f, 0.0f);
    if (scale[0] != 0.0f || scale[1] != 0.0f || scale[2] != 0.0f)
        m.scale(scale[0] != 0.0f ? scale[0] : 1.0f, scale[1] != 0.0f ? scale[1] : 1.0f,
                scale[2] != 0.0f ? scale[2] : 1.0f);
    state.matrix = m;
}

void animateStaticTypes(CObjectTypeCache& types, CObjectAnimations& animations)
{
    QVector<STileResourceEntry>& table = types.staticTypes();
    for (qint32 typeId : types.animatedTypes()) {
        if (typeId < 0 || typeId >= table.size())
            continue;
        QList<SObjectPart>& parts = table[typeId].parts; // detaches from the shared table's copy
        for (int i = 0; i < parts.size(); ++i) {
            SObjectPart& part = parts[i];
            const int parent = part.parentIndex;
            const bool hasParent = parent != -1;
            if (hasParent) {
                if (parent < 0 || parent >= parts.size() || parent == i) {
                    part.visible = 0; // a list that cannot be posed is refused on arrival; never index past it
                    continue;
                }
                part.visible = parts[parent].visible;
                if (part.visible == 0)
                    continue;
            } else if (part.animationIndex == -1) {
                continue;
            }
            QMatrix4x4 x = part.pivotTransform;
            if (part.animationIndex != -1) {
                SAnimationState& state = animations.staticState(quint16(part.animationIndex));
                CObjectRenderer::evaluateAnimation(state, part.pivotTransform);
                if (!state.visible) {
                    part.visible = 0;
                    continue;
                }
                // A root part hidden in an earlier frame shows again once its animation does.
                if (!hasParent)
                    part.visible = 1;
                x = part.pivotTransform * state.matrix;
            }
            part.localTransform = hasParent ? parts[parent].localTransform * x : x;
            part.finalTransform = part.localTransform * part.secondTransform;
        }
    }
}

void CObjectRenderer::animateStaticTypes()
{
    ::animateStaticTypes(typeCache(), animations());
}
