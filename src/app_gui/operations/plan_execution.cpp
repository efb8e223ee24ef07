/*
 * Runs a plan once, copies validation details into the failed rows, restores the backup when a row
 * failed and records the state the dataset was left in. That state is the last audit number and
 * the file version, both taken after any restore, and dataset_changes_since later compares the
 * dataset with them. Failures to read the log or the file version do not reach the caller as
 * exceptions: they turn into 0, "absent" or a shorter list of events.
 */
#include "app_gui/operations/plan_execution.h"

#include "app_gui/application/plan_run_use_case.h"
#include "app_gui/operations/plan_row_model.h"
#include "lib/base/helpers.h"
#include "lib/plan/plan_executor.h"
#include "lib/store/audit_log.h"
#include "lib/store/file_store.h"

namespace tundrel {

namespace {

// Goes two levels up, so /data/inventories/mice/inventory.yaml gives /data/inventories.
fs::path inventories_root_of(const fs::path& yaml_path) { return yaml_path.parent_path().parent_path(); }

// Clears the write-through cache however the run ends.
struct WriteThroughReset {
  FileStore& store;
  ~WriteThroughReset() { store.clear_write_through_cache(); }
};

}  // namespace

std::int64_t last_audit_seq(const fs::path& yaml_path) {
  try {
    const fs::path log = get_audit_log_path(inventories_root_of(yaml_path), yaml_path);
    // The number before the next one is the last one used. A next number of 1 gives 0, which
    // stands for no events.
    return next_audit_seq(log) - 1;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string dataset_version_now(const fs::path& yaml_path) {
  try {
    return file_fingerprint(yaml_path).describe();
  } catch (const std::exception&) {
    return "absent";
  }
}

PlanExecution execute_plan_run(const PlanRunUseCase& plan_run, const GuiToolBridge& bridge, const fs::path& yaml_path,
                               const Value& items) {
  PlanExecution out;
  {
    // Lives only for this block, so the cache is cleared before the restore below begins, and also
    // when execute throws.
    WriteThroughReset reset{bridge.store()};
    PlanRunResult run = plan_run.execute(yaml_path, items, &bridge, "execute");
    out.report = std::move(run.report);
    out.results = std::move(run.results);
  }
  // A failed item's validation messages travel with its report; the card reads them from the row.
  const Value& reports = out.report.get("items");
  // Report entries and result rows are paired by index, which only makes sense when both lists
  // have the same length. Otherwise no details are copied.
  if (reports.is_list() && out.results.is_list() && reports.size() == out.results.size())
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const Value& details = reports.at(i).get("errors_detail");
      Value& row = out.results.as_list()[i];
      if (details.is_list() && details.size() > 0 && row.get("info").is_map()) row["info"].set("errors_detail", details);
    }
  if (plan_failed_count(out.results) > 0) {
    // No value means that no row succeeded or that no backup path is known. In both cases no
    // restore is tried.
    std::optional<std::string> backup = plan_run_restore_point(out.report, out.results);
    if (!backup) {
      out.rollback = plan_rollback_not_attempted();
    } else {
      // The path may come from a result row instead of the report, so it is set on a copy and
      // out.report stays as the run returned it.
      Value report = out.report;
      report.set("backup_path", *backup);
      try {
        out.rollback = plan_rollback_outcome(restore_plan_run_backup(bridge.store(), &bridge, yaml_path, report, *backup));
      } catch (const std::exception& e) {
        // An exception from the restore becomes the rollback outcome, so the caller still gets the
        // run's report and results.
        out.rollback = plan_rollback_outcome(vmap({{"backup_path", *backup}}), std::string(e.what()));
      }
      // The restore used the same store after the first clearing, so the cache is cleared again.
      bridge.store().clear_write_through_cache();
    }
  }
  // Taken after the restore, so that whatever the restore did to the log and the file does not
  // look like a later change.
  out.audit_seq_after = last_audit_seq(yaml_path);
  out.dataset_version = dataset_version_now(yaml_path);
  return out;
}

DatasetChangesSince dataset_changes_since(const fs::path& yaml_path, std::int64_t audit_seq_after,
                                          const std::string& dataset_version, std::size_t limit) {
  DatasetChangesSince out;
  try {
    for_each_audit_event_reverse(inventories_root_of(yaml_path), yaml_path, [&](const Value& event) {
      std::optional<std::int64_t> seq = coerce_audit_seq(event.get("audit_seq"));
      if (!seq || *seq <= audit_seq_after) return false;
      ++out.event_count;
      // Only the stored events stop at the limit. With a limit of 10 and 25 newer events, events
      // holds 10 and event_count is 25.
      if (out.events.size() < limit) out.events.push_back(event);
      return true;
    });
  } catch (const std::exception&) {
  }
  // An empty version skips the file comparison. When reading the log failed, the comparison can
  // still show that the file changed.
  out.changed = out.event_count > 0 || (!dataset_version.empty() && dataset_version_now(yaml_path) != dataset_version);
  return out;
}

}  // namespace tundrel
