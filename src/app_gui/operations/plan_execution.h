// One execution of the staged plan as the operations panel runs it, without
// widgets: the executor's run, the restore of the run's backup when any item
// failed, the end of the write-through cache, and what undo later needs to
// know about the dataset as the run left it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

class GuiToolBridge;
class PlanRunUseCase;

struct PlanExecution {
  Value report;
  Value results;   // rows {status "OK"|"FAIL", item, info}
  Value rollback;  // the rollback outcome (null when nothing failed)
  // The last audit event right after the run (0: none), and the file's version then.
  std::int64_t audit_seq_after = 0;
  std::string dataset_version;
};

// Runs the plan (execute mode) and, when an item failed, restores the run's
// backup unless the dataset holds someone else's change. The write-through
// cache is cleared whatever happens; an exception of the run itself is
// passed on (nothing was restored then).
PlanExecution execute_plan_run(const PlanRunUseCase& plan_run, const GuiToolBridge& bridge, const fs::path& yaml_path,
                               const Value& items);

// The number of the dataset's newest audit event (0 when there is none).
std::int64_t last_audit_seq(const fs::path& yaml_path);
// "dev:ino size mtime_ns" of the file now ("absent" when missing).
std::string dataset_version_now(const fs::path& yaml_path);

// What happened to the dataset after a run: the audit events newer than the
// run's last one (newest first, at most `limit`), their count, and whether
// the file is another version than the run left.
struct DatasetChangesSince {
  bool changed = false;
  std::int64_t event_count = 0;
  Value events = Value::make_list();
};
DatasetChangesSince dataset_changes_since(const fs::path& yaml_path, std::int64_t audit_seq_after,
                                          const std::string& dataset_version, std::size_t limit = 10);

}  // namespace tundrel
