// Object type descriptions turned into fields and animation packets decoded into values, with packet bytes written
// by hand.

#include "HostileInput.h"
#include "net/ObjectAnimationFields.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtEndian>

#include <cstring>

namespace
{
// Holds the two containers that parse fills and decode works on. parse has to come first, because
// decode finds addresses and types in fields and stores its results in values under each field's
// tag.
struct SValueSet
{
    QList<SObjectValueField> fields;
    QHash<QString, float> values;

    void parse(const QString& xml) { objectfields::parse(xml, fields, values); }
    void decode(const QByteArray& packet) { objectfields::decode(packet.constData(), packet.size(), fields, values); }
};

QByteArray floatAt(int size, int at, float value)
{
    QByteArray packet(size, '\0');
    // Copied in host byte order, and with memcpy because the offset need not be aligned for a
    // float. at + 4 must not exceed size.
    std::memcpy(packet.data() + at, &value, 4);
    return packet;
}

TEST(ObjectFields, GroupBaseIsSetAndStaysForWhatFollows)
{
    SValueSet set;
    set.parse(QStringLiteral(R"(<PROTOCOL>
        <Engine address="100"><Rpm type="float" address="4" name="rpm" comment="turns"/></Engine>
        <Flaps type="float" address="8"/>
        <Gear address="20"/>
        <Door type="short" address="2"/>
    </PROTOCOL>)"));
    // Engine and Gear have no type and so give no field of their own; they only set the base
    // address for what follows.
    ASSERT_EQ(set.fields.size(), 3);
    EXPECT_EQ(set.fields[0].tag, QStringLiteral("Rpm"));
    EXPECT_EQ(set.fields[0].name, QStringLiteral("rpm"));
    EXPECT_EQ(set.fields[0].comment, QStringLiteral("turns"));
    EXPECT_EQ(set.fields[0].address, 104);
    EXPECT_EQ(set.fields[0].type, 2);
    EXPECT_EQ(set.fields[1].address, 108); // the group's base still counts
    EXPECT_EQ(set.fields[2].address, 22);  // set, not added to
    EXPECT_EQ(set.fields[2].type, 3);
    EXPECT_EQ(set.values.value(QStringLiteral("Rpm"), -1.0f), 0.0f);

    QByteArray packet = floatAt(112, 104, 2400.5f);
    std::memcpy(packet.data() + 108, "\x00\x00\x20\x41", 4); // 10.0f
    set.decode(packet);
    EXPECT_EQ(set.values[QStringLiteral("Rpm")], 2400.5f);
    EXPECT_EQ(set.values[QStringLiteral("Flaps")], 10.0f);
    EXPECT_EQ(set.values[QStringLiteral("Door")], 0.0f); // past the packet: unchanged
}

TEST(ObjectFields, TypesBitsAndDroppedFields)
{
    SValueSet set;
    set.parse(QStringLiteral(R"(<P>
        <Lamp type="uint" address="0" bits="3,2"/>
        <Whole type="uint" address="0" bits="3"/>
        <Signed type="int" address="4"/>
        <Odd type="Int" address="4"/>
        <Short type="short" address="8"/>
        <Reserve1 type="int" address="0"/>
        <myRESERVEd type="int" address="0"/>
        <Wide type="uint" address="0" bits="0,32"/>
        <Far type="uint" address="0" bits="32,1"/>
        <Before type="int" address="-4"/>
    </P>)"));
    QStringList tags;
    for (const SObjectValueField& f : set.fields)
        tags << f.tag;
    // Dropped are the tags containing reserve in whatever letter case, the bit fields that span
    // all 32 bits or start at bit 32, and the address below 0.
    EXPECT_EQ(tags, QStringList({"Lamp", "Whole", "Signed", "Odd", "Short"}));
    EXPECT_FALSE(set.values.contains(QStringLiteral("Reserve1")));
    // A bits attribute without a second number is ignored and the whole value is read: 28 below,
    // not a single bit.
    EXPECT_EQ(set.fields[1].bitCount, 0);
    EXPECT_EQ(set.fields[3].type, 0); // unknown names read as int

    // 0x1C = 11100b: bits 3 and 4 give 3.
    const QByteArray packet("\x1C\x00\x00\x00\xFE\xFF\xFF\xFF\x00\x80", 10);
    // Values are little-endian: FE FF FF FF is -2 as an int, and 00 80 is 0x8000, the lowest
    // short. The explicit length above keeps the zero bytes.
    set.decode(packet);
    EXPECT_EQ(set.values[QStringLiteral("Lamp")], 3.0f);
    EXPECT_EQ(set.values[QStringLiteral("Whole")], 28.0f);
    EXPECT_EQ(set.values[QStringLiteral("Signed")], -2.0f);
    EXPECT_EQ(set.values[QStringLiteral("Odd")], -2.0f);
    EXPECT_EQ(set.values[QStringLiteral("Short")], -32768.0f);
}

TEST(ObjectFields, ShortPacketsReadOnlyWholeFields)
{
    SValueSet set;
    set.parse(QStringLiteral(R"(<P><A type="short" address="4"/><B type="int" address="4"/>
        <C type="float" address="6"/><D type="int" address="2000000000"/></P>)"));
    // Values other than 0 are planted so that a partial read would show; an untouched 0 could not
    // be told from a decoded 0.
    set.values[QStringLiteral("B")] = 7.0f;
    set.values[QStringLiteral("C")] = 8.0f;
    // Six bytes hold A (4 to 6) but not B (4 to 8) or C (6 to 10), and D starts far outside.
    set.decode(QByteArray("\x00\x00\x00\x00\x05\x00", 6));
    EXPECT_EQ(set.values[QStringLiteral("A")], 5.0f);
    EXPECT_EQ(set.values[QStringLiteral("B")], 7.0f); // would end past the packet
    EXPECT_EQ(set.values[QStringLiteral("C")], 8.0f);
    EXPECT_EQ(set.values[QStringLiteral("D")], 0.0f);
    set.decode(QByteArray());
    EXPECT_EQ(set.values[QStringLiteral("A")], 5.0f);
}

TEST(ObjectFields, TextThatDoesNotParseLeavesAnEmptySetAndSameTagsShareAValue)
{
    SValueSet set;
    set.parse(QStringLiteral("<P><A type=\"int\" address=\"0\"/></P>"));
    ASSERT_EQ(set.fields.size(), 1);
    // Cut off in the middle of a tag. The field and value of the parse before must go as well, so
    // old addresses are not used with a new description.
    set.parse(QStringLiteral("<P><A type="));
    EXPECT_TRUE(set.fields.isEmpty());
    EXPECT_TRUE(set.values.isEmpty());

    set.parse(QStringLiteral("<P><A type=\"int\" address=\"0\"/><A type=\"int\" address=\"4\"/></P>"));
    EXPECT_EQ(set.fields.size(), 2);
    EXPECT_EQ(set.values.size(), 1);
    // Fields are decoded in document order into the one value: 1 first, then 2 over it.
    set.decode(QByteArray("\x01\x00\x00\x00\x02\x00\x00\x00", 8));
    EXPECT_EQ(set.values[QStringLiteral("A")], 2.0f); // the later field wins
}

// Descriptions nested deeper than the bound or longer than it are refused before a tree is built (100000 levels
// overflowed the stack of the recursive parse; 20000 took seconds); at the bound they are read.
TEST(ObjectFields, DeepOrLongDescriptionsAreRefusedBeforeParsing)
{
    struct Case
    {
        const char* what;
        QString xml;
        bool within;
    };
    // The too long case is flat and well formed, kMaxDescriptionChars + 7 characters with its
    // tags, so only the length can refuse it.
    const Case cases[] = {
        {"at the depth bound", hostile::nestedXml(objectfields::kMaxDescriptionDepth - 1), true},
        {"one level deeper", hostile::nestedXml(objectfields::kMaxDescriptionDepth), false},
        {"20000 levels", hostile::nestedXml(20000), false},
        {"100000 levels", hostile::nestedXml(100000), false},
        {"too long", QStringLiteral("<P>") + QString(objectfields::kMaxDescriptionChars, ' ') + "</P>", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(objectfields::withinBounds(c.xml), c.within) << c.what;
        SValueSet set;
        set.parse(c.xml);
        EXPECT_EQ(set.fields.size(), c.within ? 1 : 0) << c.what;
    }
}
} // namespace
