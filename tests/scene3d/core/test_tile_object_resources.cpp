// The animation descriptions a tile carries for its static object types: the object-type list's entry 0xFFFF,
// written here byte by byte from its layout (int32 count; per pair uint16 animation index, uint32 length and the
// description's bytes; big-endian).
#include "scene3d/core/TileObjectResources.h"

#include <gtest/gtest.h>

namespace
{
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}
} // namespace

TEST(TileObjectResources, TheAnimationEntryOfTheTypeListGivesTheTilesDescriptions)
{
    // Two pairs: index 1 with the 3 bytes "abc", index 0x0207 with a null array.
    const QByteArray two = bytes({0, 0, 0, 2, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c', 2, 7, 0xFF, 0xFF, 0xFF, 0xFF});
    const QByteArray one = bytes({0, 0, 0, 1, 0xFF, 0xFE, 0, 0, 0, 1, 'z'});
    const QByteArray typeRecords(151, '\0'); // a type as one packed part record: no description

    SVector3DTile tile;
    tile.field12 = {{7, typeRecords}, {0xFFFF, two}, {8, typeRecords}, {0xFFFF, one}};
    SIdBlobList16 descriptions;
    ASSERT_TRUE(readTileAnimationDescriptions(tile, descriptions));
    const SIdBlobList16 expected = {{1, QByteArray("abc")}, {0x0207, QByteArray()}, {0xFFFE, QByteArray("z")}};
    EXPECT_EQ(descriptions, expected);

    struct Case
    {
        const char* name;
        QByteArray entry;
    };
    const Case broken[] = {
        {"more pairs announced than there are", bytes({0, 0, 0, 3, 0, 1, 0, 0, 0, 1, 'a'})},
        {"a description longer than the bytes", bytes({0, 0, 0, 1, 0, 1, 0, 0, 0, 9, 'a'})},
        {"a negative count", bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"bytes after the list", two + 'x'},
        {"no count", bytes({0, 0})},
    };
    for (const Case& c : broken) {
        // A broken entry gives nothing, the whole ones beside it still do.
        tile.field12 = {{0xFFFF, c.entry}, {0xFFFF, one}};
        EXPECT_FALSE(readTileAnimationDescriptions(tile, descriptions)) << c.name;
        EXPECT_EQ(descriptions, (SIdBlobList16{{0xFFFE, QByteArray("z")}})) << c.name;
    }

    // A tile without the entry, or with an empty list, carries none and nothing is amiss.
    tile.field12 = {{7, typeRecords}};
    EXPECT_TRUE(readTileAnimationDescriptions(tile, descriptions));
    EXPECT_TRUE(descriptions.isEmpty());
    tile.field12 = {{0xFFFF, bytes({0, 0, 0, 0})}};
    EXPECT_TRUE(readTileAnimationDescriptions(tile, descriptions));
    EXPECT_TRUE(descriptions.isEmpty());
}
