// What the audit log dialog shows of an event: the order, names, summaries,
// details and the rollback item of a backup event.
#include "app_gui/audit_view.h"

#include <gtest/gtest.h>

#include "app_gui/i18n.h"
#include "lib/io/json_io.h"

namespace tundrel {
// Must stand outside the unnamed namespace for gtest to find it; failures then show the value's
// debug string.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

class AuditViewTest : public ::testing::Test {
 protected:
  // Set before every test, because the language outlasts a test and one of them changes it to
  // Chinese without setting it back.
  void SetUp() override { set_language("en"); }
};

TEST_F(AuditViewTest, NewestFirstBySequenceWithUnnumberedLastOrTheToolsOrder) {
  // The order lists indexes into the events. In the third row sequences 5 and 2 lead, at indexes 3
  // and 1; the two events without one follow, later first, as 2 and 0. A sequence of 0 or one held
  // as text counts as missing, and if no event has a usable one, the list stays as it came.
  struct Case {
    const char* name;
    const char* events;
    std::vector<std::size_t> order;
  } cases[] = {
      {"no sequences keep the order", R"([{"a":1},{"a":2},{"audit_seq":0}])", {0, 1, 2}},
      {"by sequence descending", R"([{"audit_seq":1},{"audit_seq":3},{"audit_seq":2}])", {1, 2, 0}},
      {"unnumbered last, later first", R"([{"x":1},{"audit_seq":2},{"x":2},{"audit_seq":5}])", {3, 1, 2, 0}},
      {"ties: later in the list first", R"([{"audit_seq":4},{"audit_seq":4}])", {1, 0}},
      {"a sequence in text is no sequence", R"([{"audit_seq":"9"},{"audit_seq":1}])", {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(audit_display_order(parse_json(c.events)), c.order) << c.name;
}

TEST_F(AuditViewTest, OnlyABackupWithAPathAndAPositiveSequenceIsABackupEvent) {
  // The action is compared trimmed and without regard to case. A blank path, a sequence of 0 and a
  // sequence held as text each rule the event out, so a rollback is offered only where there is a
  // file and a numbered event to go with it.
  struct Case {
    const char* event;
    bool backup;
  } cases[] = {
      {R"({"action":"backup","backup_path":"/b/x.bak","audit_seq":3})", true},
      {R"({"action":" Backup ","backup_path":"/b/x.bak","audit_seq":3})", true},
      {R"({"action":"backup","backup_path":"/b/x.bak","audit_seq":0})", false},
      {R"({"action":"backup","backup_path":"  ","audit_seq":3})", false},
      {R"({"action":"backup","backup_path":"/b/x.bak","audit_seq":"3"})", false},
      {R"({"action":"rollback","backup_path":"/b/x.bak","audit_seq":3})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_backup_event(parse_json(c.event)), c.backup) << c.event;
}

TEST_F(AuditViewTest, ActionNamesAreTranslatedAndUnknownActionsShowThemselves) {
  // Several actions can share a label, as thaw does with the takeout label. An action without a
  // translation is shown under its raw name instead of being left blank.
  EXPECT_EQ(audit_action_label(Value("thaw")), "Takeout");
  EXPECT_EQ(audit_action_label(Value("adjust_box_count")), "Boxes");
  EXPECT_EQ(audit_action_label(Value("import_dataset")), "import_dataset");
  // The labels are looked up at each call, so a change of language takes effect at once.
  set_language("zh-CN");
  EXPECT_EQ(audit_action_label(Value("move")), "移动");
}

TEST_F(AuditViewTest, TheSummaryOfEachOperation) {
  // The dataset's field order, which decides how the fields of an added entry are listed: the
  // first event names clone before cell_line, yet the summary starts with cell_line.
  const std::vector<std::string> order = {"cell_line", "note", "clone"};
  // Each event is summed up by its details' op. Blank and null fields are left out, and so is the
  // count when the event has none. A field at the top of the details wins over the same one in
  // custom_fields, so note is "n" and not "ignored". A rollback shows only a file name, taken from
  // restored_from before requested_backup. A failed event shows its error in place of all this.
  struct Case {
    const char* name;
    const char* event;
    std::string summary;
  } cases[] = {
      {"add with fields in the dataset's order",
       R"({"status":"success","details":{"op":"add_entry","box":2,"positions":[4,5],"count":2,
           "fields":{"clone":"c7","cell_line":"HeLa","blank":"  ","none":null}}})",
       "Box2 Pos4,5 | cell_line=HeLa, clone=c7 | x2"},
      {"add without fields or count", R"({"status":"success","details":{"op":"add_entry","box":1,"positions":[9]}})",
       "Box1 Pos9"},
      {"add: older records name their fields at the top",
       R"({"status":"success","details":{"op":"add_entry","box":1,"positions":[1],"count":1,"note":"n",
           "custom_fields":{"note":"ignored","clone":"k"}}})",
       "Box1 Pos1 | note=n, clone=k | x1"},
      {"add with legacy fields", R"({"status":"success","details":{"op":"add_entry","box":1,"positions":[1],
           "legacy_fields":{"plasmid":"p1"}}})",
       "Box1 Pos1 | legacy.plasmid=p1"},
      {"edit names the changed fields", R"({"status":"success","details":{"op":"edit_entry","record_id":7,
           "field_changes":{"note":{"before":"a","after":"b"},"clone":{"before":1,"after":2}}}})",
       "#7 [note, clone]"},
      {"edit without changes", R"({"status":"success","details":{"op":"edit_entry","record_id":7,"field_changes":{}}})",
       "#7"},
      {"takeout with its date", R"({"status":"success","details":{"op":"takeout","count":3,"date":"2026-01-02"}})",
       "takeout x3 (2026-01-02)"},
      {"thaw without a date", R"({"status":"success","details":{"op":"thaw","count":1}})", "thaw x1"},
      {"move", R"({"status":"success","details":{"op":"move","count":2}})", "move x2"},
      {"box tag", R"({"status":"success","details":{"op":"set_box_tag","box":3,"tag_after":"Media"}})",
       "Box3 -> 'Media'"},
      {"box tag cleared", R"({"status":"success","details":{"op":"set_box_tag","box":3,"tag_after":""}})",
       "Box3 -> ''"},
      {"indexing", R"({"status":"success","details":{"op":"set_box_layout_indexing","indexing_before":null,
           "indexing_after":"Alphanumeric"}})",
       "Numbers (1, 2, 3) -> Letters and numbers (A1)"},
      {"boxes", R"({"status":"success","details":{"op":"manage_boxes","sub_op":"add","box_count_before":3,
           "box_count_after":5}})",
       "add 3->5 boxes"},
      {"rollback by the restored file", R"({"status":"success","details":{"op":"rollback",
           "restored_from":"/d/backups/inventory.yaml.20260101.bak","requested_backup":"/x/other.bak"}})",
       "inventory.yaml.20260101.bak"},
      {"rollback by the requested file", R"({"status":"success","details":{"op":"rollback","requested_backup":"/x/r.bak"}})",
       "r.bak"},
      {"rollback without a file", R"({"status":"success","details":{"op":"rollback"}})", "rollback"},
      {"custom fields", R"({"status":"success","details":{"op":"edit_custom_fields","added_keys":["a","b"],
           "removed_keys":["c"],"renames":[],"removed_data_cleaned":true}})",
       "+2 -1 rename=0 cleaned"},
      {"a failed edit shows its error, not its fields",
       R"({"status":"failed","error":{"error_code":"record_not_found","message":"Record 9 not found"},
           "details":{"op":"edit_entry","record_id":9,"field_changes":{"note":{}}}})",
       "Record 9 not found"},
      {"a failed event with a text error", R"({"status":"failed","error":"disk full","details":{"op":"move"}})",
       "disk full"},
      {"no details", R"({"status":"success"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(audit_event_summary(parse_json(c.event), order), c.summary) << c.name;
}

TEST_F(AuditViewTest, LongSummariesAreCutAtEightyCharactersNotBytes) {
  // Text of one byte per character, which pins the limit itself: 80 of the 100 are left, with no
  // dots added.
  const std::string note(100, 'x');
  const Value failed = vmap({{"status", "failed"}, {"error", vmap({{"message", note}})}});
  EXPECT_EQ(audit_event_summary(failed, {}), std::string(80, 'x'));
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8. A cut at 80 bytes would leave 26 whole
  // characters and two bytes of a broken one; the right cut keeps 80 characters in 240 bytes.
  for (int i = 0; i < 90; ++i) chinese += "冻";
  const Value other = vmap({{"status", "failed"}, {"error", chinese}});
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "冻";
  EXPECT_EQ(audit_event_summary(other, {}), expected);
  // An operation without a summary of its own is shown as the JSON of its details, under the same
  // limit. The text is plain ASCII, so its size in bytes is also its number of characters.
  const Value unknown = vmap({{"status", "success"}, {"details", vmap({{"op", "import"}, {"note", note}})}});
  const std::string summary = audit_event_summary(unknown, {});
  EXPECT_EQ(summary.size(), 80u);
  // rfind from position 0 matches only at the start, so this checks the beginning of the text
  // without depending on where the cut falls.
  EXPECT_EQ(summary.rfind("{\"op\": \"import\"", 0), 0u) << summary;
}

TEST_F(AuditViewTest, DetailsEscapeEveryValueAndColourTheTitleByStatus) {
  // Markup is placed in the backup's file name, a field value and both sides of a change, as each
  // reaches the page through a different part of the details.
  const Value event = parse_json(R"({"action":"edit_entry","status":"success","timestamp":"2026-01-02T10:00:00",
      "backup_path":"/d/backups/<b>.bak","details":{"op":"edit_entry","record_id":5,"box":1,"position":3,
      "fields":{"note":"<script>x</script>"},"field_changes":{"note":{"before":"a&b","after":"<i>"},"bad":"?"}}})");
  const std::string html = audit_event_detail_html(event, {"note"}, AuditDetailColors{"#0f0", "#f00", "#999"});
  // The first of the three colours marks a success; the failed event further down must take the
  // second.
  EXPECT_NE(html.find("<b style=\"color:#0f0\">Audit: Edit (success)</b>"), std::string::npos) << html;
  EXPECT_NE(html.find("2026-01-02T10:00:00"), std::string::npos);
  EXPECT_NE(html.find("&lt;b&gt;.bak"), std::string::npos) << "the backup's file name, escaped";
  EXPECT_NE(html.find("#5 (Box1:3)"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  // Checked along with the escaped form above, since the page could hold both if the value were
  // also written raw somewhere else.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("a&amp;b -&gt; &lt;i&gt;"), std::string::npos) << html;
  EXPECT_NE(html.find("bad</span> ?"), std::string::npos) << "a change that is not a mapping";

  const Value failed = parse_json(R"({"action":"move","status":"failed",
      "error":{"error_code":"slot_occupied","message":"Box 1 position 2 is taken"},"details":{"op":"move"}})");
  const std::string failed_html = audit_event_detail_html(failed, {}, AuditDetailColors{"#0f0", "#f00", "#999"});
  EXPECT_NE(failed_html.find("<b style=\"color:#f00\">Audit: Move (failed)</b>"), std::string::npos);
  // The details give both the code and the message of an error, whereas the one-line summary shows
  // just the message when there is one.
  EXPECT_NE(failed_html.find("slot_occupied"), std::string::npos);
  EXPECT_NE(failed_html.find("Box 1 position 2 is taken"), std::string::npos);
}

TEST_F(AuditViewTest, StructuredDetailLinesPerOperation) {
  // Each row lists fragments to be found in the page, already in escaped form, so an arrow is
  // written as -&gt;. A move within one box names the box once, 2-&gt;5, and a move to another box
  // names both. A record without box or position is shown by its id alone, as #5 is.
  struct Case {
    const char* name;
    const char* details;
    std::vector<std::string> contains;
  } cases[] = {
      {"move within and across boxes",
       R"({"op":"move","date":"2026-02-03","moves":[{"record_id":1,"from_box":1,"from_position":2,"to_box":1,
           "to_position":5},{"record_id":2,"from_box":1,"from_position":3,"to_box":4,"to_position":6,
           "paired_record_id":9}]})",
       {"2026-02-03", "#1 Box1:2-&gt;5", "#2 Box1:3-&gt;Box4:6 (-&gt;#9)"}},
      {"takeout records", R"({"op":"takeout","date":"2026-02-03","records":[{"record_id":4,"box":2,"position":7,
           "fields":{"note":"n"}},{"record_id":5}]})",
       {"#4 Box2:7 [note: n], #5"}},
      {"boxes added", R"({"op":"manage_boxes","sub_op":"add","box_count_before":2,"box_count_after":4,
           "added_boxes":[3,4]})",
       {"2 -&gt; 4 boxes", "3,4"}},
      {"box removed", R"({"op":"manage_boxes","sub_op":"remove","box_count_before":4,"box_count_after":3,
           "removed_box":2,"renumber_mode":"keep_gaps"})",
       {"4 -&gt; 3 boxes", "Removed:", "Box2", "(keep_gaps)"}},
      {"box tag", R"({"op":"set_box_tag","box":2,"tag_before":"","tag_after":"Media"})", {"Box 2: &#39;&#39; -&gt; &#39;Media&#39;"}},
      {"custom fields", R"({"op":"edit_custom_fields","added_keys":["a"],"removed_keys":[],"renames":[{"from":"x",
           "to":"y"}],"display_key_before":"x","display_key_after":"y","color_key_before":"","color_key_after":"",
           "records_touched_by_rename":3,"records_touched_by_remove":0})",
       {"Added:", "a", "Renamed:", "x-&gt;y", "display_key", "(empty) -&gt; (empty)", "rename=3 remove=0"}},
      {"an unknown operation as JSON", R"({"op":"import","n":1})", {"Details:", "&quot;n&quot;: 1"}},
  };
  for (const Case& c : cases) {
    // The action is the same meaningless "x" throughout, so the lines can only have been chosen by
    // the op in the details.
    const Value event = vmap({{"action", "x"}, {"status", "success"}, {"details", parse_json(c.details)}});
    // The colours are left to their default here, since this test looks only at the text.
    const std::string html = audit_event_detail_html(event, {});
    for (const std::string& part : c.contains) EXPECT_NE(html.find(part), std::string::npos) << c.name << ": " << html;
  }
}

TEST_F(AuditViewTest, ABackupEventGivesARollbackItemWithItsSourceEvent) {
  const Value event = parse_json(R"({"action":"backup","backup_path":"  /d/backups/b1.bak ","audit_seq":4,
      "timestamp":"2026-01-02T03:04:05","trace_id":"","session_id":"s-1"})");
  // The item is built from the cleaned event: the path loses its outer spaces, and the empty
  // trace_id is left out instead of being passed on as an empty string.
  const Value item = build_audit_rollback_item(event);
  EXPECT_EQ(item.get("action"), Value("rollback"));
  EXPECT_EQ(item.get("source"), Value("human"));
  // at_path gives a null pointer for a missing key. An empty value stands in for it, so a missing
  // path fails the comparison and does not crash the test.
  EXPECT_EQ(item.at_path("payload.backup_path") ? *item.at_path("payload.backup_path") : Value(),
            Value("/d/backups/b1.bak"));
  const Value* source_event = item.at_path("payload.source_event");
  ASSERT_NE(source_event, nullptr) << item.debug_string();
  // The whole mapping is compared, so an extra key would fail as well: neither the empty trace_id
  // nor the sequence number may appear in it.
  EXPECT_EQ(*source_event, vmap({{"timestamp", "2026-01-02T03:04:05"}, {"action", "backup"}, {"session_id", "s-1"}}));
}

}  // namespace
}  // namespace tundrel
