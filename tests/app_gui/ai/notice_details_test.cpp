// The text of a chat detail block: what a notice of each kind shows of its
// operations, details, counts and meta, and what any other payload shows.
#include "app_gui/ai/notice_details.h"

#include <gtest/gtest.h>

#include "app_gui/i18n.h"
#include "app_gui/system_notice.h"

namespace tundrel {
namespace {

// Compares the complete text built for a detail block, so the order of its sections, the blank
// lines between them and the cut lengths are all fixed. The notice() helper builds notices with a
// constant time, and two sample items serve several tables. One function formats notices, another
// any other mapping, and a third takes any payload and picks between them; single items have their
// own description function, tested apart. The expected texts are English, except in the last test,
// which checks only that placeholders are filled and labels translated.
class NoticeDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(set_language("en")); }
  // The language is global state that outlives the fixture. Restoring it here also works when a
  // test that changed it stops at a fatal assertion.
  void TearDown() override { set_language("en"); }
};

// The source and the 2000 are the same for all notices made here and appear in none of the
// expected texts.
Value notice(std::string_view code, std::string_view text, std::string_view level, const Value& details,
             const Value& data) {
  Value n = build_system_notice(code, text, level, "operations_panel", 2000, details, data);
  // A constant time lets the Meta line be compared literally.
  n.set("timestamp", "2026-01-02T10:11:12");
  return n;
}

// The position is text here and a number in move_item; both are printed as given, "1:A5" and
// "2:7".
const Value takeout_item = vmap({{"action", "takeout"}, {"record_id", 12}, {"box", 1}, {"position", "A5"},
                                 {"cell_line", "HeLa"}, {"note", "rack 3"}, {"short_name", "hela-p5"}});
// With both boxes known the target is written in full, "Box 2:7 -> Box 4:9". An item without boxes
// gets the short form "Pos 7 -> 8", covered in ItemDescriptions.
const Value move_item = vmap({{"action", "move"}, {"record_id", 3}, {"box", 2}, {"position", 7}, {"to_box", 4},
                              {"to_position", 9}});

// Counts differ in how they treat missing keys. "already" is shown only when the data has it,
// whereas an execution result prints all five stats and fills the missing ones with 0, even with
// no stats at all.
TEST_F(NoticeDetailsTest, EachNoticeKindShowsItsOperationsCountsAndMeta) {
  struct Case {
    const char* name;
    // The notice's own text is shown only when there is nothing else to show, as for
    // dataset.switch: "Dataset: b" appears, but "Plan cleared." does not, because the counts
    // already say it.
    Value notice;
    // Sections are separated by one empty line. Stats, Rollback and Backup form a single section,
    // so only a plain newline stands between them.
    std::string expected;
  };
  // A blocked item with only an error code gets the text for that code, as record_not_found does.
  // A missing record id reads "NEW", or "?" for a saved edit, and a missing position "unknown". A
  // rollback not attempted is "unavailable", a failed one adds its message, and a successful one
  // does not. The edited value of 100 characters is cut to 77 plus "...", 80 in total. For other
  // codes keys are sorted and a list is given by its size, so {1, 2} prints as [2].
  const std::vector<Case> cases = {
      {"staged, details repeating the sample lines are dropped",
       notice("plan.stage.accepted", "Added 2 item(s) to plan.", "info", "Takeout | ID 12\nMove | ID 3",
              vmap({{"added_count", 2}, {"total_count", 5}, {"sample", vlist({"Takeout | ID 12", "Move | ID 3"})}})),
       "Operations (2):\n- Takeout | ID 12\n- Move | ID 3\n\nCounts: added=2, total=5\n\n"
       "Meta: code=plan.stage.accepted, level=info, time=2026-01-02T10:11:12"},
      {"staged with some already in the plan",
       notice("plan.stage.accepted", "Added 1", "info", Value(),
              vmap({{"added_count", 1}, {"already_staged_count", 2}, {"total_count", 3},
                    {"sample", vlist({"Takeout | ID 12"})}})),
       "Operations (1):\n- Takeout | ID 12\n\nCounts: added=1, already=2, total=3\n\n"
       "Meta: code=plan.stage.accepted, level=info, time=2026-01-02T10:11:12"},
      {"already staged",
       notice("plan.stage.already_staged", "Already staged", "info", Value(),
              vmap({{"already_staged_count", 1}, {"total_count", 4}, {"items", vlist({takeout_item})}})),
       "Operations (1):\n- takeout (ID 12, Box 1:A5) | note=rack 3, short_name=hela-p5\n\n"
       "Counts: already=1, total=4\n\nMeta: code=plan.stage.already_staged, level=info, time=2026-01-02T10:11:12"},
      {"removed, cleared and restored have their counts",
       notice("plan.removed", "Removed 2 plan item(s).", "info", Value(), vmap({{"removed_count", 2}, {"total_count", 1}})),
       "Counts: removed=2, total=1\n\nMeta: code=plan.removed, level=info, time=2026-01-02T10:11:12"},
      {"cleared", notice("plan.cleared", "Plan cleared.", "info", Value(), vmap({{"cleared_count", 7}})),
       "Counts: cleared=7\n\nMeta: code=plan.cleared, level=info, time=2026-01-02T10:11:12"},
      {"restored", notice("plan.restored", "Restored", "success", Value(), vmap({{"restored_count", 3}})),
       "Counts: restored=3\n\nMeta: code=plan.restored, level=success, time=2026-01-02T10:11:12"},
      {"blocked items with their localised errors",
       notice("plan.stage.blocked", "Plan rejected.", "error", "Position conflict.",
              vmap({{"blocked_items",
                     vlist({vmap({{"action", "add"}, {"box", 1}, {"position", 5}, {"error_code", "position_conflict"},
                                  {"message", "Position 5 in box 1 is already claimed by a staged add operation"}}),
                            vmap({{"action", "takeout"}, {"record_id", 9}, {"error_code", "record_not_found"}})})},
                    {"stats", vmap({{"total", 6}, {"blocked", 2}})}})),
       "Operations (2):\n- add (ID NEW, Box 1:5) | Position 5 in box 1 is already claimed by a staged add operation\n"
       "- takeout (ID 9, unknown) | Record not found.\n\nDetails: Position conflict.\n\n"
       "Counts: blocked=2, total=6\n\nMeta: code=plan.stage.blocked, level=error, time=2026-01-02T10:11:12"},
      {"an execution with a failure, a rollback and a backup",
       notice("plan.execute.result", "Completed: 1 ok, 1 blocked.", "warning", Value(),
              vmap({{"stats", vmap({{"total", 2}, {"ok", 1}, {"blocked", 1}, {"remaining", 1}, {"applied", 0},
                                    {"failed", 1}})},
                    {"rollback", vmap({{"attempted", true}, {"ok", true}, {"message", "restored"}})},
                    {"report",
                     vmap({{"backup_path", "/data/inventories/a/backups/inventory.yaml.1.bak"},
                           {"items", vlist({vmap({{"item", takeout_item}, {"ok", true}, {"blocked", false}}),
                                            vmap({{"item", move_item}, {"ok", false}, {"blocked", true},
                                                  {"error_code", "invalid_move_target"}})})}})}})),
       "Operations (2):\n- OK: takeout (ID 12, Box 1:A5) | note=rack 3, short_name=hela-p5\n"
       "- BLOCKED: move (ID 3, Box 2:7 -> Box 4:9) | Invalid move target.\n\n"
       "Stats: applied=0, failed=1, blocked=1, remaining=1, total=2\nRollback: succeeded\n"
       "Backup: /data/inventories/a/backups/inventory.yaml.1.bak\n\n"
       "Meta: code=plan.execute.result, level=warning, time=2026-01-02T10:11:12"},
      {"a failed rollback gives its reason",
       notice("plan.execute.result", "Failed", "error", Value(),
              vmap({{"stats", vmap({{"total", 1}, {"failed", 1}})},
                    {"rollback", vmap({{"attempted", true}, {"ok", false}, {"message", "disk full"}})}})),
       "Stats: applied=0, failed=1, blocked=0, remaining=0, total=1\nRollback: failed | disk full\n\n"
       "Meta: code=plan.execute.result, level=error, time=2026-01-02T10:11:12"},
      {"a rollback that was not tried",
       notice("plan.execute.result", "Failed", "error", Value(),
              vmap({{"rollback", vmap({{"attempted", false}, {"message", "no backup"}})}})),
       "Stats: applied=0, failed=0, blocked=0, remaining=0, total=0\nRollback: unavailable | no backup\n\n"
       "Meta: code=plan.execute.result, level=error, time=2026-01-02T10:11:12"},
      {"an inline edit",
       notice("record.edit.saved", "Record 4: updated note", "success", Value(),
              vmap({{"record_id", 4}, {"field", "note"}, {"before", "old"}, {"after", std::string(100, 'x')}})),
       "Operations (1):\n- edit (ID 4) | note: old -> " + std::string(77, 'x') + "...\n\n"
       "Meta: code=record.edit.saved, level=success, time=2026-01-02T10:11:12"},
      {"an edit without a record id", notice("record.edit.saved", "Saved", "success", Value(), vmap({{"field", "note"}})),
       "Operations (1):\n- edit (ID ?) | note:  -> \n\nMeta: code=record.edit.saved, level=success, time=2026-01-02T10:11:12"},
      {"any other code: its data, sorted, sizes for lists, without the raw event",
       notice("box.tag.updated", "Tag set", "success", Value(),
              vmap({{"raw_event", vmap({{"x", 1}})}, {"tag", "liquid phase"}, {"box", 3}, {"boxes", vlist({1, 2})}})),
       "Data:\nbox: 3\nboxes: [2]\ntag: liquid phase\n\nMeta: code=box.tag.updated, level=success, time=2026-01-02T10:11:12"},
      {"nothing but a text", notice("dataset.switch", "Dataset: b", "info", Value(), Value()),
       "Dataset: b\n\nMeta: code=dataset.switch, level=info, time=2026-01-02T10:11:12"},
  };
  // The comparison does not stop at the first mismatch, and c.name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(format_notice_details(c.notice), c.expected) << c.name;
}

// Three limits are checked together: 8 operations per list, 180 characters per operation and 360
// for the details. Each character limit includes the "...".
TEST_F(NoticeDetailsTest, LongListsAndLinesAreCut) {
  Value samples = Value::make_list();
  for (int i = 1; i <= 10; ++i) samples.push_back("item " + std::to_string(i));
  // 200 characters become 177 plus "...", which makes 180.
  samples.as_list()[0] = Value(std::string(200, 'a'));
  // An operation has to stay on one line, so its lines are trimmed, the empty one is dropped and
  // the rest are joined with " | ".
  samples.as_list()[1] = Value("first line\n\n  second line  ");
  Value n = notice("plan.stage.accepted", "Added", "info", Value(), vmap({{"added_count", 10}, {"sample", samples}}));
  // Without a timestamp the Meta line ends after the level instead of showing an empty time.
  n.erase("timestamp");
  const std::string out = format_notice_details(n);
  // The heading still counts all 10 operations although 8 are listed; the last line accounts for
  // the other 2. The data has no total_count, which is printed as total=0.
  EXPECT_EQ(out, "Operations (10):\n- " + std::string(177, 'a') +
                     "...\n- first line | second line\n- item 3\n- item 4\n- item 5\n- item 6\n- item 7\n- item 8\n"
                     "- ... and 2 more\n\nCounts: added=10, total=0\n\nMeta: code=plan.stage.accepted, level=info");

  Value details = notice("undo.result", "Undone", "success", std::string(500, 'd'), Value());
  // The length is 9 for "Details: ", 360 for the cut text and 1 for the newline. Including the
  // newline proves that nothing follows the "...".
  EXPECT_EQ(format_notice_details(details).substr(0, 10 + 360), "Details: " + std::string(357, 'd') + "...\n");
}

TEST_F(NoticeDetailsTest, DetailsStayWhenTheyAddSomething) {
  struct Case {
    const char* code;
    const char* details;
    bool shown;
  };
  // Details are dropped when each of their lines is already among the samples, but only for
  // certain codes. In the second row "something else" is not a sample, so the section stays.
  // Details equal to the notice's text are dropped as well.
  const Case cases[] = {
      {"plan.stage.accepted", "Takeout | ID 12", false},
      {"plan.stage.accepted", "Takeout | ID 12\nsomething else", true},
      {"plan.cleared", "Takeout | ID 12", false},
      {"plan.execute.result", "Takeout | ID 12", true},  // not one of the repeating codes
      {"plan.stage.accepted", "Same as text", false},    // equal to the text
  };
  for (const Case& c : cases) {
    // Text and sample are the same in every row, so the outcome depends on the code and the
    // details alone.
    Value n = notice(c.code, "Same as text", "info", c.details, vmap({{"sample", vlist({"Takeout | ID 12"})}}));
    EXPECT_EQ(format_notice_details(n).find("Details: ") != std::string::npos, c.shown) << c.code << " / " << c.details;
  }
}

// Tags name the display key a dataset without settings has (the note) and
// the short name; the cell line is not among them.
TEST_F(NoticeDetailsTest, ItemDescriptions) {
  struct Case {
    Value item;
    // False gives only the action, id and place; true appends the tags after " | ".
    bool tags;
    // Looked at for tags that the item itself lacks; null where there is no response.
    Value response;
    const char* expected;
  };
  // The short name sits two levels down, in payload.fields, and must be found there just as it is
  // at the top level of takeout_item.
  const Value add = vmap({{"action", "add"}, {"box", 2}, {"position", 3},
                          {"payload", vmap({{"fields", vmap({{"short_name", "clone-a"}})}})}});
  // Stands for a response whose previewed operation carries the note. The takeout of record 5 has
  // no fields of its own, so its "K562 stock" can only come from here.
  const Value preview = vmap({{"preview", vmap({{"operations", vlist({vmap({{"cell_line", "K562"}, {"note", "K562 stock"}})})}})}});
  // An item with neither box nor position still gets a complete description, with "unknown" as its
  // place. The third row has positions but no boxes and therefore uses the "Pos" form.
  const Case cases[] = {
      {takeout_item, false, Value(), "takeout (ID 12, Box 1:A5)"},
      {move_item, false, Value(), "move (ID 3, Box 2:7 -> Box 4:9)"},
      {vmap({{"action", "move"}, {"record_id", 3}, {"position", 7}, {"to_position", 8}}), false, Value(),
       "move (ID 3, Pos 7 -> 8)"},
      {vmap({{"action", "edit"}}), false, Value(), "edit (ID NEW, unknown)"},
      {add, true, Value(), "add (ID NEW, Box 2:3) | short_name=clone-a"},
      {vmap({{"action", "takeout"}, {"record_id", 5}}), true, preview, "takeout (ID 5, unknown) | note=K562 stock"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_notice_item(c.item, c.tags, c.response), c.expected) << c.expected;
}

TEST_F(NoticeDetailsTest, OtherPayloadsShowTheirTypeOrTheirFields) {
  struct Case {
    const char* name;
    Value payload;
    std::string expected;
  };
  // A payload with a type shows only type, time and hint, so `ok` is left out in the first row.
  // Without a type the fields are listed, with nested values reduced to their kind and size:
  // `details` holds two keys and reads "mapping 2 items". The `report` member is left out
  // altogether.
  const std::vector<Case> cases = {
      {"type, time and hint",
       vmap({{"type", "tool_end"}, {"timestamp", "10:00:00"}, {"_hint", "Choose another box."}, {"ok", false}}),
       "Type: tool_end\nTime: 10:00:00\nHint: Choose another box."},
      {"a gui hint comes before the tool's own",
       vmap({{"type", "x"}, {"timestamp", "t"}, {"gui_hint", "gui"}, {"_hint", "tool"}}), "Type: x\nTime: t\nHint: gui"},
      {"an agent error: its fields in key order, bulky members skipped",
       vmap({{"message", "LLM stream failed"}, {"error_code", "llm_stream_failed"}, {"trace_id", "trace-1"},
             {"details", vmap({{"http_status", 503}, {"body", "x"}})}, {"report", vmap({{"a", 1}})},
             {"errors", vlist({"a", "b", "c"})}}),
       "details: mapping 2 items\nerror_code: llm_stream_failed\nerrors: list 3 items\nmessage: LLM stream failed\n"
       "trace_id: trace-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_event_details(c.payload), c.expected) << c.name;
}

TEST_F(NoticeDetailsTest, AnyDetailsPayloadFindsItsFormatter) {
  // Text passes through unchanged, including its newline and indentation.
  EXPECT_EQ(format_detail_payload(Value("as it is\n  kept")), "as it is\n  kept");
  // Null gives an empty text, while a list, having no fields to name, is written as indented JSON.
  EXPECT_EQ(format_detail_payload(Value()), "");
  EXPECT_EQ(format_detail_payload(vlist({1, 2})), "[\n  1,\n  2\n]");
  // Built without the helper, so its time is not fixed. That does no harm, as both sides of the
  // comparison format the same object.
  const Value n = build_system_notice("dataset.switch", "Dataset: b");
  EXPECT_EQ(format_detail_payload(n), format_notice_details(n));
  // A mapping that is not a notice goes to the field listing, so there is no Meta line.
  EXPECT_EQ(format_detail_payload(vmap({{"message", "m"}})), "message: m");
}

TEST_F(NoticeDetailsTest, ChineseTextsFillTheSamePlaceholders) {
  // Replaces the English chosen in SetUp(); the notice has to be formatted after this for the
  // translated labels to be used.
  ASSERT_TRUE(set_language("zh-CN"));
  Value n = notice("plan.removed", "x", "info", Value(), vmap({{"removed_count", 2}, {"total_count", 1}}));
  const std::string out = format_notice_details(n);
  EXPECT_NE(out.find("2"), std::string::npos);
  // A translation that misspells a placeholder would leave its braces in the output.
  EXPECT_EQ(out.find("{removed}"), std::string::npos) << out;
  EXPECT_EQ(out.find("{total}"), std::string::npos) << out;
  EXPECT_EQ(out.find("code=plan.removed"), std::string::npos) << "the labels are translated: " << out;
}

}  // namespace
}  // namespace tundrel
