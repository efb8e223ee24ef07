// The private half of the operations panel, shared by its source files.
#pragma once

#include <QPointer>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_gui/operations/record_context.h"
#include "app_gui/operations/staged_add_lock.h"
#include "app_gui/operations/today_defaults.h"
#include "app_gui/ui/background_work.h"
#include "app_gui/ui/operations/operations_panel.h"

class QFormLayout;
class QWidget;

namespace tundrel {

// The "Box" and ":" inputs of a source or target row are this wide.
inline constexpr int FORM_BOX_WIDTH = 60;
inline constexpr int FORM_POSITION_WIDTH = 60;
inline constexpr int STAGE_BUTTON_MIN_WIDTH = 96;
inline constexpr int STAGE_BUTTON_MIN_HEIGHT = 28;
// Number fields: this range, and one below it for "nothing entered".
inline constexpr int NUMBER_FIELD_LIMIT = 999999;
inline constexpr int NUMBER_FIELD_UNSET = -NUMBER_FIELD_LIMIT - 1;

// One field input of the add form.
struct AddFieldInput {
  std::string key;
  std::string type;
  Value definition;
  bool required = false;
  std::vector<std::string> options;
  QWidget* label = nullptr;
  QWidget* widget = nullptr;
};

// The record shown in the takeout or move form.
struct ContextBlock {
  std::string form;  // "takeout" or "move"
  QWidget* host = nullptr;
  QFormLayout* rows = nullptr;
  std::vector<ContextField*> fields;           // in row order, stored_at first
  std::map<std::string, QWidget*> row_labels;  // by field key
  QLabel* history = nullptr;
  QLabel* history_label = nullptr;
  ContextField* field(std::string_view key) const;
};

struct OperationsPanel::Impl {
  Impl(OperationsPanel& panel, const GuiToolBridge& bridge, PathGetter path, PlanStore* store, OverviewPanel* overview,
       const PlanRunUseCase& plan_run, const GuiWriteGuard* guard);

  OperationsPanel& q;
  const GuiToolBridge& bridge;
  PathGetter path;
  std::unique_ptr<PlanStore> own_store;
  PlanStore* store = nullptr;
  QPointer<OverviewPanel> overview;
  const PlanRunUseCase& plan_run;
  const GuiWriteGuard* guard = nullptr;

  Forms w;
  OperationsPlanSection* section = nullptr;
  MigrationLockOverlay* overlay = nullptr;
  SvgWatermarkLabel* watermark = nullptr;
  QWidget* result_row = nullptr;
  QFormLayout* add_form = nullptr;
  std::vector<AddFieldInput> add_inputs;
  ContextBlock takeout_ctx, move_ctx;

  // The dataset as the forms know it.
  std::map<std::int64_t, Value> records;
  RecordSlotIndex slot_index;
  Value inventory = Value::make_list();  // records handed in as a Value
  std::shared_ptr<const OverviewPanelLoadedData> loaded;  // or the overview's load
  std::uint64_t records_generation = 0;  // the newest cache build wins
  std::uint64_t records_applied = 0;
  Value meta = Value::make_map();
  Value layout_value = Value::make_map();
  Value fields = Value::make_list();
  bool rows_built = false;  // the rows show `fields`

  QString mode = QStringLiteral("takeout");
  Value takeout_prefill_source;
  bool takeout_unknown_id = false;  // the prefill named an id the dataset does not have
  TodayDefaults today;
  std::optional<AddItemSignature> lock_signature;
  std::string lock_source;
  bool migration = false;

  // Stagings run one at a time; those of big files off the GUI thread.
  std::deque<Value> stage_queue;
  bool staging_running = false;
  std::uintmax_t background_threshold = OPERATIONS_BACKGROUND_THRESHOLD_BYTES;
  BackgroundWork work;

  // --- operations_panel.cpp
  void build_ui();
  void publish(const PanelNotice& notice);
  void apply_fields(const Value& new_meta, const Value& new_inventory, const Value* known_fields = nullptr);
  void set_records(std::map<std::int64_t, Value> cache);
  void apply_records();  // ranges and both lookups for the records now held
  Value current_inventory() const;
  bool big_file() const;
  void apply_ranges();
  void recheck_lock();
  std::filesystem::path current_path() const;

  // --- operations_panel_forms.cpp
  QWidget* build_add_page();
  QWidget* build_takeout_page();
  QWidget* build_move_page();
  void rebuild_add_rows();
  void refill_option_combos();
  Value collect_add_fields() const;
  void reset_add_form();
  void mirror_add_item(const Value& item, const std::string& source);
  void clear_lock(const std::string& only_source = {});
  void set_add_inputs_enabled(bool enabled);
  void apply_today_defaults();
  std::vector<QDateEdit*> date_edits() const;

  // --- operations_panel_context.cpp
  void build_context_block(ContextBlock& block);
  void rebuild_context_rows(ContextBlock& block);
  void fill_context(ContextBlock& block, const Value* record);
  void takeout_lookup();
  void move_lookup();
  void on_context_lock(ContextBlock& block, ContextField* field);
  void on_context_confirm(ContextBlock& block, ContextField* field);
  void set_context_status(QLabel* label, const QString& text);
  void set_record_id(QSpinBox* spin, std::int64_t id);

  // --- operations_panel_staging.cpp
  void start_next_staging();
  void finish_staging(const struct StageOutcome& outcome);
  Value build_record_item(const char* action, std::int64_t record_id, std::int64_t position, const QString& date,
                          const char* payload_action, const Value& fallback_box,
                          std::optional<std::int64_t> to_position = std::nullopt,
                          std::optional<std::int64_t> to_box = std::nullopt) const;
};

// Reads an add field's widget as a raw value (null: nothing entered).
Value add_field_raw_value(const QWidget* widget);
// Writes a value into an add field's widget, as mirroring a staged add does.
void set_add_field_value(QWidget* widget, const Value& value);

}  // namespace tundrel
