/*
 * Gives the emitters collected for a frame slots that persist from frame to frame, keyed by object
 * id and part index. Records gathered by collectEmitters() are compared in update() with the slots
 * in use: a slot without a record is released, one with a record is refreshed, and a record
 * without a slot starts one. Storing must therefore come before update() in each frame, because
 * update() empties the records.
 */
#include "render/effects/CEmitterTable.h"

#include "render/effects/EffectMath.h"
#include "render/effects/EffectRecords.h"

#include <QDebug>

#include <algorithm>

CEmitterTable::CEmitterTable(int slotCount) : m_free(std::max(1, slotCount), quint8(1)) {}

void CEmitterTable::storeEmitter(quint64 objectId, int partIndex, quint16 resourceId, qint32 materialId,
                                 const QMatrix4x4& transform, const EmitterParam& modulation,
                                 const QHash<quint64, SEmitterDescription>& descriptions)
{
    // An emitter without a description leaves no record, so a slot it already holds is released by
    // the next update().
    const auto d = descriptions.constFind(quint64(resourceId));
    if (d == descriptions.constEnd())
        return;
    storeEmitterBlock(objectId, partIndex, Emitter(*d), materialId, transform, modulation);
}

void CEmitterTable::storeEmitterBlock(quint64 objectId, int partIndex, const Emitter& block, qint32 materialId,
                                      const QMatrix4x4& transform, const EmitterParam& modulation)
{
    SRecord r;
    r.block = block;
    r.block.texIndex = materialId;
    r.materialId = materialId;
    r.transform = transform;
    r.modulation = modulation;
    m_records.insert(Key(objectId, partIndex), r);
}

CEmitterTable::SUpdate CEmitterTable::update(float time)
{
    SUpdate u;
    // Releasing comes first so that a new emitter can take a slot freed in the same update. Such
    // an index is in both released and started, so the clearing must be applied before the new
    // block.
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (m_records.contains(it.key())) {
            ++it;
            continue;
        }
        u.released.append(it->slot);
        m_free[it->slot] = 1;
        it = m_slots.erase(it);
    }
    for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
        auto slot = m_slots.find(it.key());
        if (slot != m_slots.end()) {
            // A running emitter takes only the new transform and modulation; its block, with the
            // start time and material, stays as it was when the slot started.
            slot->record.transform = it->transform;
            slot->record.modulation = it->modulation;
            continue;
        }
        // The lowest free slot is taken, which keeps emitterCount small: with slots 0 and 2 in
        // use, a new emitter gets 1 and the count stays 3.
        const auto free = std::find(m_free.begin(), m_free.end(), quint8(1));
        if (free == m_free.end()) {
            ++u.skipped;
            continue;
        }
        const int index = int(free - m_free.begin());
        m_free[index] = 0;
        SSlot s;
        s.slot = index;
        s.record = *it;
        s.record.block.startTime = time;
        m_slots.insert(it.key(), s);
        u.started.append({index, s.record.block});
    }
    m_records.clear();
    if (u.skipped > 0 && !m_fullLogged)
        qWarning().noquote() << QStringLiteral("Oh no! The particle emitter slots are full: %1 emitters are not drawn")
                                    .arg(u.skipped);
    // One warning per full spell: the flag clears once an update skips nothing.
    m_fullLogged = u.skipped > 0;
    for (const SSlot& s : m_slots)
        u.emitterCount = std::max(u.emitterCount, s.slot + 1);
    return u;
}

void collectEmitters(const QVector<SObjectFrameState*>& objects, const QHash<quint64, SEmitterDescription>& descriptions,
                     CEmitterTable& table, const std::function<void(quint16)>& materialUsed)
{
    for (const SObjectFrameState* object : objects) {
        if (!object || object->levelOfDetail < 0)
            continue;
        // The two lists may differ in length; the shorter one bounds the index into both.
        const int partCount = std::min(object->levelParts.size(), object->parts.size());
        for (int i = 0; i < partCount; ++i) {
            const SObjectPart& part = object->levelParts[i];
            const SObjectPartState& instance = object->parts[i];
            if (!instance.visible || part.partKind != effects::kEmitterPartKind)
                continue;
            qint32 material = -1;
            if (!part.materials.isEmpty() && part.materials.first().materialId != effects::kNoMaterialId) {
                material = part.materials.first().materialId;
                if (materialUsed)
                    materialUsed(part.materials.first().materialId);
            }
            const auto& p = instance.parameters;
            table.storeEmitter(object->id, i, part.resourceId, material, instance.finalTransform,
                               effects::computeEmitterModulation(part.emitterFlag, p[3], p[4], p[5]), descriptions);
        }
    }
}
