/*
 * Checks how notices for the user are built and how other values are turned into them. The
 * builders fill in defaults and normalise timeout, details and data. coerce_system_notice takes a
 * value of any kind: a notice passes with its gaps filled, an older event is converted into a
 * notice that carries the whole event along, and anything else yields no result. The conversions
 * are checked from one table, with the fields common to all rows asserted in the loop.
 */
#include "app_gui/system_notice.h"

#include <gtest/gtest.h>

namespace tundrel {
namespace {

// Returns the keys in the order the map holds them, so tests can check position as well as
// presence.
std::vector<std::string> keys_of(const Value& map) { return map.as_map().keys(); }

TEST(SystemNoticeTest, BuildFillsDefaultsInOrder) {
  // Omitting the timeout gives 2000 ms, unlike passing an explicit nullopt, which gives 0 further
  // down.
  Value plain = build_system_notice("dataset.switch", "Switched");
  EXPECT_TRUE(plain.identical(vmap({{"type", "system_notice"},
                                    {"code", "dataset.switch"},
                                    {"level", "info"},
                                    {"text", "Switched"},
                                    {"source", "app"},
                                    {"timeout_ms", 2000}})))
      << plain.debug_string();

  // An empty code, level or source is replaced by its default just as if it had been omitted.
  // Details and data are optional keys: an empty string and a list that is not a mapping leave
  // them out altogether instead of storing an empty value.
  Value defaults = build_system_notice("", "", "", "", std::nullopt, Value(""), vlist({1}));
  EXPECT_EQ(defaults.get("code").as_string(), "notice");
  EXPECT_EQ(defaults.get("level").as_string(), "info");
  EXPECT_EQ(defaults.get("source").as_string(), "app");
  EXPECT_EQ(defaults.get("timeout_ms"), Value(0)) << "a timeout of none is 0";
  EXPECT_FALSE(defaults.contains("details")) << "empty details are left out";
  EXPECT_FALSE(defaults.contains("data")) << "data only as a mapping";

  Value full = build_system_notice("plan.execute.result", "Done", "warning", "operations_panel", 5000,
                                   vlist({"line 1", 2}), vmap({{"k", 1}}));
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"type", "code", "level", "text", "source", "timeout_ms",
                                                     "details", "data"}));
  EXPECT_EQ(full.get("details").as_string(), "line 1\n2");
  EXPECT_EQ(full.get("data"), vmap({{"k", 1}}));

  struct Timeout {
    Value given;
    Value expected;
  };
  // Timeouts of any kind end up as whole numbers: text is parsed, 2.9 is cut to 2, and null,
  // unreadable text and booleans give 0. In particular true does not become 1.
  const Timeout timeouts[] = {
      {Value(), Value(0)}, {Value(1500), Value(1500)}, {Value("3000"), Value(3000)},
      {Value(2.9), Value(2)}, {Value("soon"), Value(0)}, {Value(true), Value(0)},
  };
  for (const Timeout& c : timeouts)
    EXPECT_EQ(build_system_notice_from("c", "t", "info", "app", c.given).get("timeout_ms"), c.expected)
        << c.given.debug_string();
}

TEST(SystemNoticeTest, NoticesPassWithTheirDefaultsAndOtherValuesAreRefused) {
  // A bare string is refused even when it spells a known event type, because the type has to be a
  // key of a mapping.
  EXPECT_FALSE(coerce_system_notice(Value("plan_staged")).has_value());
  EXPECT_FALSE(coerce_system_notice(vlist({1})).has_value());
  EXPECT_FALSE(coerce_system_notice(vmap({{"type", "something_else"}})).has_value());
  EXPECT_FALSE(coerce_system_notice(vmap({})).has_value());

  // Missing keys are filled in, while keys the notice does not know, such as "extra", are kept.
  auto notice = coerce_system_notice(vmap({{"type", "system_notice"}, {"text", "Hi"}, {"extra", 1}}));
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, vmap({{"type", "system_notice"},
                           {"text", "Hi"},
                           {"extra", 1},
                           {"code", "notice"},
                           {"level", "info"},
                           {"source", "app"},
                           {"timeout_ms", 2000}}));
  // The type is recognised despite blanks and capitals. A timeout of 0 that is present stays 0,
  // since the default of 2000 applies only to a missing key.
  auto kept = coerce_system_notice(vmap({{"type", " System_Notice "}, {"code", "x.y"}, {"timeout_ms", 0}}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get("code").as_string(), "x.y");
  EXPECT_EQ(kept->get("timeout_ms"), Value(0));
}

TEST(SystemNoticeTest, OlderEventsConvert) {
  struct Case {
    const char* name;
    Value event;
    const char* code;
    const char* level;
    const char* text;
    // Without a value here, the notice must have no details key at all.
    std::optional<std::string> details;
    Value data;  // without raw_event
  };
  // The rows pin the rules of each conversion. Numbers sent as text are converted ("3" gives 3),
  // and a value of the wrong kind becomes an empty one, as with the action counts and the preview
  // list. Nine sample entries give eight detail lines. Blocked items give at most three lines,
  // each using the message, then the error code, then "Validation failed". The text of the event
  // itself, where present, replaces the generated sentence.
  const Case cases[] = {
      {"staged",
       vmap({{"type", "plan_staged"}, {"added_count", 2}}),
       "plan.stage.accepted", "info", "Added 2 item(s) to plan.", std::nullopt,
       vmap({{"added_count", 2}, {"total_count", 0}, {"action_counts", vmap({})}, {"items", vlist({})}})},
      {"staged with a sample",
       vmap({{"type", "PLAN_STAGED"},
             {"added_count", "3"},
             {"total_count", 5},
             {"sample", vlist({"a", "b", "c", "d", "e", "f", "g", "h", "i"})},
             {"action_counts", "wrong kind"},
             {"text", "Three staged"}}),
       "plan.stage.accepted", "info", "Three staged", std::string("a\nb\nc\nd\ne\nf\ng\nh"),
       vmap({{"added_count", 3}, {"total_count", 5}, {"action_counts", vmap({})}, {"items", vlist({})}})},
      {"stage blocked",
       vmap({{"type", "plan_stage_blocked"},
             {"blocked_items", vlist({vmap({{"message", "Position 3 is taken"}}), vmap({{"error_code", "invalid_box"}}),
                                      vmap({}), vmap({{"message", "fourth"}})})}}),
       "plan.stage.blocked", "error", "Plan rejected.", std::string("Position 3 is taken\ninvalid_box\nValidation failed"),
       vmap({{"blocked_items", vlist({vmap({{"message", "Position 3 is taken"}}), vmap({{"error_code", "invalid_box"}}),
                                      vmap({}), vmap({{"message", "fourth"}})})},
             {"errors", vlist({})},
             {"stats", vmap({})}})},
      {"stage blocked with its own details",
       vmap({{"type", "plan_stage_blocked"}, {"message", "No."}, {"details", "why"}}),
       "plan.stage.blocked", "error", "No.", std::string("why"),
       vmap({{"blocked_items", vlist({})}, {"errors", vlist({})}, {"stats", vmap({})}})},
      {"execute blocked with a count",
       vmap({{"type", "plan_execute_blocked"}, {"blocked_count", 4}}),
       "plan.execute.result", "error", "Plan blocked: 4 item(s) failed validation.", std::nullopt,
       vmap({{"blocked_count", 4}, {"stats", vmap({})}, {"rollback", vmap({})}, {"report", vmap({})}})},
      {"execute blocked without one",
       vmap({{"type", "plan_execute_blocked"}, {"details", ""}}),
       "plan.execute.result", "error", "Plan blocked by validation.", std::nullopt,
       vmap({{"blocked_count", 0}, {"stats", vmap({})}, {"rollback", vmap({})}, {"report", vmap({})}})},
      {"executed",
       vmap({{"type", "plan_executed"}, {"ok", true}, {"summary", "3 done"}, {"stats", vmap({{"add", 3}})}}),
       "plan.execute.result", "success", "3 done", std::nullopt,
       vmap({{"blocked_count", 0}, {"stats", vmap({{"add", 3}})}, {"rollback", vmap({})}, {"report", vmap({})}})},
      {"failed and rolled back",
       vmap({{"type", "plan_executed"}, {"ok", false}, {"rollback", vmap({{"ok", true}})}, {"details", "item 2"}}),
       "plan.execute.result", "warning", "Plan execution finished.", std::string("item 2"),
       vmap({{"blocked_count", 0}, {"stats", vmap({})}, {"rollback", vmap({{"ok", true}})}, {"report", vmap({})}})},
      {"failed without a rollback",
       vmap({{"type", "plan_executed"}, {"ok", false}, {"rollback", vmap({{"ok", false}})}}),
       "plan.execute.result", "error", "Plan execution finished.", std::nullopt,
       vmap({{"blocked_count", 0}, {"stats", vmap({})}, {"rollback", vmap({{"ok", false}})}, {"report", vmap({})}})},
      {"removed",
       vmap({{"type", "plan_removed"}, {"removed_count", 1}, {"total_count", 4}}),
       "plan.removed", "info", "Removed 1 plan item(s).", std::nullopt,
       vmap({{"removed_count", 1}, {"total_count", 4}, {"action_counts", vmap({})}})},
      {"cleared",
       vmap({{"type", "plan_cleared"}, {"cleared_count", 6}, {"action_counts", vmap({{"add", 6}})}}),
       "plan.cleared", "info", "Plan cleared.", std::nullopt,
       vmap({{"cleared_count", 6}, {"action_counts", vmap({{"add", 6}})}})},
      {"restored",
       vmap({{"type", "plan_restored"}, {"restored_count", 2}}),
       "plan.restored", "success", "Plan restored: 2 item(s).", std::nullopt,
       vmap({{"restored_count", 2}, {"action_counts", vmap({})}})},
      {"boxes adjusted",
       vmap({{"type", "box_layout_adjusted"}, {"ok", true}, {"operation", "add_boxes"}, {"preview", vlist({})}}),
       "box.layout.adjusted", "success", "Boxes updated.", std::nullopt,
       vmap({{"ok", true}, {"operation", "add_boxes"}, {"preview", vmap({})}, {"error_code", Value()}})},
      {"boxes refused",
       vmap({{"type", "box_layout_adjusted"}, {"message", "Box 3 is not empty."}, {"error_code", "box_not_empty"}}),
       "box.layout.adjusted", "error", "Box 3 is not empty.", std::nullopt,
       vmap({{"ok", false}, {"operation", "unknown"}, {"preview", vmap({})}, {"error_code", "box_not_empty"}})},
      {"field edited",
       vmap({{"action", "edit_entry"}, {"record_id", 17}, {"field", "note"}, {"before", "old"}, {"after", "new"}}),
       "record.edit.saved", "success", "Record 17: updated note (old -> new).", std::nullopt,
       vmap({{"record_id", 17}, {"field", "note"}, {"before", "old"}, {"after", "new"}})},
  };
  // For executed plans the level has three outcomes: success when ok is true, warning when the
  // plan failed but its rollback succeeded, and error when the rollback failed too. A field edit
  // is the one row recognised by its action key, as it has no type.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto notice = coerce_system_notice(c.event);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->get("type").as_string(), "system_notice");
    EXPECT_EQ(notice->get("code").as_string(), c.code);
    EXPECT_EQ(notice->get("level").as_string(), c.level);
    EXPECT_EQ(notice->get("text").as_string(), c.text);
    EXPECT_EQ(notice->get("source").as_string(), "app");
    EXPECT_EQ(notice->get("timeout_ms"), Value(2000));
    // An event with empty details, as in the second blocked execution, must also end up without
    // the key.
    if (c.details)
      EXPECT_EQ(notice->get("details").as_string(), *c.details);
    else
      EXPECT_FALSE(notice->contains("details")) << notice->get("details").debug_string();
    // The raw event is compared first and then erased from this local value, so the table rows
    // need not repeat every event inside their expected data.
    Value data = notice->get("data");
    ASSERT_TRUE(data.is_map());
    EXPECT_EQ(data.get("raw_event"), c.event) << "the whole event travels along";
    data.erase("raw_event");
    EXPECT_EQ(data, c.data);
    // No event in the table has a timestamp, and the conversion must not invent one.
    EXPECT_FALSE(notice->contains("timestamp"));
  }
}

TEST(SystemNoticeTest, SourceAndTimestampCarryOver) {
  auto notice = coerce_system_notice(
      vmap({{"type", "plan_cleared"}, {"source", "ai_panel"}, {"timestamp", "2024-05-01T10:00:00"}}));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->get("source").as_string(), "ai_panel");
  EXPECT_EQ(notice->get("timestamp").as_string(), "2024-05-01T10:00:00");
  // The timestamp is added after the other keys, so it comes last.
  EXPECT_EQ(keys_of(*notice).back(), "timestamp");
  // A source made of blanks is treated like a missing one and gives "app".
  auto blank_source = coerce_system_notice(vmap({{"type", "plan_cleared"}, {"source", "  "}}));
  ASSERT_TRUE(blank_source);
  EXPECT_EQ(blank_source->get("source").as_string(), "app");
}

}  // namespace
}  // namespace tundrel
