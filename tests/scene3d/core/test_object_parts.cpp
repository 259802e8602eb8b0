// Part records of object types and the pivot transforms of a part list.
#include "geo/Matrix4x4D.h"
#include "scene3d/core/ObjectPartRecords.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace
{
struct Part
{
    QMatrix4x4 local;
    qint32 localKind = 0x1F;
    quint8 kind = 1;
    qint32 parent = -1;
    quint16 resource = 0;
    qint16 animation = -1;
};

// A 151-byte record written from its layout (little-endian raw memory).
QByteArray record(const Part& p)
{
    char r[151] = {};
    for (int i = 0; i < 16; ++i)
        qToLittleEndian(p.local.constData()[i], r + 4 * i);
    qToLittleEndian(p.localKind, r + 64);
    for (int i = 0; i < 16; ++i)
        qToLittleEndian(i % 5 == 0 ? 1.0f : 0.0f, r + 68 + 4 * i); // second transform: identity
    qToLittleEndian<qint32>(0, r + 132);
    r[136] = char(p.kind);
    r[137] = 1;
    r[138] = 0;
    qToLittleEndian(p.parent, r + 139);
    qToLittleEndian(p.resource, r + 143);
    qToLittleEndian(p.animation, r + 145);
    std::memset(r + 147, 0xAB, 4); // no data on the wire
    return QByteArray(r, sizeof r);
}

QMatrix4x4 placed(float angle, float x, float y, float z)
{
    QMatrix4x4 m;
    m.translate(x, y, z);
    m.rotate(angle, 0, 0, 1);
    return m;
}
} // namespace

TEST(ObjectParts, RecordsGiveThePartsAndTheirPivots)
{
    // A root with an animation, a child of it and a grandchild; a static root after them.
    Part root{placed(30, 1000, -20, 5), 0x1F, 1, -1, 7, 3};
    Part child{placed(75, 1001, -18, 6), 0x1F, 1, 0, 8, -1};
    Part grandchild{placed(-10, 999, -21, 4), 0x1F, 3, 1, 9, 4};
    Part still{placed(0, 1, 2, 3), 0x01, 1, -1, 10, -1};
    const QByteArray bytes = record(root) + record(child) + record(grandchild) + record(still);
    QList<SObjectPart> parts;
    QString error;
    ASSERT_TRUE(readObjectPartRecords(bytes, parts, &error)) << error.toStdString();
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts[1].parentIndex, 0);
    EXPECT_EQ(parts[2].partKind, SObjectPart::LightPart);
    EXPECT_EQ(parts[2].resourceId, 9);
    EXPECT_EQ(parts[0].animationIndex, 3);
    EXPECT_EQ(parts[1].emitterFlag, 1);
    EXPECT_EQ(parts[3].visible, 1);
    EXPECT_TRUE(parts[0].materials.isEmpty());
    EXPECT_EQ(parts[3].localTransform, still.local);

    computePivotTransforms(parts);
    // Root with animation: its own local transform. Static root: the identity.
    EXPECT_EQ(parts[0].pivotTransform, root.local);
    EXPECT_TRUE(parts[3].pivotTransform.isIdentity());
    // Children: inverse(parent) x own, in double precision from the stored floats.
    for (int i : {1, 2}) {
        const Matrix4x4D expected = Matrix4x4D::fromQMatrix4x4(parts[parts[i].parentIndex].localTransform).inverted()
                                    * Matrix4x4D::fromQMatrix4x4(parts[i].localTransform);
        for (int k = 0; k < 16; ++k)
            EXPECT_NEAR(parts[i].pivotTransform.constData()[k], expected.constData()[k], 1e-6) << i << " " << k;
        // A pivot is of the general kind: mapping through it is not short-cut.
        EXPECT_FALSE(parts[i].pivotTransform.isIdentity());
    }
    // A translation kind stays with the matrix: Qt takes its short cut, the result is the same translation.
    EXPECT_EQ(parts[3].localTransform.map(QVector3D(1, 1, 1)), QVector3D(2, 3, 4));
}

TEST(ObjectParts, ListsThatCannotBePosedAreDroppedWhole)
{
    Part root{placed(0, 0, 0, 0)};
    auto parented = [&](qint32 parent) {
        Part p = root;
        p.parent = parent;
        return p;
    };
    struct Case
    {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"150 bytes", record(root).left(150)},
        {"a record and a byte", record(root) + QByteArray(1, '\0')},
        {"parent 2 of 2 parts", record(root) + record(parented(2))},
        {"parent -2", record(root) + record(parented(-2))},
        {"its own parent", record(root) + record(parented(1))},
        {"a cycle of two", record(parented(1)) + record(parented(0))},
        {"a cycle of three behind a root",
         record(root) + record(parented(3)) + record(parented(1)) + record(parented(2))},
    };
    for (const Case& c : cases) {
        QList<SObjectPart> parts;
        QString error;
        EXPECT_FALSE(readObjectPartRecords(c.bytes, parts, &error)) << c.name;
        EXPECT_TRUE(parts.isEmpty()) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
    QList<SObjectPart> none;
    EXPECT_TRUE(readObjectPartRecords(QByteArray(), none));
    EXPECT_TRUE(none.isEmpty());

    // A transform kind Qt does not know is taken as general.
    Part odd = root;
    odd.local.translate(5, 0, 0);
    odd.localKind = 0x4000;
    QList<SObjectPart> parts;
    ASSERT_TRUE(readObjectPartRecords(record(odd), parts));
    EXPECT_EQ(parts[0].localTransform.map(QVector3D(0, 0, 0)), QVector3D(5, 0, 0));
}
