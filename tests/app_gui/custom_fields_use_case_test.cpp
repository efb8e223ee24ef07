/*
 * Checks how an edited list of custom fields is turned into a draft and how that draft is saved.
 * The planning tests work in memory: they hand metadata, records and the wanted fields to the
 * planner and read back renames, conflicts, removals and selectors, along with the texts made from
 * them. The saving tests load the editor state, prepare a draft and commit it, in that order,
 * because the commit needs the state as it was loaded to notice a file that has changed since.
 * They then look at the file, its backups and the audit events.
 */
#include "app_gui/application/custom_fields_use_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/i18n.h"
#include "lib/base/helpers.h"
#include "lib/document/field_definitions.h"
#include "lib/io/yaml_io.h"
#include "lib/store/file_store_fixture.h"

namespace tundrel {
namespace {

using test::document;
using test::FileStoreTest;
using test::read_file;
using test::record;

// Extra entries are set last, so they can replace a default: passing a type of "colour" gives a
// field with that type instead of "str".
Value field(const std::string& key, Value extra = Value::make_map()) {
  Value f = vmap({{"key", key}, {"label", key}, {"type", "str"}});
  for (const auto& e : extra.as_map()) f.set(e.key(), e.value);
  return f;
}

// The _original_key marker is what makes this a rename. Without it the planner sees one field
// removed and an unrelated one added, and the values would not move.
Value renamed(const std::string& from, const std::string& to) { return field(to, vmap({{"_original_key", from}})); }

// Extra entries are set after the layout and the fields, and replace them if they use the same
// key.
Value meta_with(Value fields, Value extra = Value::make_map()) {
  Value meta = vmap({{"box_layout", test::layout()}, {"custom_fields", std::move(fields)}});
  for (const auto& e : extra.as_map()) meta.set(e.key(), e.value);
  return meta;
}

// Every record goes into box 1 at the position equal to its id, so different ids never share a
// place. The preview texts below rely on this, as in "id 5, box 1, position 5".
Value rec(int id, Value fields) {
  Value r = record(id, 1, id);
  for (const auto& e : fields.as_map()) r.set(e.key(), e.value);
  return r;
}

// Runs the planner the way the editor would: the existing fields are worked out from the metadata
// and records, and the earlier selectors are read from the metadata, a missing one counting as
// empty text. An empty display or color argument requests no particular key.
CustomFieldsUpdateDraft plan(const Value& meta, const Value& records, const Value& new_fields,
                             std::string_view display = "", std::string_view color = "") {
  return prepare_custom_fields_update(meta, records, get_effective_fields(meta, Value(), records), new_fields,
                                      std::string(str_or_empty(meta.get("display_key"))), display,
                                      std::string(str_or_empty(meta.get("color_key"))), color);
}

TEST(CustomFieldsPlanTest, ARenameCarriesEachRecordsValueOrStopsOnADifferingOne) {
  struct Case {
    const char* name;
    // Values are compared without their surrounding blanks. With a="x" and b=" x " there is no
    // conflict, and the copy already under b is kept with its blanks.
    Value record_fields;
    Value expected_fields;  // after the rename; null: a conflict stops it
  };
  const std::vector<Case> cases = {
      {"value only under the old key moves", vmap({{"a", "x"}}), vmap({{"b", "x"}})},
      {"same value under both keeps one copy", vmap({{"a", "x"}, {"b", " x "}}), vmap({{"b", " x "}})},
      {"empty new key takes the old value", vmap({{"a", "x"}, {"b", ""}}), vmap({{"b", "x"}})},
      {"empty old value is dropped", vmap({{"a", ""}, {"b", "y"}}), vmap({{"b", "y"}})},
      {"differing values conflict", vmap({{"a", "x"}, {"b", "y"}}), Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value meta = meta_with(vlist({field("a"), field("b")}));
    // The second record holds neither field, so a successful rename counts one touched record and
    // not two.
    const Value records = vlist({rec(1, c.record_fields), rec(2, Value::make_map())});
    // Field b exists already and the new list has it only as the target of the rename, so the two
    // fields merge into one. That is what makes a conflict between their values possible.
    CustomFieldsUpdateDraft draft = plan(meta, records, vlist({field("note"), renamed("a", "b")}));
    ASSERT_EQ(draft.renames.size(), 1u);
    EXPECT_EQ(draft.renames.at("a"), "b");
    const Value& first = draft.pending_inventory.at(0);
    if (c.expected_fields.is_null()) {
      // One differing record is enough to hold back the whole rename. The conflict names the
      // record and both values so that the user can find and settle it.
      ASSERT_EQ(draft.rename_conflicts.size(), 1u);
      EXPECT_EQ(draft.rename_conflicts[0].record_id, Value(1));
      EXPECT_EQ(draft.rename_conflicts[0].from_value, Value("x"));
      EXPECT_EQ(draft.rename_conflicts[0].to_value, Value("y"));
      EXPECT_EQ(first.get("a"), Value("x")) << "nothing is applied while a conflict stands";
      EXPECT_EQ(draft.records_touched_by_rename, 0u);
      continue;
    }
    EXPECT_TRUE(draft.rename_conflicts.empty());
    EXPECT_FALSE(first.contains("a"));
    EXPECT_EQ(first.get("b"), c.expected_fields.get("b"));
    EXPECT_EQ(draft.records_touched_by_rename, 1u);
    EXPECT_TRUE(draft.removed_keys.empty()) << "a renamed field is not a removed one";
    EXPECT_EQ(records.at(0).get("a"), c.record_fields.get("a")) << "the planner works on copies";
  }
}

TEST(CustomFieldsPlanTest, RenamesOntoProtectedKeysAreBlockedAndKeepTheOldField) {
  struct Case {
    const char* target;
    const char* reason;
  };
  // The reason depends on the target: "box" and "frozen_at" are structural, while "note" is a
  // fixed system field.
  for (const Case& c : {Case{"box", "structural_field"}, Case{"note", "fixed_system_field"},
                        Case{"frozen_at", "structural_field"}}) {
    SCOPED_TRACE(c.target);
    const Value meta = meta_with(vlist({field("a")}));
    CustomFieldsUpdateDraft draft = plan(meta, vlist({rec(1, vmap({{"a", "x"}}))}), vlist({renamed("a", c.target)}));
    ASSERT_EQ(draft.blocked_renames.size(), 1u);
    EXPECT_EQ(draft.blocked_renames[0].from_key, "a");
    EXPECT_EQ(draft.blocked_renames[0].to_key, c.target);
    EXPECT_EQ(draft.blocked_renames[0].reason, c.reason);
    EXPECT_TRUE(draft.renames.empty());
    EXPECT_FALSE(draft.removed_keys.count("a")) << "the old key of a blocked rename is not removed";
    // The planner only reports the blocked rename and still returns a draft. It is the validation
    // step that turns it into an error, so a draft has to be validated before it is saved.
    CustomFieldsDraftCheck check = validate_custom_fields_update_draft(draft);
    ASSERT_FALSE(check.errors.empty());
    EXPECT_EQ(check.errors[0], std::string("Custom field rename 'a' -> '") + c.target + "' is not allowed because '" +
                                   c.target + "' is a " +
                                   (std::string(c.reason) == "fixed_system_field" ? "fixed system field"
                                                                                  : "structural field") +
                                   ".");
  }
}

TEST(CustomFieldsPlanTest, RemovedFieldsAreFoundWithTheRecordsThatHoldThem) {
  const Value meta = meta_with(vlist({field("used"), field("unused"), field("kept")}));
  Value records = Value::make_list();
  // Seven records hold a real value and an eighth holds only blanks. The preview therefore counts
  // 7 affected records out of 8, shows 5 samples and hides the remaining 2.
  for (int id = 1; id <= 7; ++id) records.push_back(rec(id, vmap({{"used", "v" + std::to_string(id)}})));
  records.push_back(rec(8, vmap({{"used", "  "}})));  // blank counts as empty
  CustomFieldsUpdateDraft draft = plan(meta, records, vlist({field("note"), field("kept"), field("added")}));
  EXPECT_EQ(draft.removed_keys, (std::set<std::string>{"unused", "used"}));
  EXPECT_EQ(draft.removed_keys_with_data, (std::set<std::string>{"used"}));
  // The new list also has "note", which the metadata does not define, yet it is not counted as
  // added.
  EXPECT_EQ(draft.added_keys, (std::set<std::string>{"added"}));
  ASSERT_EQ(draft.removed_field_previews.size(), 1u);
  const RemovedFieldPreview& p = draft.removed_field_previews[0];
  EXPECT_EQ(p.field_key, "used");
  EXPECT_EQ(p.affected_count, 7u);
  EXPECT_EQ(p.samples.size(), 5u);
  EXPECT_EQ(p.entries.size(), 7u);
  EXPECT_EQ(p.hidden_count, 2u);
  EXPECT_EQ(draft.records_total, 8u);

  // The expected texts below are English, so the language is set first and does not depend on what
  // ran earlier.
  set_language("en");
  // The last argument chooses between the samples and the full list. With false the lines stop at
  // id 5 and "... and 2 more" follows; with true all seven are listed and that line is gone.
  const std::string summary = removed_fields_preview_text(draft.removed_field_previews, test::layout(), false);
  EXPECT_EQ(summary.find("used: 7 record(s)"), 0u) << summary;
  EXPECT_NE(summary.find("id 5, box 1, position 5: v5"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("id 6,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("... and 2 more"), std::string::npos) << summary;
  const std::string full = removed_fields_preview_text(draft.removed_field_previews, test::layout(), true);
  EXPECT_NE(full.find("id 7, box 1, position 7: v7"), std::string::npos) << full;
  EXPECT_EQ(full.find("more"), std::string::npos) << full;
  EXPECT_TRUE(removed_fields_preview_has_hidden(draft.removed_field_previews));

  // Dropping the data takes the removed keys out of every record.
  Value pending = draft.pending_inventory;
  // The count is 8 and not 7 because the blank value in the last record is removed as well: here
  // the presence of the key matters, not its content.
  EXPECT_EQ(drop_removed_fields_from_inventory(pending, draft.removed_keys), 8u);
  EXPECT_FALSE(pending.at(0).contains("used"));
}

TEST(CustomFieldsPlanTest, PreviewLinesShowUnknownsAndCutLongValues) {
  const Value meta = meta_with(vlist({field("gone")}));
  const std::string long_text(100, 'x');
  // A null or empty id, box or position is shown as "?". Each kind of line break becomes a visible
  // \n, and \r\n counts as one break, so every record stays on a single line.
  Value odd = vmap({{"id", Value()}, {"box", ""}, {"position", Value()}, {"gone", "line1\r\nline2\rline3\nline4"}});
  Value records = vlist({odd, rec(2, vmap({{"gone", long_text}}))});
  CustomFieldsUpdateDraft draft = plan(meta, records, vlist({field("note")}));
  set_language("en");
  const std::string text = removed_fields_preview_text(draft.removed_field_previews, test::layout(), false);
  EXPECT_NE(text.find("id ?, box ?, position ?: line1\\nline2\\nline3\\nline4"), std::string::npos) << text;
  // A long value is cut to 80 characters: of the 100 letters 77 are kept, and three dots follow.
  // The next check makes sure that no 78th letter slips through.
  EXPECT_NE(text.find(": " + std::string(77, 'x') + "..."), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(78, 'x')), std::string::npos) << text;
}

TEST(CustomFieldsPlanTest, SelectorsFollowRenamesAndAreClearedWithTheirField) {
  struct Case {
    const char* name;
    Value meta_extra;
    Value new_fields;
    const char* requested_display;
    const char* display_after;
    const char* color_after;
  };
  // With nothing requested, the stored key is kept: it follows a rename from "a" to "z" and is
  // cleared when its field is removed. A requested key takes precedence, and if it uses the old
  // name of a renamed field it is carried over to the new one.
  const std::vector<Case> cases = {
      {"renamed with its field", vmap({{"display_key", "a"}, {"color_key", "b"}}),
       vlist({field("note"), renamed("a", "z"), field("b")}), "", "z", "b"},
      {"removed field clears its selector", vmap({{"display_key", "a"}, {"color_key", "b"}}),
       vlist({field("note"), field("a")}), "", "a", ""},
      {"requested key wins", vmap({{"display_key", "a"}}), vlist({field("note"), field("a"), field("b")}), "b", "b",
       ""},
      {"requested key of the old name follows the rename", vmap({}), vlist({field("note"), renamed("a", "z")}), "a",
       "z", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value meta = meta_with(vlist({field("a"), field("b")}), c.meta_extra);
    // These two settings are planted so that the test can show that planning leaves them out of
    // the new metadata, whatever the edit was.
    meta.set("cell_line_options", vlist({"x"}));
    meta.set("cell_line_required", true);
    CustomFieldsUpdateDraft draft = plan(meta, Value::make_list(), c.new_fields, c.requested_display);
    EXPECT_EQ(draft.selector_after.display_key, c.display_after);
    EXPECT_EQ(draft.selector_after.color_key, c.color_after);
    // An empty selector is written as a missing key, not as empty text, so presence in the
    // metadata has to match whether a key remains.
    EXPECT_EQ(draft.pending_meta.contains("display_key"), std::string(c.display_after) != "");
    EXPECT_EQ(draft.pending_meta.contains("color_key"), std::string(c.color_after) != "");
    EXPECT_FALSE(draft.pending_meta.contains("cell_line_options"));
    EXPECT_FALSE(draft.pending_meta.contains("cell_line_required"));
    for (const Value& f : draft.pending_meta.get("custom_fields").as_list())
      EXPECT_FALSE(f.contains("_original_key")) << "the rename marker is never written";
  }
}

TEST(CustomFieldsPlanTest, BlockedAndConflictTextsListTwentyAndCountTheRest) {
  std::vector<BlockedRename> blocked;
  std::vector<RenameConflict> conflicts;
  // With 22 entries the texts list numbers 0 to 19 and count the last 2. Odd entries are fixed
  // system fields and even ones structural, so both wordings appear in the first two lines.
  for (int i = 0; i < 22; ++i) {
    blocked.push_back({"f" + std::to_string(i), i % 2 ? "note" : "box", i % 2 ? "fixed_system_field" : "structural_field"});
    conflicts.push_back({Value(i), "a", "b", Value("x"), Value(i)});
  }
  // A conflict without a record id has to be shown as "?" instead of an empty place.
  conflicts[0].record_id = Value();
  const std::string b = custom_fields_blocked_renames_text(blocked);
  EXPECT_EQ(b.find("Field rename blocked. Fixed/system field names cannot be used as rename targets.\n\n"
                   "f0 -> box: target is a structural field\nf1 -> note: target is a fixed system field\n"),
            0u)
      << b;
  EXPECT_NE(b.find("f19 -> note"), std::string::npos);
  EXPECT_EQ(b.find("f20 ->"), std::string::npos);
  EXPECT_NE(b.find("\n... and 2 more blocked rename(s)\n\nPlease choose a different custom field key."),
            std::string::npos)
      << b;
  const std::string c = custom_fields_rename_conflicts_text(conflicts);
  // Text values are put in quotes and numbers are not, which keeps the text '1' apart from the
  // number 1.
  EXPECT_NE(c.find("\n\nid=?: a='x' vs b=0\nid=1: a='x' vs b=1\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\n... and 2 more conflict(s)\n\nPlease resolve conflicts in data before renaming."),
            std::string::npos)
      << c;
}

// --- On disk ----------------------------------------------------------------------------------------

class CustomFieldsSaveTest : public FileStoreTest {
 protected:
  // Both records hold "clone" but only the first holds "passage", so a rename of the one touches
  // two records and a removal of the other touches one. "clone" is also the display key, which
  // lets the tests see it follow a rename.
  CustomFieldsSaveTest() {
    Value doc = document(vlist({rec(1, vmap({{"clone", "A1"}, {"passage", "p3"}})), rec(2, vmap({{"clone", "B2"}}))}));
    doc["meta"].set("custom_fields", vlist({field("clone"), field("passage")}));
    doc["meta"].set("display_key", "clone");
    put(dataset(), doc);
  }
  // Goes through a whole save: load, prepare, commit. The clean flag is handed to the commit and
  // decides about the data of removed fields. The check on the loaded state does not stop the
  // helper, so the commit result is returned in any case.
  CustomFieldsCommitResult save(const Value& new_fields, bool clean = false, const GuiWriteGuard* guard = nullptr) {
    CustomFieldsUseCase use_case(store, guard);
    CustomFieldsEditorLoadResult loaded = use_case.load_editor_state(dataset());
    EXPECT_TRUE(loaded.unsupported_issue.is_null());
    CustomFieldsUpdateDraft draft = use_case.prepare_update(loaded.state, new_fields, "", "");
    return use_case.commit_update(dataset(), loaded.state, draft, clean);
  }
  // Reads the file anew on each call, so the tests see what was written and not what the use case
  // holds in memory.
  Value on_disk() const { return parse_yaml(read_file(dataset())); }
};

TEST_F(CustomFieldsSaveTest, ARenameIsWrittenWithItsValuesABackupAndItsOwnAuditEvents) {
  CustomFieldsCommitResult result = save(vlist({field("note"), renamed("clone", "clone_id"), field("passage")}));
  ASSERT_TRUE(result.ok) << result.message;
  const Value doc = on_disk();
  EXPECT_EQ(doc["inventory"].at(0).get("clone_id"), Value("A1"));
  EXPECT_EQ(doc["inventory"].at(1).get("clone_id"), Value("B2"));
  EXPECT_FALSE(doc["inventory"].at(0).contains("clone"));
  EXPECT_EQ(doc["meta"].get("display_key"), Value("clone_id")) << "the display key followed its field";
  EXPECT_EQ(backups().size(), 1u);
  // The backup path is taken from the save's own result, so this also proves that the reported
  // path leads to the copy made before the write.
  const std::string backup = str_or_empty(result.persist_result.get("backup_path"));
  EXPECT_TRUE(fs::path(backup).is_absolute());
  EXPECT_NE(read_file(backup).find("clone: A1"), std::string::npos) << "the backup holds the file before the save";
  std::vector<Value> events = audit();
  // The order matters: the backup is logged before the edit it protects. The two events carry
  // different sources, one for the backup and one for the dialog.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].get("action"), Value("backup"));
  EXPECT_EQ(events[0].get("source"), Value("settings.custom_fields"));
  EXPECT_EQ(events[1].get("action"), Value("edit_custom_fields"));
  EXPECT_EQ(events[1].get("source"), Value("settings_dialog"));
  const Value& details = events[1].get("details");
  EXPECT_EQ(details.get("op"), Value("edit_custom_fields"));
  EXPECT_EQ(details.get("renames"), vlist({vmap({{"from", "clone"}, {"to", "clone_id"}})}));
  EXPECT_EQ(details.get("records_touched_by_rename"), Value(2));
  EXPECT_EQ(details.get("display_key_before"), Value("clone"));
  EXPECT_EQ(details.get("display_key_after"), Value("clone_id"));
  EXPECT_EQ(str_or_empty(result.persist_result.get("audit_log_path")),
            store.get_instance_audit_path(dataset()).string());
}

TEST_F(CustomFieldsSaveTest, RemovingAFieldWithDataDeletesItOnlyWhenAsked) {
  CustomFieldsCommitResult result = save(vlist({field("note"), field("clone")}), true);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(result.removed_data_cleaned);
  // Only the first record had "passage", so one record is counted although the dataset holds two.
  EXPECT_EQ(result.removed_records_count, 1u);
  EXPECT_FALSE(on_disk()["inventory"].at(0).contains("passage"));
  EXPECT_EQ(audit().back().get("details").get("removed_keys_with_data"), vlist({"passage"}));
}

TEST_F(CustomFieldsSaveTest, RefusedSavesLeaveTheFileAsItWas) {
  const std::string before = read_file(dataset());
  GuiWriteGuard locked;
  // The lock is set before any case runs, but only the first case passes this guard on. The others
  // are refused for what they try to save.
  locked.set_locked(true);
  struct Case {
    const char* name;
    std::function<CustomFieldsCommitResult()> run;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"migration mode", [&] { return save(vlist({field("note"), field("clone")}), false, &locked); },
       MIGRATION_WRITE_LOCKED_CODE},
      {"a field type the document does not know",
       [&] {
         return save(vlist({field("note"), field("clone"), field("passage"), field("count", vmap({{"type", "colour"}}))}));
       },
       "validation_failed"},
      {"a blocked rename", [&] { return save(vlist({field("note"), renamed("clone", "id"), field("passage")})); },
       "validation_failed"},
  };
  // The cases share one dataset. Each refusal must leave the file, the backups and the audit log
  // untouched, or the next case would start from a different state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomFieldsCommitResult result = c.run();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_code, c.code);
    EXPECT_EQ(read_file(dataset()), before);
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(audit().empty());
  }
}

TEST_F(CustomFieldsSaveTest, AFileChangedSinceItWasReadIsNotOverwritten) {
  CustomFieldsUseCase use_case(store);
  CustomFieldsEditorLoadResult loaded = use_case.load_editor_state(dataset());
  CustomFieldsUpdateDraft draft = use_case.prepare_update(loaded.state, vlist({field("note"), field("clone")}), "", "");
  // Another program adds a record meanwhile.
  Value doc = on_disk();
  // The draft was made from two records. Writing it now would silently lose the third, so the
  // commit has to notice the change and leave the other program's file alone.
  doc["inventory"].push_back(rec(3, vmap({{"clone", "C3"}})));
  put(dataset(), doc);
  const std::string theirs = read_file(dataset());
  CustomFieldsCommitResult result = use_case.commit_update(dataset(), loaded.state, draft, true);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "write_conflict");
  EXPECT_EQ(read_file(dataset()), theirs);
}

TEST_F(CustomFieldsSaveTest, AnUnreadableDatasetIsNeverSavedOver) {
  // The list is never closed, so the file cannot be parsed as YAML.
  put(dataset(), "meta: [unclosed\n");
  const std::string before = read_file(dataset());
  CustomFieldsUseCase use_case(store);
  CustomFieldsEditorLoadResult loaded = use_case.load_editor_state(dataset());
  // Loading falls back to an empty inventory instead of failing. A commit based on it would wipe
  // the user's file, which is why the commit itself has to refuse with load_failed.
  EXPECT_TRUE(loaded.state.inventory.as_list().empty());
  CustomFieldsUpdateDraft draft = use_case.prepare_update(loaded.state, vlist({field("note")}), "", "");
  CustomFieldsCommitResult result = use_case.commit_update(dataset(), loaded.state, draft);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error_code, "load_failed");
  EXPECT_EQ(read_file(dataset()), before);
}

TEST_F(CustomFieldsSaveTest, LoadingReportsAnUnsupportedFieldModel) {
  Value doc = on_disk();
  // The mere presence of box_fields, even as an empty map, marks the field model as unsupported.
  // The loaded state then offers no fields to edit.
  doc["meta"].set("box_fields", Value::make_map());
  put(dataset(), doc);
  CustomFieldsEditorLoadResult loaded = CustomFieldsUseCase(store).load_editor_state(dataset());
  EXPECT_EQ(loaded.unsupported_issue.get("error_code"), Value("unsupported_box_fields"));
  EXPECT_TRUE(loaded.state.existing_fields.as_list().empty());
}

TEST_F(CustomFieldsSaveTest, PersistRefusesAPathOutsideTheDatasets) {
  const fs::path outside = root.path() / "elsewhere" / "inventory.yaml";
  // The file is a copy of the valid dataset, so its location is the only thing left to object to.
  test::write_file(outside, read_file(dataset()));
  // Calls the persist step directly, without the use case around it, to show that the path is
  // checked here too.
  Value result = persist_custom_fields_update(store, outside, on_disk(), Value::make_map());
  EXPECT_EQ(result.get("ok"), Value(false));
  EXPECT_EQ(result.get("error_code"), Value("invalid_yaml_path"));
}

}  // namespace
}  // namespace tundrel
