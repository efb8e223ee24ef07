// The records the forms know and the record a takeout form shows for its
// source: by slot, by id for a prefill that names only an id, or none.
#include "app_gui/operations/record_context.h"

#include <gtest/gtest.h>

namespace tundrel {
// gtest finds this by argument-dependent lookup, so it stands in tundrel and not in the unnamed
// namespace below. It is inline because form_staging_test.cpp defines the same function, and two
// plain definitions would clash if both were linked into one program.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

// With nine columns and alphanumeric indexing, row A holds positions 1 to 9, so "A2" is position
// 2. The tests use this in both directions: to read "A2" into the cache and to write 2 and 3 as
// "A2,A3".
const Value kLayout = vmap({{"rows", 9}, {"cols", 9}, {"box_count", 3}, {"indexing", "alphanumeric"}});

TEST(RecordContextTest, TheCacheIsByIdWithIntegerSlotsAndBothAliasNames) {
  const Value list = vlist({
      vmap({{"id", 1}, {"box", 1}, {"position", "A2"}, {"frozen_at", "2024-01-02"}}),
      vmap({{"id", "2"}, {"box", "2"}, {"position", 5}}),
      vmap({{"id", "x"}, {"box", 1}, {"position", 1}}),   // no integer id: skipped
      vmap({{"id", 4}, {"box", 1}, {"position", Value()}}),  // taken out
      vmap({{"id", 5}, {"box", 1}, {"position", "Z99"}}),  // does not convert
  });
  const auto cache = build_records_cache(list, kLayout);
  // Four of the five records stay. Only the one without an integer id is dropped; an empty
  // position or one that does not convert leaves the record in the cache with a null position, so
  // it can still be found by id.
  ASSERT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.at(1).get("position"), Value(2));
  EXPECT_EQ(cache.at(1).get("stored_at"), Value("2024-01-02"));
  EXPECT_EQ(cache.at(1).get("frozen_at"), Value("2024-01-02"));
  EXPECT_EQ(cache.at(2).get("box"), Value(2));
  EXPECT_EQ(cache.at(4).get("position"), Value());
  EXPECT_EQ(cache.at(5).get("position"), Value());

  // The records may also come as a map keyed by id text. "7" becomes the integer key 7, while the
  // entry under "bad" is left out although its record carries the id 8.
  const Value by_id = vmap({{"7", vmap({{"id", 7}, {"box", 3}, {"position", 1}})}, {"bad", vmap({{"id", 8}})}});
  const auto from_map = build_records_cache(by_id);
  ASSERT_EQ(from_map.size(), 1u);
  EXPECT_EQ(from_map.at(7).get("box"), Value(3));
}

TEST(RecordContextTest, TheTakeoutSourceFindsItsRecord) {
  const auto cache = build_records_cache(vlist({
      vmap({{"id", 3}, {"box", 1}, {"position", 5}}),
      vmap({{"id", 9}, {"box", 2}, {"position", 7}}),
      vmap({{"id", 12}, {"box", 1}, {"position", 5}}),  // the same slot: the lower id answers
  }));
  // Built from the same cache that is passed to the lookup. Records 3 and 12 share box 1, position
  // 5, and the index answers with 3.
  const RecordSlotIndex slots = build_record_slot_index(cache);
  struct Case {
    const char* name;
    TakeoutLookupInput input;
    // Zero can stand for "none" because no record in this cache has that id.
    std::int64_t found;  // 0: none
    std::int64_t record_id;
    bool by_id;
    bool any_input;
  };
  // A given position decides alone: {2, 7} finds record 9 and overwrites the stale id 3, and the
  // empty slot {1, 6} resets the id to 0 although record 9 exists. Only without a position is the
  // id tried, and an unknown id such as 40 is kept and still counts as input.
  const Case cases[] = {
      {"slot", {1, 5, 0, false}, 3, 3, false, true},
      {"slot wins over a stale id", {2, 7, 3, false}, 9, 9, false, true},
      {"explicit slot with nothing there clears the id", {1, 6, 9, false}, 0, 0, false, true},
      {"id only", {1, std::nullopt, 9, true}, 9, 9, true, true},
      {"id and a slot that does not parse", {1, std::nullopt, 9, false}, 9, 9, true, true},
      {"unknown id keeps the id", {0, std::nullopt, 40, true}, 0, 40, false, true},
      {"nothing given", {1, std::nullopt, 0, false}, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    const TakeoutLookup got = lookup_takeout_record(cache, slots, c.input);
    // The record is a null pointer when nothing was found, so it is tested before its id is read.
    EXPECT_EQ(got.record ? got.record->get("id").as_int() : 0, c.found) << c.name;
    EXPECT_EQ(got.record_id, c.record_id) << c.name;
    EXPECT_EQ(got.found_by_id, c.by_id) << c.name;
    EXPECT_EQ(got.any_input, c.any_input) << c.name;
  }
}

TEST(RecordContextTest, HistoryTellsTheLastEventAndEmptyValuesShowADash) {
  const Value record = vmap({{"id", 1},
                             {"thaw_events", vlist({vmap({{"date", "2024-01-02"}, {"action", "move"}, {"positions", vlist({1})}}),
                                                    vmap({{"date", "2024-03-04"}, {"action", "takeout"}, {"positions", vlist({2, 3})}})})}});
  // The count covers both events, but date, action and positions come from the last one in the
  // list.
  EXPECT_EQ(history_summary_args(record, kLayout),
            vmap({{"count", 2}, {"date", "2024-03-04"}, {"action", "takeout"}, {"positions", "A2,A3"}}));
  // Events are read under storage_events as well as thaw_events. Missing fields turn into dashes,
  // and the null layout does no harm as there is no position to convert.
  const Value partial = vmap({{"storage_events", vlist({vmap({{"action", "takeout"}})})}});
  EXPECT_EQ(history_summary_args(partial, Value()),
            vmap({{"count", 1}, {"date", "-"}, {"action", "takeout"}, {"positions", "-"}}));
  // A record without events gives null, not a summary with a count of 0.
  EXPECT_TRUE(history_summary_args(vmap({{"id", 1}}), Value()).is_null());

  EXPECT_EQ(context_value_text(Value()), "-");
  EXPECT_EQ(context_value_text(Value("  ")), "-");
  // Zero is a value and is shown; only null and blank text become the dash.
  EXPECT_EQ(context_value_text(Value(0)), "0");
  EXPECT_EQ(context_value_text(Value("HeLa")), "HeLa");
}

}  // namespace
}  // namespace tundrel
