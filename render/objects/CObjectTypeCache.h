// The object renderer's own copies of the object descriptions that arrive on the resource thread: the static object
// types of prepared tiles, the models of dynamic objects and the effect descriptions of their emitters. The render
// thread animates and draws from these copies without taking the shared locks. Render thread only.
#pragma once

#include "net/VisualAnswerTypes.h"
#include "render/objects/SObjectModel.h"
#include "scene3d/core/ResourceEntries.h"
#include "scene3d/core/SEmitterDescription.h"

#include <QHash>
#include <QSet>
#include <QVector>

#include <functional>

class CObjectTypeCache
{
public:
    // Reads one entry of the shared object-type table (readTileResourceEntry by default).
    using TypeReader = std::function<STileResourceEntry(int typeId)>;

    explicit CObjectTypeCache(TypeReader reader = TypeReader());

    // Where an object answer carries its animation descriptions (animation index, description) and its effect
    // descriptions (resource id, description).
    static const SIdBlobList16& answerAnimationDescriptions(const Object3DAnswerData& answer)
    {
        return answer.resources.list4;
    }
    static const SIdBlobList16& answerEffectDescriptions(const Object3DAnswerData& answer)
    {
        return answer.resources.list5;
    }

    // Copies the types a prepared tile uses from the shared table, in list order: the table grows to hold each id
    // (it never shrinks), a part list that is not the one stored already replaces it, and a type with an animated
    // part joins the animated type list (once).
    void updateTileTypes(const QVector<quint16>& typeIds);
    // Stores the answer's model under its key (type, variant) with the answer's fence: its levels of detail and
    // their part lists with pivot transforms. Re-sending a model replaces it. The animation descriptions of the
    // answer go to the animation engine, then its effect descriptions to updateEffectDescriptions (the caller's
    // order).
    void updateObjectModels(const Object3DAnswerData& answer, void* sync);
    // Stores a record per (id, data): the defaults, read over from the data when it is not empty.
    void updateEffectDescriptions(const SIdBlobList16& descriptions);

    // Static type table, indexed by type id; entries beyond the ids seen are absent.
    QVector<STileResourceEntry>& staticTypes() { return m_staticTypes; }
    const QVector<STileResourceEntry>& staticTypes() const { return m_staticTypes; }
    // Type ids whose part list has an animated part, in the order they arrived.
    const QVector<qint32>& animatedTypes() const { return m_animatedTypes; }

    static quint64 modelKey(quint16 type, quint32 variant) { return (quint64(type) << 32) | variant; }
    bool hasModel(quint16 type, quint32 variant) const { return m_models.contains(modelKey(type, variant)); }
    // The model of a key, created empty when there is none.
    SObjectModel& model(quint16 type, quint32 variant) { return m_models[modelKey(type, variant)]; }
    const QHash<quint64, SObjectModel>& models() const { return m_models; }

    const QHash<quint64, SEmitterDescription>& effectDescriptions() const { return m_effects; }

private:
    TypeReader m_reader;
    QVector<STileResourceEntry> m_staticTypes;
    QVector<qint32> m_animatedTypes;
    QSet<qint32> m_animatedSet;
    QHash<quint64, SObjectModel> m_models;
    QHash<quint64, SEmitterDescription> m_effects;
};
