// What the plan table shows, without widgets: one row model per staged item
// (the printed sheet reads the same rows), the column widths, the execute
// button's state, and the texts of a run: confirmation and rollback lines,
// the rollback outcome, the summary and the result card.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

struct PlanItemKey;

// --- Validation by plan-item key -------------------------------------------------

// The preflight answer per item key: {ok, blocked, error_code, message}.
class PlanValidationIndex {
 public:
  PlanValidationIndex() = default;
  // From a preflight report's `items` (each with `item`); null clears.
  explicit PlanValidationIndex(const Value& report);
  const Value* find(const Value& item) const;
  bool empty() const { return by_key_.empty(); }
  std::size_t size() const { return by_key_.size(); }

 private:
  std::map<std::string, Value> by_key_;
};

// One text for a plan-item key, usable as a map key.
std::string plan_item_key_text(const Value& item);

// --- Row model ---------------------------------------------------------------------

// What the rows read of the dataset; all optional (null / empty).
struct PlanRowContext {
  const Value* layout = nullptr;
  const Value* fields = nullptr;  // effective field definitions (a list)
  const Value* meta = nullptr;
  const std::map<std::int64_t, Value>* records = nullptr;
  const PlanValidationIndex* validation = nullptr;
};

// The value as the table shows it: null "", lists and mappings as JSON with
// sorted keys (non-ASCII kept), anything else its text.
std::string plan_value_text(const Value& value);

// Bytes as "512 B", "1.5 KB" ... "TB"; "-" for anything that is not a number.
std::string format_plan_size(const Value& bytes);

// Up to 3 distinct non-empty texts of `values` (a mapping) under the declared
// field keys (not "note"); without declared fields the first hit of
// cell_line, plasmid_name, short_name, plasmid_id.
std::vector<std::string> plan_sample_tokens(const Value& values, const Value& fields);

// Labels by field key, with the defaults of the usual keys.
std::map<std::string, std::string> plan_field_labels(const Value& fields);

// The target text of an add: the box-positions form of at most 6 positions,
// ", ... +N" before the closing bracket for the rest.
std::string plan_add_target_text(const Value& box, const std::vector<std::int64_t>& positions, const Value& layout);

struct PlanChanges {
  std::string summary;
  std::string detail;
};
PlanChanges plan_changes(const Value& item, const PlanRowContext& context);

// {action_norm, action, target, target_detail, date, changes, changes_detail,
//  status, status_detail, status_blocked}.
Value build_plan_row_model(const Value& item, const PlanRowContext& context);
// The same rows after a run: status "executed", no detail, not blocked.
Value build_executed_row_models(const Value& items, const PlanRowContext& context);

// The colour the row is tinted with, or "" for none: the colour-key value of
// the item's record, else of its payload fields.
std::string plan_row_tint(const Value& item, const PlanRowContext& context);

// --- Table columns -------------------------------------------------------------------

inline constexpr int PLAN_COLUMN_COUNT = 5;
inline constexpr int PLAN_MIN_SECTION_WIDTH = 36;
// Action, position, date, changes, status at this viewport width.
std::array<int, PLAN_COLUMN_COUNT> plan_column_widths(int viewport_width);

// --- Toolbar -----------------------------------------------------------------------------

struct PlanToolbarInput {
  bool migration_mode = false;
  bool execution_running = false;
  bool preflight_pending = false;  // a preflight of the plan is still out
  const Value* items = nullptr;    // the staged items (a list)
  const PlanValidationIndex* validation = nullptr;
};
struct PlanToolbarState {
  bool execute_enabled = false;
  std::string execute_text;
  bool print_enabled = false;
  bool clear_enabled = false;
};
PlanToolbarState plan_toolbar_state(const PlanToolbarInput& input);

// --- Rollback lines and outcome ---------------------------------------------------------

// "operations.planRollbackRestore" (with the action prefix when asked), the
// dataset path, the backup's path and its time and size (or that it is
// missing), and the source event when there is one.
std::vector<std::string> plan_rollback_lines(const Value& backup_path, const fs::path& yaml_path,
                                             const Value& source_event, bool with_action_prefix);

// The lines the execute confirmation lists, one or more per item.
std::vector<std::string> plan_confirmation_lines(const Value& items, const fs::path& yaml_path, const Value& layout);

// The backup a failed run is restored to: the report's, else that of the
// first "OK" result's response; none without an "OK" result.
std::optional<std::string> plan_run_restore_point(const Value& report, const Value& results);

// {attempted, ok, message, backup_path, error_code when present} from the
// outcome of restoring a run's backup (restore_plan_run_backup), in the
// window's words. `thrown` is the text of an exception instead of an outcome.
Value plan_rollback_outcome(const Value& restore_outcome, const std::optional<std::string>& thrown = std::nullopt);
// The outcome of a run that has nothing to restore.
Value plan_rollback_not_attempted();

struct PlanRollbackState {
  std::string state;  // "applied", "failed", "unavailable" or "none"
  std::string reason;
};
PlanRollbackState plan_rollback_state(const Value& outcome);

// --- Texts of a finished run ----------------------------------------------------------------

// The number of "FAIL" results.
std::int64_t plan_failed_count(const Value& results);
std::string plan_execution_summary_text(const Value& stats, const Value& outcome);

struct PlanCard {
  std::string state;  // "success", "warning", "error"
  std::vector<std::string> lines;  // rich text with var(--status-*) colour markers
  Value validation_messages;       // a non-empty list, or null
  std::string validation_summary;
};
PlanCard plan_execution_card(const Value& results, const Value& stats, const Value& outcome);

// The card's HTML: the lines joined by "<br/>", colour markers replaced by
// the theme's status colours.
std::string plan_card_html(const std::vector<std::string>& lines, bool dark_theme);

// A card line: the text escaped, bold and coloured as asked ("" for neither).
std::string plan_card_line(std::string_view text, std::string_view color_marker = {}, bool bold = false);

// Up to 8 lines "OK: <item>" / "FAIL: <item> | <error>".
Value plan_execution_sample(const Value& results, const Value& layout);

// The items of the "OK" results.
Value plan_ok_items(const Value& results);

// The store after a run: `outcome` followed by every item of `current` whose
// key is not one of `run_items`' keys (staged while the run went on).
Value plan_items_after_run(const Value& outcome, const Value& run_items, const Value& current);

}  // namespace tundrel
