// Operation events made compact for the next run: lossless report pools,
// short blocked notices with the record ids they mention, and the hints.
#include "agent/context/operation_event_compaction.h"

#include <gtest/gtest.h>

#include "lib/io/json_io.h"

namespace tundrel {
namespace {

// Checks how events are shrunk without losing what the next run needs. The two helpers here build
// reports whose items carry equal or different responses, so the marker letters tell how large the
// pool should be. The report tests call compact_report directly, and one goes back through
// expand_report. The event tests reach the same pooling through
// compact_operation_event_for_context, and the last one reads the finished message text back as
// JSON.
Value response(const char* marker) { return vmap({{"ok", true}, {"result", vmap({{"marker", marker}})}}); }

// Makes one item per marker, with record ids counting up from 1, so items differ even where their
// responses are equal. A null marker gives an item with no response member at all.
Value report_with(std::initializer_list<const char*> markers) {
  Value items = Value::make_list();
  int id = 1;
  for (const char* m : markers) {
    Value item = vmap({{"item", vmap({{"action", "takeout"}, {"record_id", id++}})}});
    if (m) item.set("response", response(m));
    items.push_back(std::move(item));
  }
  return vmap({{"ok", true}, {"stats", vmap({{"ok", 4}})}, {"items", std::move(items)}});
}

TEST(ReportCompaction, IdenticalResponsesAreStoredOnceAndRestoreExactly) {
  // Four responses with two distinct values: A takes pool slot 0 and B slot 1, which gives the
  // refs 0, 0, 1, 0 and 4 - 2 = 2 saved copies.
  const Value report = report_with({"A", "A", "B", "A"});
  const Value compact = compact_report(report);

  ASSERT_EQ(compact.get("response_pool").size(), 2u);
  EXPECT_EQ(compact.get("_compact_meta"),
            vmap({{"scheme", "response_pool_v1"}, {"pool_size", 2}, {"deduped_responses", 2}}));
  std::vector<std::int64_t> refs;
  for (const Value& item : compact.get("items").as_list()) {
    EXPECT_FALSE(item.contains("response"));
    refs.push_back(item.get("response_ref").as_int());
  }
  EXPECT_EQ(refs, (std::vector<std::int64_t>{0, 0, 1, 0}));
  EXPECT_EQ(expand_report(compact), report);
}

TEST(ReportCompaction, ResponsesEqualUpToKeyOrderAreOne) {
  Value report = report_with({"A", "A"});
  report["items"].as_list()[1].set("response", vmap({{"result", vmap({{"marker", "A"}})}, {"ok", true}}));
  EXPECT_EQ(compact_report(report).get("response_pool").size(), 1u);
}

TEST(ReportCompaction, AReportWithoutResponsesIsUnchanged) {
  const Value report = report_with({nullptr, nullptr});
  // With nothing to pool, neither response_pool nor _compact_meta may be added.
  EXPECT_TRUE(compact_report(report).identical(report));
}

TEST(OperationEventCompaction, ReportsOfExecutionsAndNoticesArePooledAndEveryTypeGetsItsHint) {
  const Value executed = vmap({{"type", "plan_executed"}, {"report", report_with({"A", "A"})}});
  const Value out = compact_operation_event_for_context(executed);
  EXPECT_EQ(out.get("report").get("response_pool").size(), 1u);
  EXPECT_EQ(out.get("gui_hint").as_string(), operation_event_hint("plan_executed"));
  EXPECT_TRUE(executed.get("report").get("items").at(0).contains("response")) << "the event itself is left alone";

  // A notice keeps its report under data instead of at the top level, and A and B differ, so both
  // stay in the pool.
  const Value notice = vmap(
      {{"type", "system_notice"}, {"code", "plan.execute"}, {"data", vmap({{"report", report_with({"A", "B"})}})}});
  EXPECT_EQ(compact_operation_event_for_context(notice).get("data").get("report").get("response_pool").size(), 2u);

  struct Case {
    const char* type;
    const char* starts;
  };
  const Case hints[] = {
      {"system_notice", "System notice from GUI."},
      {"plan_staged", "User added operations to the plan queue."},
      {"plan_cleared", "User manually cleared the plan queue."},
      {"plan_removed", "User removed selected items from the plan queue."},
      {"plan_restored", "User undid the last execution"},
      {"plan_executed", "Plan operations were executed"},
      {"plan_execute_blocked", "Plan execution was blocked"},
      {"box_layout_adjusted", "User adjusted the active box set."},
  };
  for (const Case& c : hints) {
    const Value e = compact_operation_event_for_context(vmap({{"type", c.type}}));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.get("gui_hint").as_string()).rfind(c.starts, 0), 0u) << c.type;
  }
  EXPECT_FALSE(compact_operation_event_for_context(vmap({{"type", "other"}})).contains("gui_hint"));
}

TEST(OperationEventCompaction, BlockedNoticeIsShortenedAndNamesTheRecordIdsItMentions) {
  Value blocked = Value::make_list();
  // Nine equal items exceed the six that are kept, and the huge payload must not survive in those.
  for (int i = 0; i < 9; ++i)
    blocked.push_back(vmap({{"action", "move"},
                            {"record_id", 7},
                            {"box", 1},
                            {"position", "A1"},
                            {"payload", vmap({{"huge", std::string(500, 'x')}})},
                            {"message", "Record ID = 7 is\nalready taken out"}}));
  // The noise member holds an id too, but it is not among the members that are kept, so 99 must
  // not turn up in validation_record_ids.
  Value errors = vlist({vmap({{"kind", "preflight"},
                              {"error_code", "slot_taken"},
                              {"message", "id=31 blocks"},
                              {"item", vmap({{"action", "add"}, {"box", 2}, {"position", 5}, {"payload", 1}})},
                              {"noise", "id=99 not looked at"}})});
  const Value notice = vmap({{"type", "system_notice"},
                             {"code", "plan.stage.blocked"},
                             {"text", "  Staging blocked for id=12\n\n second line  " + std::string(400, 'y')},
                             {"details", "line one\nline two"},
                             {"data", vmap({{"blocked_items", blocked},
                                            {"errors", errors},
                                            {"incoming_items", vlist({vmap({{"action", "add"}, {"extra", 1}})})}})}});
  const Value out = compact_operation_event_for_context(notice);

  const std::string text(out.get("text").as_string());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Lines are trimmed and joined with a bar, and the blank line between the two leaves no empty
  // piece.
  EXPECT_EQ(text.rfind("Staging blocked for id=12 | second line", 0), 0u);
  // The ellipsis is one character but three bytes in UTF-8, hence the 3.
  EXPECT_EQ(text.substr(text.size() - 3), "…");
  EXPECT_EQ(out.get("details").as_string(), "line one | line two");

  const Value& data = out.get("data");
  ASSERT_EQ(data.get("blocked_items").size(), 6u);
  EXPECT_EQ(data.get("blocked_items").at(0), vmap({{"action", "move"},
                                                   {"record_id", 7},
                                                   {"box", 1},
                                                   {"position", "A1"},
                                                   {"message", "Record ID = 7 is | already taken out"}}));
  EXPECT_EQ(data.get("errors").at(0), vmap({{"kind", "preflight"},
                                            {"error_code", "slot_taken"},
                                            {"message", "id=31 blocks"},
                                            {"item", vmap({{"action", "add"}, {"box", 2}, {"position", 5}})}}));
  EXPECT_EQ(data.get("incoming_items"), vlist({vmap({{"action", "add"}})}));
  // 7 comes from the blocked items, 12 from the notice text and 31 from the error message. Nine
  // items mention 7, yet it is listed once, and the ids are in ascending order.
  EXPECT_EQ(data.get("validation_record_ids"), vlist({7, 12, 31}));
}

TEST(OperationEventCompaction, TheResultsMessageCarriesTheLastTwentyEvents) {
  Value events = Value::make_list();
  // Of the events numbered 0 to 24 the last twenty are 5 to 24, so the first one kept has n = 5.
  for (int i = 0; i < 25; ++i) events.push_back(vmap({{"type", "plan_staged"}, {"n", i}}));
  const Value message = operation_results_message(events);
  const std::string content(message.get("content").as_string());
  // The heading is 20 bytes with its line feed. The parse below starts right after it, so a wrong
  // heading has to end the test here.
  ASSERT_EQ(content.rfind("[Operation Results]\n", 0), 0u);
  const Value list = parse_json(content.substr(20));
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.at(0).get("n").as_int(), 5);
  // The events are compacted on their way into the message, which is where the hint comes from.
  EXPECT_TRUE(list.at(0).contains("gui_hint"));
}

}  // namespace
}  // namespace tundrel
