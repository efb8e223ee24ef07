// What the plan half of the operations panel needs of the panel around it:
// the dataset it works on, the records the forms loaded, the write guard, the
// notice channel and the staged-add lock. The panel implements it; tests give
// a small host of their own.
#pragma once

#include <QString>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

// From this file size on, stagings and preflights run off the GUI thread: a
// preflight of 200 items over 5,000 records (about 1 MB) already takes ~50 ms.
inline constexpr std::uintmax_t OPERATIONS_BACKGROUND_THRESHOLD_BYTES = 512u * 1024u;

// One notice of the panel's channel: the text goes to the status bar, the
// notice (built with build_system_notice) to the AI panel.
struct PanelNotice {
  std::string code;
  QString text;
  std::string level = "info";  // "info", "success", "warning", "error"
  int timeout_ms = 2000;
  QString details;
  Value data;                  // a mapping or null
  std::string source = "operations_panel";
};

class PlanSectionHost {
 public:
  virtual ~PlanSectionHost() = default;

  // The current dataset file (absolute), or empty without one.
  virtual std::filesystem::path dataset_path() const = 0;
  // Records by id, normalised as the forms keep them (box and position integers or null).
  virtual const std::map<std::int64_t, Value>& records_cache() const = 0;
  // The dataset's effective field definitions (a list), `meta` and `box_layout`.
  virtual const Value& effective_fields() const = 0;
  virtual const Value& meta() const = 0;
  virtual const Value& layout() const = 0;

  virtual bool migration_mode() const = 0;
  // True when a write action may run; otherwise the panel has shown the lock message.
  virtual bool allow_write(std::string_view action) = 0;

  virtual void publish_notice(const PanelNotice& notice) = 0;
  virtual void show_status(const QString& text, int timeout_ms, const QString& level) = 0;
  // The feedback label above the forms (empty text hides it).
  virtual void set_plan_feedback(const QString& text) = 0;
  virtual void emit_operation_completed(bool ok) = 0;

  // Called after every refresh of the plan view: the staged-add lock is kept
  // only while its item is still staged.
  virtual void plan_view_refreshed() = 0;
  // The selection of the plan table changed: exactly one selected add item is
  // mirrored into the add form (source "plan"); null clears a "plan" lock.
  virtual void plan_selection_changed(const Value* single_selected_add_item) = 0;

  // The overview's grid state for the printed sheet (null when there is none).
  virtual Value overview_grid_state() const = 0;

  // A staging is still out (its gate runs off the GUI thread on a big file):
  // Execute waits for it as for a preflight. The panel calls refresh_plan_view
  // when one starts and when it ends.
  virtual bool staging_in_progress() const { return false; }
};

}  // namespace tundrel
