/*
 * Checks how event lists are read from a record and how action spellings map to the canonical
 * "takeout" and "move". Extraction accepts either name of the event list and rewrites each kept
 * event with its canonical action, while the two action functions differ in how many spellings
 * they accept.
 */
#include "lib/document/storage_events.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

// Events with an unknown action and entries that are not mappings are skipped without an error.
// Kept events carry date, action and positions, so the note is dropped. A record without events
// gives an empty list, not null.
TEST(StorageEvents, ExtractKeepsKnownActionsOnly) {
  Value events = vlist({vmap({{"date", "2024-01-01"}, {"action", "取出"}, {"positions", vlist({3})}, {"note", "x"}}),
                        vmap({{"date", "2024-01-02"}, {"action", "thaw"}, {"positions", vlist({4})}}),
                        vmap({{"date", "2024-01-03"}, {"action", "绉诲姩"}, {"positions", vlist({5})}}), Value(7)});
  Value expected = vlist({vmap({{"date", "2024-01-01"}, {"action", "takeout"}, {"positions", vlist({3})}}),
                          vmap({{"date", "2024-01-03"}, {"action", "move"}, {"positions", vlist({5})}})});
  EXPECT_EQ(extract_events(vmap({{"storage_events", events}})), expected);
  EXPECT_EQ(extract_events(vmap({{"thaw_events", events}})), expected);
  EXPECT_EQ(extract_events(vmap({{"id", 1}})), vlist({}));
}

// The two readings of an event's action: every spelling files have held, and
// the few a newly written document may use.
TEST(StorageEvents, ActionSpellings) {
  using A = std::optional<std::string_view>;
  struct Case {
    Value action;
    A stored, imported;
  } cases[] = {
      {"takeout", "takeout", "takeout"}, {" TakeOut ", "takeout", "takeout"}, {"MOVE", "move", "move"},
      {"取出", "takeout", "takeout"},     {" 移动 ", "move", "move"},           {"整理", "move", std::nullopt},
      {"鍙栧嚭", "takeout", std::nullopt}, {"绉诲姩", "move", std::nullopt},    {"thaw", std::nullopt, std::nullopt},
      {"take out", std::nullopt, std::nullopt}, {Value(1), std::nullopt, std::nullopt},
      {Value(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the action to any failure message, as the cases have no names.
    SCOPED_TRACE(c.action.debug_string());
    EXPECT_EQ(normalize_action(c.action), c.stored);
    EXPECT_EQ(normalize_import_action(c.action), c.imported);
  }
}

}  // namespace
}  // namespace tundrel
