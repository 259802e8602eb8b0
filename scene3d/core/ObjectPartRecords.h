// The part records of object types as tile answers and object answers carry them, and the pivot transforms of a
// part list. Used by the resource thread (object-type table) and by the object renderer (object models).
#pragma once

#include "net/SObjectInstance.h"
#include "scene3d/core/SObjectPart.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace partrecord
{
// One packed part record: local transform (16 floats, column-major) and its kind (int32), second transform and its
// kind, part kind, flag byte, shadow-only byte, parent index (int32), resource id (uint16), animation index
// (int16), and 4 bytes that hold no data on the wire (the material list is not carried). Little-endian.
constexpr int kRecordBytes = 151;
constexpr int kLocalTransform = 0;
constexpr int kSecondTransform = 68;
constexpr int kPartKind = 136;
constexpr int kFlag = 137;
constexpr int kShadowOnly = 138;
constexpr int kParentIndex = 139;
constexpr int kResourceId = 143;
constexpr int kAnimationIndex = 145;
} // namespace partrecord

// Reads the part records of one object type (a whole number of 151-byte records) into parts, with the part
// defaults for everything the record does not carry (visible 1, identity pivot). False, with a reason and parts
// left empty, when the bytes are not whole records, or a parent index names no other part of the list, or the
// parents form a cycle: such a list cannot be posed, and is dropped whole.
bool readObjectPartRecords(const QByteArray& bytes, QList<SObjectPart>& parts, QString* error = nullptr);

// One part from a part instance as object answers and the tiles' instance lists carry it: the matrices (of the
// general kind: the wire carries no kind), kind, flag byte (variant), shadow-only byte (state), parent index (id),
// resource id (param1), animation index (param2) and the material list (each reference: the material slot in its
// low 16 bits, the linked light part in its high 16 bits, 0xFFFF = not linked); visible 1.
SObjectPart objectPartFromInstance(const SObjectInstance& instance);

// Reads the part instances of one object type into parts, as readObjectPartRecords does for packed records: false,
// with a reason and parts left empty, when a parent index poses no part.
bool readObjectPartInstances(const QVector<SObjectInstance>& instances, QList<SObjectPart>& parts,
                             QString* error = nullptr);

// True when every parent index of the list names another part of it and the parents form no cycle; otherwise
// false with a reason.
bool checkPartParents(const QList<SObjectPart>& parts, QString* error = nullptr);

// The pivot transforms of a part list, in list order: a part with a parent gets inverse(parent's local transform)
// x its own local transform, computed in double precision and stored as floats of the general kind; a root part
// with an animation index gets its own local transform (and its kind); other parts keep theirs. Parent indices
// outside the list are skipped.
void computePivotTransforms(QList<SObjectPart>& parts);
