// What every record write tool shares: requests that never reach the gate,
// and datasets that cannot be loaded.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/tools/entries_fixture.h"
#include "lib/tools/takeout_move.h"

namespace tundrel {
namespace {

using test::EntriesTest;

using Tool = std::function<Value(const fs::path&, const Value&, const ToolCallContext&)>;

// One row per write tool, so every test here runs the same checks on each. The name labels
// failures and also selects rows: the dry run test picks out those starting with "batch".
struct ToolCase {
  const char* name;
  Tool tool;
  Value request;  // a request that would succeed on the fixture
  // Action the audit event must carry. A batch tool shares it with its single counterpart, so it
  // does not identify a row.
  std::string action;
};

Value slot(Value box, Value position) { return vmap({{"box", std::move(box)}, {"position", std::move(position)}}); }

// Built afresh on each call. The requests depend on the fixture document: record 1 sits in box 1
// at position 1, and positions 5 and 9 can be filled.
std::vector<ToolCase> tool_cases() {
  return {
      {"add", tool_add_entry,
       vmap({{"box", 1}, {"positions", vlist({5})}, {"frozen_at", "2025-03-01"},
             {"fields", vmap({{"cell_line", "HeLa"}})}}),
       "add_entry"},
      {"edit", tool_edit_entry, vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}}), "edit_entry"},
      {"batch add", tool_batch_add_entries,
       vmap({{"entries", vlist({vmap({{"box", 1}, {"positions", vlist({5})}, {"stored_at", "2025-03-01"},
                                      {"fields", vmap({{"cell_line", "HeLa"}})}})})}}),
       "add_entry"},
      {"batch edit", tool_batch_edit_entries,
       vmap({{"entries", vlist({vmap({{"record_id", 1}, {"fields", vmap({{"note", "x"}})}})})}}), "edit_entry"},
      {"takeout", tool_takeout,
       vmap({{"entries", vlist({vmap({{"record_id", 1}, {"from", slot(1, 1)}})})}, {"date_str", "2025-03-14"}}),
       "takeout"},
      {"move", tool_move,
       vmap({{"entries", vlist({vmap({{"record_id", 1}, {"from", slot(1, 1)}, {"to", slot(1, 9)}})})},
             {"date_str", "2025-03-14"}}),
       "move"},
  };
}

using WriteToolsTest = EntriesTest;

// Control for the other tests: a refusal there proves something only if the same request succeeds
// on a good dataset.
TEST_F(WriteToolsTest, TheFixtureRequestsSucceed) {
  for (const auto& t : tool_cases()) {
    SCOPED_TRACE(t.name);
    // Each tool needs the original document, because the rows collide: both adds fill box 1
    // position 5, and takeout and move both start from record 1 at position 1.
    put(dataset(), test::entries_document());
    Value r = t.tool(dataset(), t.request, context());
    EXPECT_TRUE(r.get("ok").as_bool()) << r.debug_string();
  }
}

// The channel, the mode, the request backup and the dry run come only from
// the context: the same names inside a request are refused, never obeyed.
TEST_F(WriteToolsTest, UnknownRequestKeysAreRefusedBeforeAnythingRuns) {
  struct KeyCase {
    const char* key;
    Value value;
  } keys[] = {
      {"execution_mode", "execute"},
      {"source", "plan_executor.execute"},
      {"request_backup_path", "../../elsewhere.bak"},
      {"dry_run", true},
      {"colour", "red"},
  };
  for (const auto& t : tool_cases()) {
    for (const auto& k : keys) {
      SCOPED_TRACE(std::string(t.name) + " / " + k.key);
      // Copied so that each request carries exactly one extra key, which lets the message be
      // compared whole, as in "Unexpected keyword arguments: colour".
      Value req = t.request;
      req.set(k.key, k.value);
      const auto before = snapshot();
      Value r;
      // A refusal has to come back as a Value. An exception would end the whole test here,
      // skipping the remaining combinations.
      ASSERT_NO_THROW(r = t.tool(dataset(), req, context()));
      EXPECT_EQ(r.get("ok"), Value(false));
      EXPECT_EQ(r.get("error_code"), Value("invalid_tool_input"));
      EXPECT_EQ(r.get("message"), Value(std::string("Unexpected keyword arguments: ") + k.key));
      expect_unchanged(before, 0);
    }
    SCOPED_TRACE(t.name);
    const auto before = snapshot();
    // A request that is plain text instead of a map gets the same error code, even when the text
    // looks like a map entry.
    Value r = t.tool(dataset(), Value("entries: 1"), context());
    EXPECT_EQ(r.get("error_code"), Value("invalid_tool_input"));
    expect_unchanged(before, 0);
  }
}

// The requests are the valid ones from the table, so the dataset alone causes the failure. Unlike
// a malformed request, this one leaves an audit event.
TEST_F(WriteToolsTest, ADatasetThatCannotBeUsedIsRefusedWithItsErrorAudited) {
  struct DatasetCase {
    const char* name;
    const char* content;
    // Only the start of the message is fixed, leaving room for parser text after it.
    std::string code, message_start;
  } datasets[] = {
      {"not yaml", "meta: [unclosed\n", "load_failed", "Failed to load YAML file: "},
      {"retired box fields",
       "meta:\n  box_fields: {}\n  box_layout: {rows: 9, cols: 9, box_count: 5}\n"
       "inventory:\n- {id: 1, box: 1, position: 1, stored_at: '2024-01-02'}\n",
       "unsupported_box_fields", "Unsupported dataset model: meta.box_fields is no longer supported."},
  };
  for (const auto& d : datasets) {
    for (const auto& t : tool_cases()) {
      SCOPED_TRACE(std::string(d.name) + " / " + t.name);
      put(dataset(), d.content);
      // Taken after the bad content is written, so the tool must leave even an unusable file as it
      // found it.
      const auto before = snapshot();
      Value r = t.tool(dataset(), t.request, context());
      EXPECT_EQ(r.get("ok"), Value(false));
      EXPECT_EQ(r.get("error_code"), Value(d.code)) << r.debug_string();
      // With a start position of 0, rfind can match only at the beginning, so 0 means the message
      // starts with the text and anything else gives npos.
      EXPECT_EQ(r.get("message").as_string().rfind(d.message_start, 0), 0u) << r.debug_string();
      // The caller gets no details; they are looked for in the audit event below.
      EXPECT_FALSE(r.contains("details"));
      expect_unchanged(before, 1);
      const Value event = audit().back();
      EXPECT_EQ(event.get("status"), Value("failed"));
      EXPECT_EQ(event.get("action"), Value(t.action));
      EXPECT_EQ(event.get("details").get("op"), Value(t.action));
      // The other dataset parses as YAML and is refused for its model, so a parser error is
      // expected only here.
      if (d.code == "load_failed") {
        EXPECT_TRUE(event.get("details").get("load_error").is_string()) << event.get("details").debug_string();
      }
    }
  }
}

// The batch tools have no dry run: asking for one must never write.
TEST_F(WriteToolsTest, BatchToolsRefuseADryRunInsteadOfWriting) {
  for (const auto& t : tool_cases()) {
    // Keeps "batch add" and "batch edit"; for other names rfind returns npos.
    if (std::string(t.name).rfind("batch", 0) != 0) continue;
    for (const char* source : {"tool_api", "app_gui", "plan_executor.execute"}) {
      SCOPED_TRACE(std::string(t.name) + " / " + source);
      ToolCallContext ctx = context();
      ctx.source = source;
      // Set on the context, not in the request, yet the refusal reads the same as for an unknown
      // request key.
      ctx.dry_run = true;
      const auto before = snapshot();
      Value r = t.tool(dataset(), t.request, ctx);
      EXPECT_EQ(r.get("error_code"), Value("invalid_tool_input")) << r.debug_string();
      EXPECT_EQ(r.get("message"), Value("Unexpected keyword arguments: dry_run"));
      expect_unchanged(before, 0);
    }
  }
}

// Field texts reach the file only through the emitter: whatever they look
// like, they come back as the same text.
TEST_F(WriteToolsTest, FieldTextsComeBackAsTheSameText) {
  // Written without quotes, most of these would be read by YAML as something else: a null, a
  // boolean, a number, a list, a map, a comment or an anchor.
  const char* texts[] = {
      "a: b",          "- item",      "# not a comment", "'single' and \"double\"", "null", "true", "~",
      "2024-01-01",    "012",         "1e3",             "line one\nline two",       "{x: 1}", "[1, 2]",
      "&anchor *ref",  "!tag value",  "中文 样本",        "tab\tinside",              "%directive", "@at `tick`",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Resetting for each text keeps the id of the added record at 3, which the lookup below relies
    // on.
    put(dataset(), test::entries_document());
    Value r = tool_add_entry(dataset(), vmap({{"box", 2}, {"positions", vlist({1})}, {"frozen_at", "2025-03-01"},
                                              {"fields", vmap({{"cell_line", "HeLa"}, {"note", text}})}}), context());
    ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    // The edit loads the file the add has just written, so the text must also survive a second
    // load and write.
    r = tool_edit_entry(dataset(), vmap({{"record_id", 1}, {"fields", vmap({{"note", text}})}}), context());
    ASSERT_TRUE(r.get("ok").as_bool()) << r.debug_string();
    const Value doc = stored();
    EXPECT_EQ(stored_record(doc, 3)->get("note"), Value(text));
    EXPECT_EQ(stored_record(doc, 1)->get("note"), Value(text));
  }
}

}  // namespace
}  // namespace tundrel
