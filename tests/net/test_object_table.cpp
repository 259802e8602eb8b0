// The 3D view's object table: look-up, insertion and removal against a reference map over many random operations
// (ids that collide in the index, removals inside probe runs), copies that share until written, the entry limit.

#include "net/CObjectTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace
{

void expectSame(const CObjectTable& table, const std::map<qint64, float>& reference)
{
    ASSERT_EQ(table.size(), int(reference.size()));
    for (const auto& [id, latitude] : reference) {
        const SVisualObjectEntry* e = table.entry(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_EQ(e->state.latitude, latitude) << id;
    }
    int walked = 0;
    for (auto it = table.cbegin(); it != table.cend(); ++it, ++walked)
        EXPECT_EQ(reference.at(it.key()), it.value().state.latitude);
    EXPECT_EQ(walked, table.size());
}

TEST(ObjectTable, RandomOperationsMatchAReferenceMap)
{
    // Ids from a small range grow and shrink the table through several sizes and make long probe runs; the
    // multiples of 2^40 differ only in high bits.
    std::mt19937 random(7);
    CObjectTable table;
    std::map<qint64, float> reference;
    for (int step = 0; step < 20000; ++step) {
        const int kind = int(random() % 10);
        const qint64 id = kind == 9 ? qint64(random() % 64) << 40 : qint64(random() % 600) - 100;
        const float latitude = float(step);
        if (random() % 3 == 0) {
            EXPECT_EQ(table.remove(id), int(reference.erase(id))) << step;
        } else if (random() % 2 == 0) {
            table[id].state.latitude = latitude;
            reference[id] = latitude;
        } else {
            SVisualObjectEntry e;
            e.state.latitude = latitude;
            table.insert(id, e);
            reference[id] = latitude;
        }
        EXPECT_EQ(table.contains(id), reference.count(id) == 1) << step;
        if (step % 997 == 0)
            expectSame(table, reference);
    }
    expectSame(table, reference);

    // Erasing while walking visits every entry once: the last entry moves into the freed place.
    for (auto it = table.begin(); it != table.end();) {
        if (it.key() % 2 == 0) {
            reference.erase(it.key());
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    expectSame(table, reference);
    table.clear();
    EXPECT_TRUE(table.isEmpty());
    EXPECT_FALSE(table.contains(1));
}

TEST(ObjectTable, CopiesShareUntilOneIsChanged)
{
    CObjectTable table;
    table[1].state.latitude = 10.0;
    table[2].state.latitude = 20.0;
    const CObjectTable copy = table;
    table[1].state.latitude = 11.0;
    table.remove(2);
    table[3].state.latitude = 30.0;
    EXPECT_EQ(copy.size(), 2);
    EXPECT_EQ(copy.value(1).state.latitude, 10.0);
    EXPECT_EQ(copy.value(2).state.latitude, 20.0);
    EXPECT_FALSE(copy.contains(3));
    EXPECT_EQ(table.value(1).state.latitude, 11.0);

    // Changing through an iterator of a shared table leaves the copy alone too.
    CObjectTable second = copy;
    second.find(2)->state.latitude = 21.0;
    EXPECT_EQ(copy.value(2).state.latitude, 20.0);
    EXPECT_EQ(second.value(2).state.latitude, 21.0);

    CObjectTable moved = std::move(second);
    EXPECT_EQ(moved.size(), 2);
    EXPECT_TRUE(second.isEmpty());
}

TEST(ObjectTable, FindOrInsertStopsAtTheLimit)
{
    CObjectTable table;
    for (qint64 id = 0; id < 3; ++id)
        ASSERT_NE(table.findOrInsert(id, 3), nullptr);
    EXPECT_EQ(table.findOrInsert(3, 3), nullptr);
    EXPECT_NE(table.findOrInsert(2, 3), nullptr); // known ids are still found
    EXPECT_EQ(table.size(), 3);
    EXPECT_EQ(table.value(99).expiryTime, SVisualObjectEntry().expiryTime); // a missing id gives a default entry
}

// The decoder's look-up from where the last entry was found: every list finds the entry of each of its ids (the
// same one the index finds), whatever its order, and the next place follows the entry found.
TEST(ObjectTable, FindOrInsertFromTheNextPlaceFindsEachId)
{
    CObjectTable table;
    for (qint64 id = 1; id <= 100; ++id)
        table[id].state.latitude = double(id);
    table.remove(50); // the last entry moves into its place
    struct Case
    {
        const char* name;
        std::vector<qint64> ids;
    };
    std::vector<qint64> forward, backward;
    for (qint64 id = 1; id <= 100; ++id)
        if (id != 50)
            forward.push_back(id);
    backward.assign(forward.rbegin(), forward.rend());
    const Case cases[] = {
        {"the table's order", forward},
        {"reversed", backward},
        {"repeated ids", {7, 7, 8, 7, 9, 9}},
        {"a new id between known ones", {1, 2, 500, 3, 4}},
        {"negative and large ids", {-5, qint64(1) << 50, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int next = 0;
        for (qint64 id : c.ids) {
            SVisualObjectEntry* e = table.findOrInsert(id, 1000, next);
            ASSERT_NE(e, nullptr) << id;
            EXPECT_EQ(e, table.entry(id)) << id;
            EXPECT_EQ(table.keyAt(next - 1), id) << "the next place follows the entry found";
            if (id <= 100 && id > 0) {
                EXPECT_EQ(e->state.latitude, double(id));
            }
        }
    }
    EXPECT_EQ(table.size(), 99 + 3);
    int next = 5;
    EXPECT_EQ(table.findOrInsert(123456, table.size(), next), nullptr) << "the limit holds";
    EXPECT_EQ(next, 5);
}

} // namespace
