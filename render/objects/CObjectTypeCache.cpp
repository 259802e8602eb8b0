/*
 * Keeps private copies of three kinds of description: static types in a table indexed by id,
 * models under a combined key, and effect records under their id. Data for a known key overwrites
 * the old, but a type once listed as animated stays listed.
 */
#include "render/objects/CObjectTypeCache.h"

#include "scene3d/core/CResourceTables.h"

#include <QDebug>

CObjectTypeCache::CObjectTypeCache(TypeReader reader) : m_reader(std::move(reader))
{
    if (!m_reader)
        m_reader = [](int typeId) { return readTileResourceEntry(typeId); };
}

void CObjectTypeCache::updateTileTypes(const QVector<quint16>& typeIds)
{
    for (const quint16 id : typeIds) {
        const STileResourceEntry entry = m_reader(id);
        if (m_staticTypes.size() <= int(id))
            m_staticTypes.resize(int(id) + 1);
        STileResourceEntry& stored = m_staticTypes[id];
        // A list that already shares its data with the stored one needs no assignment.
        if (!stored.parts.isSharedWith(entry.parts))
            stored.parts = entry.parts;
        stored.loaded = entry.loaded;
        if (m_animatedSet.contains(id))
            continue;
        for (const SObjectPart& part : entry.parts) {
            if (part.isAnimated()) {
                m_animatedTypes.append(id);
                m_animatedSet.insert(id);
                break;
            }
        }
    }
}

void CObjectTypeCache::updateObjectModels(const Object3DAnswerData& answer, void* sync)
{
    SObjectModel& model = m_models[modelKey(answer.modelType, answer.modelSubtype)];
    // While this fence is set, prepareObjects skips objects of this model until its poll succeeds;
    // with null the model can be used at once.
    model.sync = sync;
    QString error;
    if (!readObjectModelLevels(answer.resources.parts, model.levels, &error))
        qWarning() << "object model" << answer.modelType << answer.modelSubtype << ":" << error
                   << "; that level draws nothing";
}

void CObjectTypeCache::updateEffectDescriptions(const SIdBlobList16& descriptions)
{
    for (const auto& item : descriptions)
        m_effects.insert(quint64(item.first), SEmitterDescription::fromBytes(item.second));
}
