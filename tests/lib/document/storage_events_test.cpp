#include "lib/document/storage_events.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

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

}  // namespace
}  // namespace tundrel
