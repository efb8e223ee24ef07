/*
 * Checks a map kept in ascending key order, first when it is built in bulk from unsorted entries
 * and then through single lookups, writes and erases. entries_of copies the iteration into a plain
 * vector, so one comparison covers both the contents and their order. The second test works on a
 * single map, and each step starts from what the earlier ones left.
 */
#include "app_gui/overview/flat_map.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tundrel::overview {
namespace {

using Map = FlatMap<int, std::string>;
using Entries = std::vector<std::pair<int, std::string>>;

Entries entries_of(const Map& m) { return Entries(m.begin(), m.end()); }

TEST(FlatMapTest, FromUnsortedSortsAndKeepsTheLastOfEqualKeys) {
  struct Case {
    const char* name;
    Entries in, out;
  };
  // Arrival order settles repeats: key 4 comes three times and "third" stays, so sorting must not
  // shuffle equal keys.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one", {{3, "a"}}, {{3, "a"}}},
      {"already ascending", {{1, "a"}, {2, "b"}, {5, "c"}}, {{1, "a"}, {2, "b"}, {5, "c"}}},
      {"descending", {{5, "c"}, {2, "b"}, {1, "a"}}, {{1, "a"}, {2, "b"}, {5, "c"}}},
      {"a repeat in order", {{1, "a"}, {1, "b"}, {2, "c"}}, {{1, "b"}, {2, "c"}}},
      {"repeats apart", {{4, "first"}, {1, "x"}, {4, "second"}, {0, "y"}, {4, "third"}},
       {{0, "y"}, {1, "x"}, {4, "third"}}},
      {"the last two equal", {{2, "a"}, {9, "b"}, {9, "c"}}, {{2, "a"}, {9, "c"}}},
      {"all equal", {{7, "a"}, {7, "b"}, {7, "c"}}, {{7, "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries_of(Map::from_unsorted(c.in)), c.out);
  }
}

TEST(FlatMapTest, ReadsAndWritesLikeAMap) {
  Map m = Map::from_unsorted({{10, "ten"}, {30, "thirty"}});
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.count(10), 1u);
  EXPECT_EQ(m.count(20), 0u);
  EXPECT_TRUE(m.contains(30));
  EXPECT_EQ(m.find(20), m.end());
  EXPECT_EQ(m.find(30)->second, "thirty");
  EXPECT_EQ(m.at(10), "ten");
  // Reading with at() throws for an absent key, whereas the writes through operator[] below add
  // it.
  EXPECT_THROW(m.at(11), std::out_of_range);

  m[20] = "twenty";     // between
  m[5] = "five";        // before all
  m[40] = "forty";      // after all
  m[10] = "TEN";        // present: replaced, not added
  EXPECT_EQ(entries_of(m), (Entries{{5, "five"}, {10, "TEN"}, {20, "twenty"}, {30, "thirty"}, {40, "forty"}}));

  // The flag tells an insert from an overwrite: 20 was present, 25 was not.
  EXPECT_FALSE(m.insert_or_assign(20, "20").second);
  EXPECT_TRUE(m.insert_or_assign(25, "25").second);
  EXPECT_EQ(m.erase(5), 1u);
  EXPECT_EQ(m.erase(6), 0u);
  EXPECT_EQ(entries_of(m), (Entries{{10, "TEN"}, {20, "20"}, {25, "25"}, {30, "thirty"}, {40, "forty"}}));
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find(10), m.end());
}

}  // namespace
}  // namespace tundrel::overview
