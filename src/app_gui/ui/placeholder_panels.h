// Stand-ins for the three panes until they are built: they hold the place, the
// object names and the calls the window makes on them.
#pragma once

#include <QFrame>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app_gui/ui/ui_text.h"
#include "lib/base/value.h"

class QLineEdit;

namespace tundrel {

class GuiToolBridge;
class GuiWriteGuard;
struct OverviewPanelLoadedData;
class PlanStore;

class PlaceholderPanel : public QFrame {
  Q_OBJECT
 public:
  PlaceholderPanel(const char* object_name, const char* title_key, const char* text_key, QWidget* parent = nullptr);

 signals:
  void status_message(const QString& message, int timeout_ms, const QString& level);
};

// Until the operations panel is built, this one stages what the overview asks
// for through the plan gate (all or nothing) and records the form requests,
// so the grid's flows can be used and tested end to end.
class OperationsPanel : public PlaceholderPanel {
  Q_OBJECT
 public:
  using PathGetter = std::function<std::filesystem::path()>;
  explicit OperationsPanel(QWidget* parent = nullptr);
  void set_staging_context(const GuiToolBridge* bridge, PlanStore* store, PathGetter path,
                           const GuiWriteGuard* guard);
  void reset_for_dataset_switch();

  // What the overview asked of the forms, in order: (slot name, argument).
  const std::vector<std::pair<std::string, Value>>& requests() const { return requests_; }

  void set_prefill_background(const Value& prefill) { record("set_prefill_background", prefill); }
  void set_add_prefill(const Value& prefill) { record("set_add_prefill", prefill); }
  void set_add_prefill_background(const Value& prefill) { record("set_add_prefill_background", prefill); }
  void update_records_cache(std::shared_ptr<const OverviewPanelLoadedData> data);
  void on_export_inventory_csv() { record("on_export_inventory_csv", Value()); }
  void remove_plan_items_by_payload(const Value& items) { record("remove_plan_items_by_payload", items); }
  // Stages all of `items` through the gate, or none; the number staged.
  std::size_t add_plan_items(const Value& items);
  std::size_t records_cache_size() const { return records_cache_size_; }
  // Passes a notice on to the AI panel as an operation event; its text goes to the status bar.
  void emit_external_operation_event(const Value& notice);
  void set_migration_mode_enabled(bool enabled) { migration_mode_ = enabled; }
  bool migration_mode_enabled() const { return migration_mode_; }

 signals:
  void dataset_switch_reset();
  void operation_event(const tundrel::Value& event);
  void operation_completed(bool success);

 private:
  void record(const char* slot, const Value& arg) { requests_.emplace_back(slot, arg); }
  bool migration_mode_ = false;
  const GuiToolBridge* bridge_ = nullptr;
  PlanStore* plan_store_ = nullptr;
  PathGetter path_;
  const GuiWriteGuard* guard_ = nullptr;
  std::vector<std::pair<std::string, Value>> requests_;
  std::size_t records_cache_size_ = 0;
};

class AIPanel : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit AIPanel(QWidget* parent = nullptr);
  void on_operation_event(const Value& event) { events_.push_back(event); }
  const std::vector<Value>& operation_events() const { return events_; }

 signals:
  void operation_completed(bool success);
  void migration_mode_changed(bool enabled);

 private:
  std::vector<Value> events_;
};

}  // namespace tundrel
