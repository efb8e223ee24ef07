// Changing a dataset's field definitions without widgets: the editor's
// starting state, the plan of a save worked out in memory (renamed fields carry
// their values over, removed fields are found with the data they hold), its
// check, and the write with a backup and an audit event of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"
#include "lib/store/file_store.h"

namespace tundrel {

namespace fs = std::filesystem;

class GuiWriteGuard;

inline constexpr std::size_t REMOVED_FIELD_PREVIEW_SAMPLE_LIMIT = 5;
inline constexpr std::size_t CUSTOM_FIELDS_MESSAGE_LINES = 20;
inline constexpr const char* CUSTOM_FIELDS_AUDIT_ACTION = "edit_custom_fields";

struct CustomFieldsEditorState {
  Value source_data = Value::make_map();  // the loaded document
  Value meta = Value::make_map();
  Value inventory = Value::make_list();
  Value existing_fields = Value::make_list();  // effective fields
  std::string current_display_key;
  std::string current_color_key;
  // The file version the state was loaded from: a save over a file changed
  // since is refused instead of overwriting that change.
  std::optional<FileFingerprint> base;
};

struct CustomFieldsEditorLoadResult {
  CustomFieldsEditorState state;
  Value unsupported_issue;  // {error_code, message, details} or null
};

struct RemovedFieldRecordPreview {
  Value record_id;
  Value box;
  Value position;
  Value value;
};

struct RemovedFieldPreview {
  std::string field_key;
  std::size_t affected_count = 0;
  std::vector<RemovedFieldRecordPreview> samples;  // the first REMOVED_FIELD_PREVIEW_SAMPLE_LIMIT
  std::vector<RemovedFieldRecordPreview> entries;
  std::size_t hidden_count = 0;
};

struct BlockedRename {
  std::string from_key;
  std::string to_key;
  std::string reason;  // "fixed_system_field" or "structural_field"
};

struct RenameConflict {
  Value record_id;
  std::string from_key;
  std::string to_key;
  Value from_value;
  Value to_value;
};

struct FieldSelectors {
  std::string display_key;
  std::string color_key;
};

struct CustomFieldsUpdateDraft {
  Value pending_meta = Value::make_map();
  Value pending_inventory = Value::make_list();
  Value new_fields = Value::make_list();
  std::vector<BlockedRename> blocked_renames;
  std::map<std::string, std::string> renames;  // old key -> new key
  std::vector<RenameConflict> rename_conflicts;
  std::set<std::string> old_keys, new_keys, added_keys, removed_keys, removed_keys_with_data;
  std::vector<RemovedFieldPreview> removed_field_previews;  // by key
  FieldSelectors selector_before, selector_after;
  std::size_t records_total = 0;
  std::size_t records_touched_by_rename = 0;
};

struct CustomFieldsCommitResult {
  bool ok = false;
  CustomFieldsUpdateDraft draft;
  std::vector<std::string> meta_errors;
  std::vector<std::string> warnings;
  std::string error_code;
  std::string message;
  Value persist_result;
  bool removed_data_cleaned = false;
  std::size_t removed_records_count = 0;
};

// --- Planning (no input or output) ----------------------------------------------------

CustomFieldsUpdateDraft prepare_custom_fields_update(const Value& meta, const Value& records,
                                                     const Value& existing_fields, const Value& new_fields,
                                                     std::string_view current_display_key,
                                                     std::string_view requested_display_key,
                                                     std::string_view current_color_key,
                                                     std::string_view requested_color_key);
// Takes the keys out of every mapping record; gives how many records changed.
std::size_t drop_removed_fields_from_inventory(Value& records, const std::set<std::string>& keys);

struct CustomFieldsDraftCheck {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
// One error per blocked rename, then the document check without record rules.
CustomFieldsDraftCheck validate_custom_fields_update_draft(const CustomFieldsUpdateDraft& draft);
Value build_custom_fields_update_audit_details(const CustomFieldsUpdateDraft& draft, bool removed_data_cleaned,
                                               std::size_t removed_records_count);

// --- Texts the editor shows --------------------------------------------------------------

std::string custom_fields_blocked_renames_text(const std::vector<BlockedRename>& blocked);
std::string custom_fields_rename_conflicts_text(const std::vector<RenameConflict>& conflicts);
// The samples of each removed field with data (with how many are hidden), or every entry.
std::string removed_fields_preview_text(const std::vector<RemovedFieldPreview>& previews, const Value& layout,
                                        bool full);
bool removed_fields_preview_has_hidden(const std::vector<RemovedFieldPreview>& previews);

// --- Writing -------------------------------------------------------------------------------

// The path checked, a fresh backup recorded in the audit log, then the document
// written (metadata-level check, no second backup) with one "edit_custom_fields"
// event. {ok true, backup_path, audit_log_path} or {ok false, error_code, message}.
Value persist_custom_fields_update(FileStore& store, const fs::path& path, const Value& document,
                                   const Value& audit_details,
                                   const std::optional<FileFingerprint>& expected_base = std::nullopt);

class CustomFieldsUseCase {
 public:
  // With a guard, a save is refused while it is locked (migration mode).
  explicit CustomFieldsUseCase(FileStore& store, const GuiWriteGuard* guard = nullptr)
      : store_(store), guard_(guard) {}

  CustomFieldsEditorLoadResult load_editor_state(const fs::path& path) const;
  CustomFieldsUpdateDraft prepare_update(const CustomFieldsEditorState& state, const Value& new_fields,
                                         std::string_view display_key, std::string_view color_key) const;
  CustomFieldsCommitResult commit_update(const fs::path& path, const CustomFieldsEditorState& state,
                                         const CustomFieldsUpdateDraft& draft,
                                         bool remove_removed_field_data = false) const;

 private:
  FileStore& store_;
  const GuiWriteGuard* guard_;
};

}  // namespace tundrel
