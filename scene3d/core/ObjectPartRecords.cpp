/*
 * Turns part data, either packed bytes or already decoded instances, into SObjectPart lists, and
 * derives pivot matrices from such lists. Both readers empty the caller's list, build a local one,
 * pass it through checkPartParents and assign it only on success. computePivotTransforms is a
 * separate pass over a finished list. Each matrix made here goes through matrixWithKind, so the 16
 * floats and the kind word are set together.
 */
#include "scene3d/core/ObjectPartRecords.h"

#include "geo/Matrix4x4D.h"

#include <QtEndian>

#include <cstring>
#include <type_traits>

namespace
{
// QMatrix4x4 keeps 16 floats and the flag word that lets its products take short cuts; the records carry exactly
// that pair. Flag words that QMatrix4x4 does not know become the general kind.
constexpr qint32 kGeneralKind = 0x1F;
// matrixWithKind and kindOf address the flag word at byte 64 by raw copy, so a Qt whose matrix has
// another size must stop the build here.
static_assert(sizeof(QMatrix4x4) == 17 * sizeof(float) && std::is_trivially_copyable<QMatrix4x4>::value,
              "QMatrix4x4 is 16 floats and a flag word");

// Kinds outside 0 to 0x1F, such as -1 or 0x20, become the general kind, which is slower in
// products but right for any values. A kind in range is kept without comparing it with the floats.
QMatrix4x4 matrixWithKind(const float* columnMajor, qint32 kind)
{
    if (kind < 0 || kind > kGeneralKind)
        kind = kGeneralKind;
    QMatrix4x4 m;
    // The raw copy keeps the column-major order that QMatrix4x4 stores; its constructor from a
    // float array expects row-major values and would transpose the matrix.
    std::memcpy(static_cast<void*>(&m), columnMajor, 16 * sizeof(float));
    std::memcpy(reinterpret_cast<char*>(&m) + 16 * sizeof(float), &kind, sizeof kind);
    return m;
}

qint32 kindOf(const QMatrix4x4& m)
{
    qint32 kind = 0;
    std::memcpy(&kind, reinterpret_cast<const char*>(&m) + 16 * sizeof(float), sizeof kind);
    return kind;
}

// Consumes 68 bytes: floats at 0 to 63, the kind at 64. The caller must have checked that they
// exist.
QMatrix4x4 readMatrix(const char* record)
{
    float values[16];
    for (int i = 0; i < 16; ++i)
        values[i] = qFromLittleEndian<float>(record + 4 * i);
    return matrixWithKind(values, qFromLittleEndian<qint32>(record + 64));
}
} // namespace

bool readObjectPartRecords(const QByteArray& bytes, QList<SObjectPart>& parts, QString* error)
{
    using namespace partrecord;
    parts.clear();
    // 302 bytes make two records and 300 are refused; zero bytes pass and give an empty list with
    // true.
    if (bytes.size() % kRecordBytes != 0) {
        if (error)
            *error = QStringLiteral("%1 bytes are no whole number of %2-byte part records")
                         .arg(bytes.size())
                         .arg(kRecordBytes);
        return false;
    }
    const int count = bytes.size() / kRecordBytes;
    QList<SObjectPart> result;
    result.reserve(count);
    for (int i = 0; i < count; ++i) {
        const char* r = bytes.constData() + qint64(i) * kRecordBytes;
        SObjectPart part;
        part.localTransform = readMatrix(r + kLocalTransform);
        part.secondTransform = readMatrix(r + kSecondTransform);
        part.partKind = quint8(r[kPartKind]);
        part.emitterFlag = quint8(r[kFlag]);
        part.shadowOnly = quint8(r[kShadowOnly]);
        // Offset 139 is not aligned for an int32, so the value is read bytewise by the endian
        // helper instead of through a cast pointer.
        part.parentIndex = qFromLittleEndian<qint32>(r + kParentIndex);
        part.resourceId = qFromLittleEndian<quint16>(r + kResourceId);
        part.animationIndex = qFromLittleEndian<qint16>(r + kAnimationIndex);
        part.visible = 1;
        result.append(part);
    }
    // The check waits until all records are read, because a parent may stand later in the list
    // than its child.
    if (!checkPartParents(result, error))
        return false;
    parts = result;
    return true;
}

SObjectPart objectPartFromInstance(const SObjectInstance& instance)
{
    SObjectPart part;
    part.localTransform = matrixWithKind(instance.matrixA, kGeneralKind);
    part.secondTransform = matrixWithKind(instance.matrixB, kGeneralKind);
    part.partKind = instance.kind;
    part.emitterFlag = instance.variant;
    part.shadowOnly = instance.state;
    part.parentIndex = instance.id;
    part.resourceId = quint16(instance.param1);
    part.animationIndex = instance.param2;
    part.materials.reserve(instance.refs.size());
    // For example 0xFFFF0003 gives slot 3 and light part -1 (not linked), and 0x00020005 gives
    // slot 5 and light part 2.
    for (quint32 ref : instance.refs)
        part.materials.append(SPartMaterial{quint16(ref & 0xFFFFu), qint16(quint16(ref >> 16))});
    part.visible = 1;
    return part;
}

bool readObjectPartInstances(const QVector<SObjectInstance>& instances, QList<SObjectPart>& parts, QString* error)
{
    parts.clear();
    QList<SObjectPart> result;
    result.reserve(instances.size());
    for (const SObjectInstance& instance : instances)
        result.append(objectPartFromInstance(instance));
    if (!checkPartParents(result, error))
        return false;
    parts = result;
    return true;
}

// Starts one walk at each part and follows parent indices until -1, the mark of a root. An empty
// list passes.
bool checkPartParents(const QList<SObjectPart>& parts, QString* error)
{
    const int count = parts.size();
    for (int i = 0; i < count; ++i) {
        // Walk up at most count steps: a parent outside the list, the part itself or a longer cycle is refused.
        int p = parts[i].parentIndex;
        for (int steps = 0; p != -1; ++steps) {
            // p == i catches a cycle through the part itself; the step limit catches one that the
            // part only leads into. With parents {1, 2, 1}, the walk from part 0 goes 1, 2, 1, 2
            // and stops at step 3. A valid chain has at most count - 1 ancestors and never reaches
            // the limit.
            if (p < 0 || p >= count || p == i || steps >= count) {
                if (error)
                    *error = QStringLiteral("part %1 of %2 has the parent index %3, which poses no part")
                                 .arg(i)
                                 .arg(count)
                                 .arg(parts[i].parentIndex);
                return false;
            }
            p = parts[p].parentIndex;
        }
    }
    return true;
}

// Reads only local transforms and writes only pivots, so the order of parts does not matter and a
// second run gives the same result.
void computePivotTransforms(QList<SObjectPart>& parts)
{
    for (int i = 0; i < parts.size(); ++i) {
        SObjectPart& part = parts[i];
        const int parent = part.parentIndex;
        if (parent != -1) {
            if (parent < 0 || parent >= parts.size())
                continue;
            // A parent moved by (10, 0, 0) and a part by (12, 0, 0) give a pivot of (2, 0, 0): the
            // part's place as seen from its parent.
            const Matrix4x4D pivot = Matrix4x4D::fromQMatrix4x4(parts[parent].localTransform).inverted()
                                     * Matrix4x4D::fromQMatrix4x4(part.localTransform);
            float values[16];
            pivot.copyToFloats(values);
            part.pivotTransform = matrixWithKind(values, kGeneralKind);
        } else if (part.animationIndex != -1) {
            // The floats are copied unchanged, so the kind still describes them and can be kept,
            // unlike for the product above.
            part.pivotTransform = matrixWithKind(part.localTransform.constData(), kindOf(part.localTransform));
        }
    }
}
