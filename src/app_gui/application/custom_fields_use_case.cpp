/*
 * Plans, checks and saves changes to a dataset's custom fields. Loading gives an editor state that
 * holds the document and the fingerprint of the file it came from. Preparing turns that state and
 * the edited definitions into a draft without writing anything, and the text functions describe
 * the draft for the dialogs. Committing asks the write guard, deletes removed data if told to,
 * validates, and passes the rebuilt document on to be backed up and written. The fingerprint must
 * travel with the state from load to commit, because it ties the write to the file that was read.
 */
#include "app_gui/application/custom_fields_use_case.h"

#include <algorithm>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/i18n.h"
#include "lib/base/helpers.h"
#include "lib/base/text_utils.h"
#include "lib/base/utf8.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/document/legacy_field_policy.h"
#include "lib/store/yaml_backup.h"
#include "lib/validation/import_check.h"

namespace tundrel {

namespace {

// Counted in code points and including the three dots of a shortened value.
constexpr std::size_t kPreviewValueMax = 80;

bool is_protected_reason_fixed(std::string_view reason) { return reason == "fixed_system_field"; }

std::string protected_kind_text(std::string_view reason) {
  return is_protected_reason_fixed(reason) ? "fixed system field" : "structural field";
}

Value sorted_list(const std::set<std::string>& keys) {
  return string_list(std::vector<std::string>(keys.begin(), keys.end()));
}

// Finds where a selector points after the update: a blank request keeps the current key, a rename
// of that key is followed, and the outcome must exist among the new keys. With a current key "a",
// a rename from "a" to "b" and a blank request, the answer is "b"; if "a" was removed instead, the
// answer is empty and the selector is cleared.
std::string selector_key(std::string_view requested, std::string_view current,
                         const std::map<std::string, std::string>& renames, const std::set<std::string>& new_keys) {
  std::string_view wanted = trim_text(requested).empty() ? current : requested;
  std::string key = normalize_legacy_field_key(Value(std::string(wanted)));
  if (auto it = renames.find(key); it != renames.end()) key = it->second;
  return new_keys.count(key) ? key : "";
}

// Each line break becomes a visible backslash and n, so one value takes one line of the preview. A
// carriage return followed by a line feed counts as a single break.
std::string preview_value_text(const Value& value) {
  std::string raw = str_or_empty(value);
  std::string flat;
  flat.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      flat += "\\n";
    } else if (raw[i] == '\n') {
      flat += "\\n";
    } else {
      flat += raw[i];
    }
  }
  // Measured and cut in code points, so a multi-byte character is not split. A text of 80 stays
  // whole; one of 81 is cut to its first 77 plus three dots, which makes 80 again.
  std::u32string chars = utf8_to_u32(flat);
  if (chars.size() <= kPreviewValueMax) return flat;
  return u32_to_utf8(chars.substr(0, kPreviewValueMax - 3)) + "...";
}

std::string preview_item_text(const RemovedFieldRecordPreview& entry, const Value& layout) {
  std::string id = str_or_empty(entry.record_id);
  if (id.empty()) id = "?";
  std::string box = "?";
  if (!entry.box.is_null() && !(entry.box.is_string() && entry.box.as_string().empty())) {
    // Preview data may not fit the layout. A box or position that cannot be converted is shown as
    // its raw text, so one bad record does not stop the whole preview.
    try {
      box = box_to_display(entry.box, layout);
    } catch (const std::exception&) {
      box = str_or_empty(entry.box);
    }
  }
  std::string position;
  try {
    position = position_display_text(entry.position, layout, "?");
  } catch (const std::exception&) {
    position = str_or_empty(entry.position);
  }
  return t("main.cfRemoveDataPreviewItem",
           vmap({{"id", id}, {"box", box}, {"position", position}, {"value", preview_value_text(entry.value)}}));
}

}  // namespace

// --- Planning ----------------------------------------------------------------------------

CustomFieldsUpdateDraft prepare_custom_fields_update(const Value& meta, const Value& records,
                                                     const Value& existing_fields, const Value& new_fields,
                                                     std::string_view current_display_key,
                                                     std::string_view requested_display_key,
                                                     std::string_view current_color_key,
                                                     std::string_view requested_color_key) {
  // Steps 2 to 8 build on each other: conflicts are looked for before the renames change the
  // records, and removed keys are worked out only once the renames are known. The arguments are
  // not modified; all changes are made in the draft.
  CustomFieldsUpdateDraft draft;

  // 1. Copies of the records, legacy keys canonical.
  if (records.is_list()) {
    for (const Value& record : records.as_list()) {
      // Entries that are not maps are kept in place but not counted, so the pending inventory has
      // the same length and order as the source.
      Value copy = record;
      if (copy.is_map()) {
        canonicalize_record_alias(copy);
        ++draft.records_total;
      }
      draft.pending_inventory.push_back(std::move(copy));
    }
  }

  // 2. The new definitions, with renames taken out of them.
  Value defs = normalize_legacy_custom_field_defs(new_fields.is_list() ? new_fields : Value::make_list()).defs;
  for (const Value& item : defs.as_list()) {
    if (!item.is_map()) {
      // Passed through as it is; the later steps skip definitions that are not maps.
      draft.new_fields.push_back(item);
      continue;
    }
    Value field = item;
    Value original = field.get("_original_key");
    // This key only tells which field the definition was edited from. It is taken out here so that
    // it does not end up in the saved definitions.
    field.erase("_original_key");
    const std::string key = normalize_legacy_field_key(field.get("key"));
    const std::string from = normalize_legacy_field_key(original);
    if (field.contains("key")) field.set("key", Value(key));
    // A definition without an original key is a new field, and one whose key is unchanged is a
    // plain edit; neither is a rename.
    if (!key.empty() && !from.empty() && key != from) {
      std::string reason = protected_custom_field_rename_target_reason(key);
      if (!reason.empty()) {
        // The blocked definition is also left out of new_fields, so the draft lacks this field
        // altogether. Validation turns the entry into an error, which stops commit_update from
        // saving such a draft.
        draft.blocked_renames.push_back({from, key, reason});
        continue;
      }
      draft.renames[from] = key;
    }
    draft.new_fields.push_back(std::move(field));
  }

  // 3. Records that hold differing values under both names of a rename.
  for (const Value& record : draft.pending_inventory.as_list()) {
    if (!record.is_map()) continue;
    for (const auto& [from, to] : draft.renames) {
      const Value* old_value = record.find(from);
      const Value* new_value = record.find(to);
      // Both names must be present with non-empty values that differ after trimming. "A" and "A "
      // do not conflict, and neither do "A" and an empty value; "A" and "B" do.
      if (!old_value || !new_value) continue;
      if (!is_non_empty_value(*old_value) || !is_non_empty_value(*new_value)) continue;
      if (trimmed_str(*old_value) == trimmed_str(*new_value)) continue;
      draft.rename_conflicts.push_back({record.get("id"), from, to, *old_value, *new_value});
    }
  }

  // 4. The renames applied, only when nothing conflicts.
  if (draft.rename_conflicts.empty()) {
    // With even one conflict in any record, no record is renamed, so the pending inventory is not
    // left half converted.
    for (Value& record : draft.pending_inventory.as_list()) {
      if (!record.is_map()) continue;
      bool touched = false;
      for (const auto& [from, to] : draft.renames) {
        Value* old_value = record.find(from);
        if (!old_value) continue;
        const Value* new_value = record.find(to);
        if (!(new_value && is_non_empty_value(*new_value))) {
          // Taken out before the erase, which destroys the entry old_value points to.
          Value moved = std::move(*old_value);
          record.erase(from);
          record.set(to, std::move(moved));
        } else {
          // The target already holds the same text, as conflicts were ruled out above, so only the
          // old entry has to go.
          record.erase(from);
        }
        touched = true;
      }
      // A record counts once, however many of its fields were renamed.
      if (touched) ++draft.records_touched_by_rename;
    }
  }

  // 5. Which keys come, go and stay.
  if (existing_fields.is_list())
    for (const Value& field : existing_fields.as_list())
      if (field.is_map()) {
        std::string key = normalize_legacy_field_key(field.get("key"));
        if (!key.empty()) draft.old_keys.insert(key);
      }
  for (const Value& field : draft.new_fields.as_list())
    if (field.is_map()) {
      std::string key = str_or_empty(field.get("key"));
      if (!key.empty()) draft.new_keys.insert(key);
    }
  // Old keys that are missing from the new definitions but must not be treated as removed: rename
  // sources, sources of blocked renames, and "note". With old keys a, b and note, the single new
  // key c and a rename from a to c, only b is removed. The target c counts as added, since it was
  // not an old key.
  std::set<std::string> kept_old;
  for (const auto& [from, to] : draft.renames) kept_old.insert(from);
  for (const BlockedRename& blocked : draft.blocked_renames) kept_old.insert(blocked.from_key);
  kept_old.insert("note");
  for (const std::string& key : draft.old_keys)
    if (!draft.new_keys.count(key) && !kept_old.count(key)) draft.removed_keys.insert(key);
  for (const std::string& key : draft.new_keys)
    if (!draft.old_keys.count(key)) draft.added_keys.insert(key);

  // 6. What the removal would delete.
  for (const std::string& key : draft.removed_keys) {
    RemovedFieldPreview preview;
    preview.field_key = key;
    for (const Value& record : draft.pending_inventory.as_list()) {
      if (!record.is_map()) continue;
      const Value* value = record.find(key);
      if (!value || !is_non_empty_value(*value)) continue;
      preview.entries.push_back({record.get("id"), record.get("box"), record.get("position"), *value});
    }
    // A removed key that no record fills in gets no preview and no place in
    // removed_keys_with_data, though it stays in removed_keys.
    if (preview.entries.empty()) continue;
    preview.affected_count = preview.entries.size();
    // The samples are the first entries up to the limit and the rest are only counted, so samples
    // and hidden_count together add up to affected_count.
    const std::size_t shown = std::min(preview.entries.size(), REMOVED_FIELD_PREVIEW_SAMPLE_LIMIT);
    preview.samples.assign(preview.entries.begin(), preview.entries.begin() + static_cast<std::ptrdiff_t>(shown));
    preview.hidden_count = preview.affected_count - shown;
    draft.removed_keys_with_data.insert(key);
    draft.removed_field_previews.push_back(std::move(preview));
  }

  // 7. The selectors follow renames and are cleared with their field.
  draft.selector_before = {std::string(trim_text(current_display_key)), std::string(trim_text(current_color_key))};
  // Needs the finished renames and new keys from the steps above. A selector whose field is gone
  // comes out empty, which step 8 takes as a sign to erase it.
  draft.selector_after.display_key =
      selector_key(requested_display_key, draft.selector_before.display_key, draft.renames, draft.new_keys);
  draft.selector_after.color_key =
      selector_key(requested_color_key, draft.selector_before.color_key, draft.renames, draft.new_keys);

  // 8. The meta to write.
  draft.pending_meta = meta.is_map() ? meta : Value::make_map();
  // The rest of the meta is carried over from the source; only the keys set or erased from here on
  // differ.
  draft.pending_meta.set("custom_fields", draft.new_fields);
  // An empty selector is erased rather than stored as empty text.
  for (auto [name, key] : {std::pair<const char*, const std::string*>{"display_key", &draft.selector_after.display_key},
                           {"color_key", &draft.selector_after.color_key}}) {
    if (key->empty())
      draft.pending_meta.erase(name);
    else
      draft.pending_meta.set(name, Value(*key));
  }
  // Every draft drops these two keys, whether or not any field was changed.
  draft.pending_meta.erase("cell_line_options");
  draft.pending_meta.erase("cell_line_required");
  return draft;
}

std::size_t drop_removed_fields_from_inventory(Value& records, const std::set<std::string>& keys) {
  std::size_t changed = 0;
  if (!records.is_list() || keys.empty()) return 0;
  for (Value& record : records.as_list()) {
    if (!record.is_map()) continue;
    bool touched = false;
    // The erase stands first so that it runs for each key. With touched on the left, the || would
    // stop erasing after the first hit and leave the other removed fields in the record.
    for (const std::string& key : keys) touched = record.erase(key) || touched;
    if (touched) ++changed;
  }
  return changed;
}

// Joins the draft's own errors with those of the document check, which sees the pending meta and
// inventory together. Blocked renames have to be added by hand, because their definitions are no
// longer in the draft for the document check to find.
CustomFieldsDraftCheck validate_custom_fields_update_draft(const CustomFieldsUpdateDraft& draft) {
  CustomFieldsDraftCheck check;
  for (const BlockedRename& b : draft.blocked_renames)
    check.errors.push_back("Custom field rename '" + b.from_key + "' -> '" + b.to_key + "' is not allowed because '" +
                           b.to_key + "' is a " + protected_kind_text(b.reason) + ".");
  ValidationResult result =
      validate_inventory_document(vmap({{"meta", draft.pending_meta}, {"inventory", draft.pending_inventory}}), true);
  for (const ValidationMessage& m : result.errors) check.errors.push_back(m.text);
  for (const ValidationMessage& m : result.warnings) check.warnings.push_back(m.text);
  return check;
}

// Describes the change for the audit log from the draft alone, apart from the two clean-up
// arguments. The removed keys are listed even when their data was kept; removed_data_cleaned tells
// the two cases apart.
Value build_custom_fields_update_audit_details(const CustomFieldsUpdateDraft& draft, bool removed_data_cleaned,
                                               std::size_t removed_records_count) {
  Value renames = Value::make_list();
  for (const auto& [from, to] : draft.renames) renames.push_back(vmap({{"from", from}, {"to", to}}));
  return vmap({{"op", CUSTOM_FIELDS_AUDIT_ACTION},
               {"added_keys", sorted_list(draft.added_keys)},
               {"removed_keys", sorted_list(draft.removed_keys)},
               {"removed_keys_with_data", sorted_list(draft.removed_keys_with_data)},
               {"renames", std::move(renames)},
               {"display_key_before", draft.selector_before.display_key},
               {"display_key_after", draft.selector_after.display_key},
               {"color_key_before", draft.selector_before.color_key},
               {"color_key_after", draft.selector_after.color_key},
               {"removed_data_cleaned", removed_data_cleaned},
               {"records_total", static_cast<std::int64_t>(draft.records_total)},
               {"records_touched_by_rename", static_cast<std::int64_t>(draft.records_touched_by_rename)},
               {"records_touched_by_remove", static_cast<std::int64_t>(removed_records_count)},
               {"custom_field_count_before", static_cast<std::int64_t>(draft.old_keys.size())},
               {"custom_field_count_after", static_cast<std::int64_t>(draft.new_keys.size())}});
}

// --- Texts ------------------------------------------------------------------------------------

std::string custom_fields_blocked_renames_text(const std::vector<BlockedRename>& blocked) {
  std::string text = "Field rename blocked. Fixed/system field names cannot be used as rename targets.\n";
  // Lists renames up to the line limit and then counts the rest, so a long list cannot make the
  // message box grow without bound.
  for (std::size_t i = 0; i < blocked.size() && i < CUSTOM_FIELDS_MESSAGE_LINES; ++i)
    text += "\n" + blocked[i].from_key + " -> " + blocked[i].to_key + ": target is a " +
            protected_kind_text(blocked[i].reason);
  if (blocked.size() > CUSTOM_FIELDS_MESSAGE_LINES)
    text += "\n... and " + std::to_string(blocked.size() - CUSTOM_FIELDS_MESSAGE_LINES) + " more blocked rename(s)";
  return text + "\n\nPlease choose a different custom field key.";
}

std::string custom_fields_rename_conflicts_text(const std::vector<RenameConflict>& conflicts) {
  std::string text = "Field rename conflict detected. The target field already contains different values.\n";
  for (std::size_t i = 0; i < conflicts.size() && i < CUSTOM_FIELDS_MESSAGE_LINES; ++i) {
    const RenameConflict& c = conflicts[i];
    std::string id = str_or_empty(c.record_id);
    text += "\nid=" + (id.empty() ? std::string("?") : id) + ": " + c.from_key + "=" + python_repr(c.from_value) +
            " vs " + c.to_key + "=" + python_repr(c.to_value);
  }
  if (conflicts.size() > CUSTOM_FIELDS_MESSAGE_LINES)
    text += "\n... and " + std::to_string(conflicts.size() - CUSTOM_FIELDS_MESSAGE_LINES) + " more conflict(s)";
  return text + "\n\nPlease resolve conflicts in data before renaming.";
}

// One block for each removed field that has data, with a blank line between blocks. The full form
// lists all entries and so needs no closing line with the number left out.
std::string removed_fields_preview_text(const std::vector<RemovedFieldPreview>& previews, const Value& layout,
                                        bool full) {
  std::vector<std::string> blocks;
  for (const RemovedFieldPreview& p : previews) {
    std::string block = t("main.cfRemoveDataPreviewField",
                          vmap({{"field", p.field_key}, {"count", static_cast<std::int64_t>(p.affected_count)}}));
    for (const RemovedFieldRecordPreview& entry : full ? p.entries : p.samples)
      block += "\n" + preview_item_text(entry, layout);
    if (!full && p.hidden_count > 0)
      block += "\n" + t("main.cfRemoveDataPreviewMore", vmap({{"count", static_cast<std::int64_t>(p.hidden_count)}}));
    blocks.push_back(std::move(block));
  }
  return join_texts(blocks, "\n\n");
}

bool removed_fields_preview_has_hidden(const std::vector<RemovedFieldPreview>& previews) {
  return std::any_of(previews.begin(), previews.end(), [](const RemovedFieldPreview& p) { return p.hidden_count > 0; });
}

// --- Writing ------------------------------------------------------------------------------------

Value persist_custom_fields_update(FileStore& store, const fs::path& path, const Value& document,
                                   const Value& audit_details, const std::optional<FileFingerprint>& expected_base) {
  // Each step below returns its own error code instead of letting the exception out, so the caller
  // can tell which stage failed. Nothing has been written to the dataset if a stage before
  // write_yaml fails.
  auto failure = [](std::string_view code, std::string message) {
    return vmap({{"ok", false}, {"error_code", std::string(code)}, {"message", std::move(message)}});
  };
  fs::path target;
  try {
    // Comes first, before anything is created on disk; the path it gives back is the one used from
    // here on.
    target = store.assert_managed_path(path, true);
  } catch (const std::exception& e) {
    return failure("invalid_yaml_path", e.what());
  }
  std::optional<fs::path> backup;
  try {
    // Fresh, past the throttle: this save may delete field data.
    backup = create_yaml_backup(store.inventories_root(), target, std::nullopt, std::nullopt, true);
  } catch (const std::exception& e) {
    return failure("backup_create_failed", std::string("Failed to create backup before saving custom fields: ") + e.what());
  }
  // A call that gives no backup without throwing stops the save too, so the dataset is not written
  // without one.
  if (!backup) return failure("backup_create_failed", "Failed to create backup before saving custom fields.");
  const fs::path backup_path = fs::absolute(*backup);
  try {
    // Logged before the write, so the backup is on record even if the write itself is then
    // refused.
    store.append_backup_event(target, backup_path, "settings.custom_fields",
                              vmap({{"kind", "settings_custom_fields"}}));
  } catch (const std::exception& e) {
    return failure("backup_audit_failed", std::string("Failed to append backup audit event: ") + e.what());
  }
  WriteOptions options;
  // The backup made above serves for this write. Its path is passed along instead, so that a
  // second one is not taken.
  options.auto_backup = false;
  options.backup_path = backup_path;
  // The narrower scope relies on the caller: commit_update has already validated meta and
  // inventory together before it gets here.
  options.validation_scope = std::string(VALIDATION_SCOPE_META_ONLY);
  // The state of the file when the editor loaded it. Without it, a change made by someone else in
  // the meantime could be overwritten unnoticed.
  options.expected_base = expected_base;
  options.audit_meta = vmap({{"action", CUSTOM_FIELDS_AUDIT_ACTION},
                             {"source", "settings_dialog"},
                             {"tool_name", "settings.custom_fields"},
                             {"status", "success"},
                             {"details", audit_details}});
  try {
    // A refusal is told apart from other failures: a conflict keeps its code, another refusal
    // becomes validation_failed, and the remaining exceptions become write_failed.
    store.write_yaml(document, target, options);
  } catch (const WriteRefusedError& e) {
    // A file changed since it was read keeps its own code, so the user is told to reopen.
    return failure(e.code() == "write_conflict" ? "write_conflict" : "validation_failed", e.what());
  } catch (const std::exception& e) {
    return failure("write_failed", e.what());
  }
  return vmap({{"ok", true},
               {"backup_path", backup_path.string()},
               {"audit_log_path", store.get_instance_audit_path(target).string()}});
}

// --- The use case ---------------------------------------------------------------------------------

CustomFieldsEditorLoadResult CustomFieldsUseCase::load_editor_state(const fs::path& path) const {
  CustomFieldsEditorLoadResult result;
  CustomFieldsEditorState& state = result.state;
  try {
    // Document and fingerprint come out of one load, so the base belongs to the content being
    // edited.
    LoadedDocument loaded = store_.load_yaml_with_base(path);
    Value document = loaded.document();
    // A file whose top level is not a map is handled like an unreadable one: the base stays unset
    // and commit_update will answer load_failed.
    if (document.is_map()) {
      state.source_data = std::move(document);
      state.base = loaded.base;
    }
  } catch (const std::exception&) {
    // An unreadable file opens as an empty document; it can never be saved (no base).
  }
  const Value& meta = state.source_data.get("meta");
  state.meta = meta.is_map() ? meta : Value::make_map();
  const Value& inventory = state.source_data.get("inventory");
  state.inventory = inventory.is_list() ? inventory : Value::make_list();
  result.unsupported_issue = unsupported_box_fields_issue(state.meta);
  // The effective fields are worked out only for a supported meta; otherwise they keep their
  // initial value and unsupported_issue tells the caller why.
  if (result.unsupported_issue.is_null())
    state.existing_fields = get_effective_fields(state.meta, Value(), state.inventory);
  state.current_display_key = std::string(trim_text(str_or_empty(state.meta.get("display_key"))));
  state.current_color_key = std::string(trim_text(str_or_empty(state.meta.get("color_key"))));
  return result;
}

// Can be called again after each edit in the dialog, since the state is only read and each call
// gives a new draft.
CustomFieldsUpdateDraft CustomFieldsUseCase::prepare_update(const CustomFieldsEditorState& state,
                                                            const Value& new_fields, std::string_view display_key,
                                                            std::string_view color_key) const {
  return prepare_custom_fields_update(state.meta, state.inventory, state.existing_fields, new_fields,
                                      state.current_display_key, display_key, state.current_color_key, color_key);
}

// Runs the checks from cheapest to costliest and stops at the first that fails, with the code and
// message set in the result. Only the last step touches the disk.
CustomFieldsCommitResult CustomFieldsUseCase::commit_update(const fs::path& path, const CustomFieldsEditorState& state,
                                                            const CustomFieldsUpdateDraft& draft,
                                                            bool remove_removed_field_data) const {
  CustomFieldsCommitResult result;
  // Work goes on in this copy, so the caller's draft stays as it was and can be committed again
  // with another choice about the removed data.
  result.draft = draft;
  if (guard_) {
    // Asked at commit time, since migration mode may have been switched on while the editor was
    // open.
    if (std::optional<Value> refusal = guard_->refusal(CUSTOM_FIELDS_AUDIT_ACTION)) {
      result.error_code = str_or_empty(refusal->get("error_code"));
      result.message = str_or_empty(refusal->get("message"));
      return result;
    }
  }
  if (!state.base) {
    result.error_code = "load_failed";
    result.message = "The dataset could not be read, so its fields were not saved.";
    return result;
  }
  if (remove_removed_field_data) {
    // Done before validation, so the check sees the records exactly as they would be saved. The
    // cleaned flag is set even when no record held such data and the count is 0.
    result.removed_records_count = drop_removed_fields_from_inventory(result.draft.pending_inventory, draft.removed_keys);
    result.removed_data_cleaned = true;
  }
  CustomFieldsDraftCheck check = validate_custom_fields_update_draft(result.draft);
  // Warnings are handed back whether the save goes on or not; only errors stop it.
  result.warnings = check.warnings;
  if (!check.errors.empty()) {
    result.meta_errors = std::move(check.errors);
    result.error_code = "validation_failed";
    result.message = "Validation failed";
    return result;
  }
  // Starts from the loaded document, so top-level keys other than meta and inventory survive the
  // save.
  Value document = state.source_data.is_map() ? state.source_data : Value::make_map();
  document.set("meta", result.draft.pending_meta);
  document.set("inventory", result.draft.pending_inventory);
  // Built from the result's copy after the clean-up, so the counts in the audit log match what is
  // being written.
  const Value details =
      build_custom_fields_update_audit_details(result.draft, result.removed_data_cleaned, result.removed_records_count);
  result.persist_result = persist_custom_fields_update(store_, path, document, details, state.base);
  result.ok = result.persist_result.get("ok").as_bool();
  // Lifts the persist step's code and message into the result, so callers read failures from the
  // same two fields whichever stage refused.
  if (!result.ok) {
    result.error_code = str_or_empty(result.persist_result.get("error_code"));
    result.message = str_or_empty(result.persist_result.get("message"));
  }
  return result;
}

}  // namespace tundrel
