// The particle emitters of the frame and their persistent GPU slots: records are stored while the frame's objects
// are collected, then update() keeps one slot per emitter for as long as it is collected, frees the slots of
// emitters that were not, and says what the GPU side must upload. Free of GL.
#pragma once

#include "render/objects/DynamicObjects.h"
#include "scene3d/core/SEmitterDescription.h"

#include <QHash>
#include <QMatrix4x4>
#include <QPair>
#include <QSet>
#include <QVector>

#include <functional>

class CEmitterTable
{
public:
    using Key = QPair<quint64, int>; // object id, part index

    struct SRecord
    {
        Emitter block;           // the parameter block of the effect description
        qint32 materialId = -1;  // -1: radial gradient
        QMatrix4x4 transform;    // emitter to camera
        EmitterParam modulation;
    };
    struct SSlot
    {
        int slot = -1;
        SRecord record;
    };
    // What one update asks of the GPU side.
    struct SUpdate
    {
        QVector<int> released;               // slots to clear (parameters, particles, lists)
        QVector<QPair<int, Emitter>> started; // slot and its parameter block (start time = the particle clock)
        int emitterCount = 0;                 // highest used slot + 1; 0: nothing to simulate
        int skipped = 0;                      // new emitters without a free slot
    };

    explicit CEmitterTable(int slotCount = 2048);

    int slotCount() const { return m_free.size(); }
    // Stores (or overwrites) this frame's record of an emitter; nothing when no description exists for the resource.
    void storeEmitter(quint64 objectId, int partIndex, quint16 resourceId, qint32 materialId,
                      const QMatrix4x4& transform, const EmitterParam& modulation,
                      const QHash<quint64, SEmitterDescription>& descriptions);
    // The same with a ready parameter block (its texIndex is set to the material).
    void storeEmitterBlock(quint64 objectId, int partIndex, const Emitter& block, qint32 materialId,
                           const QMatrix4x4& transform, const EmitterParam& modulation);
    int frameRecordCount() const { return m_records.size(); }

    // Slot management for this frame (the frame's records are consumed): time = the accumulated particle time.
    SUpdate update(float time);

    const QHash<Key, SSlot>& slotTable() const { return m_slots; }
    bool slotFree(int slot) const { return slot >= 0 && slot < m_free.size() && m_free[slot] != 0; }

private:
    QVector<quint8> m_free; // 1 = free
    QHash<Key, SRecord> m_records;
    QHash<Key, SSlot> m_slots;
    bool m_fullLogged = false;
};

// Stores the emitter record of every visible kind-6 part of the prepared objects (its modulation from the part's
// flag byte and the instance's parameters 3 to 5); materialUsed gets every material id a record names.
void collectEmitters(const QVector<SObjectFrameState*>& objects, const QHash<quint64, SEmitterDescription>& descriptions,
                     CEmitterTable& table, const std::function<void(quint16)>& materialUsed = {});
