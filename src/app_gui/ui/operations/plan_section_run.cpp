// The plan section's execution: confirmation, the run on its worker thread,
// what a finished run leaves (store, card, undo, notice), and undo.
#include "app_gui/ui/operations/plan_section_detail.h"

#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include "app_gui/application/plan_run_use_case.h"
#include "app_gui/error_localizer.h"
#include "app_gui/operations/plan_execution.h"
#include "app_gui/operations/plan_notice.h"
#include "app_gui/theme_tokens.h"
#include "app_gui/ui/dialogs/validation_error_dialog.h"
#include "app_gui/ui/operations/plan_run_worker.h"
#include "app_gui/ui/operations/result_card.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

namespace {

// Counted in ticks of undo_timer and shown to the user as seconds.
constexpr int UNDO_SECONDS = 30;
// With 25 lines the dialog shows the first 20 and carries all 25 in its detailed text; with
// exactly 20 the detailed text stays empty.
constexpr std::size_t CONFIRM_LINES_SHOWN = 20;

// A limit beyond the number of lines simply joins them all.
QString join_lines(const std::vector<std::string>& lines, std::size_t limit) {
  QStringList out;
  for (std::size_t i = 0; i < lines.size() && i < limit; ++i) out << qstr(lines[i]);
  return out.join('\n');
}

// Shortens "/backups/a.yaml" to "a.yaml". A path ending in a separator has no file name and is
// returned whole; a blank one gives the fallback.
std::string file_name_or(const Value& path, const char* fallback) {
  const std::string text = trimmed_str(path);
  if (text.empty()) return fallback;
  const std::string name = std::filesystem::path(text).filename().string();
  return name.empty() ? text : name;
}

bool any_ok(const Value& results) {
  if (results.is_list())
    for (const Value& row : results.as_list())
      if (string_or_empty(row.get("status")) == "OK") return true;
  return false;
}

}  // namespace

// --- Executing ----------------------------------------------------------------------------

void OperationsPlanSection::execute_plan() {
  Impl& p = *impl_;
  // The host has already shown the lock message when it refuses, so this returns without a notice.
  if (!p.host.allow_write("execute_plan")) return;
  if (p.running) return;
  // This one list is confirmed, run and later compared with the store, so what the user agreed to
  // is what gets executed.
  Value items = p.store.list_items();
  if (items.size() == 0) {
    p.host.set_plan_feedback(ui_t("operations.planNoItemsToExecute"));
    PanelNotice notice;
    notice.code = "plan.execute.empty";
    notice.text = ui_t("operations.planNoItemsToExecute");
    notice.level = "error";
    notice.timeout_ms = 3000;
    notice.data = vmap({{"total_count", 0}});
    p.publish(std::move(notice));
    return;
  }
  const std::filesystem::path path = p.dataset_path();
  const std::vector<std::string> lines = plan_confirmation_lines(items, path, p.host.layout());
  PlanConfirmRequest request;
  request.title = ui_t("operations.executePlanTitle");
  request.text = ui_t("operations.executePlanConfirm", vmap({{"count", static_cast<std::int64_t>(items.size())}}));
  request.informative = join_lines(lines, CONFIRM_LINES_SHOWN);
  if (lines.size() > CONFIRM_LINES_SHOWN) request.detailed = join_lines(lines, lines.size());
  if (!p.confirm_with(request)) return;
  // Tested a second time because a dialog goes on handling events while it is open, and a run may
  // have begun in the meantime.
  if (p.running) return;

  // Must be set before the run begins, since run_finished reads it to rebuild the store.
  p.starting_plan = items;
  p.run_path = path;
  // Raised before the toolbar refresh so that the refresh already sees the run under way.
  p.running = true;
  p.refresh_toolbar();
  p.host.set_plan_feedback(ui_t("operations.planExecuting"));

  if (p.worker_execution) {
    // The section can be destroyed while the worker is still busy; the callbacks then find a null
    // pointer and do nothing.
    QPointer<OperationsPlanSection> self(this);
    // The first callback only clears the running flag. The outcome arrives through one of the
    // other two: the execution as a value, or an error message.
    p.run_thread = start_plan_run(
        this, p.plan_run, p.bridge, path, items,
        [self] {
          if (self) self->impl_->running = false;
        },
        [self](const Value& execution) {
          if (self) self->impl_->run_finished(execution);
        },
        [self](const QString& message) {
          if (self) self->impl_->run_failed(message);
        });
    return;
  }
  Value execution;
  QString error;
  // The flag keeps run_finished outside the try block, so an exception thrown while handling a
  // result isn't reported as a failed run.
  bool ok = false;
  try {
    execution = plan_execution_to_value(execute_plan_run(p.plan_run, p.bridge, path, items));
    ok = true;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  // Cleared before the outcome is handled, because the handlers refresh the view and emit
  // execution_finished, and whoever reacts to that should find the section idle.
  p.running = false;
  if (ok)
    p.run_finished(execution);
  else
    p.run_failed(error);
}

// Handles a run that ended without any result. The store, the card and an earlier undo offer are
// left as they were, so the plan stays staged and can be tried again.
void OperationsPlanSection::Impl::run_failed(const QString& message) {
  const QString text = message.isEmpty() ? QStringLiteral("Plan execution failed") : message;
  host.set_plan_feedback(text);
  PanelNotice notice;
  notice.code = "plan.execute.worker_failed";
  notice.text = text;
  notice.level = "error";
  notice.timeout_ms = 5000;
  notice.data = vmap({{"message", stdstr(text)}});
  publish(std::move(notice));
  self.refresh_plan_view();
  emit self.execution_finished(false);
}

// The order of the steps matters: the store is settled before the preflight reads it, the
// preflight starts before the view is drawn, and the result fields are filled before the card's
// buttons are derived from them.
void OperationsPlanSection::Impl::run_finished(const Value& execution) {
  const Value& report = execution.get("report");
  const Value& results = execution.get("results");
  const Value& outcome = execution.get("rollback");
  const std::int64_t failed = plan_failed_count(results);

  // 1. The store: the whole plan back after a failure, else what is left;
  //    either way with what was staged while the run went on.
  Value current = store.list_items();
  // Say A and B were run and C was staged meanwhile. One failed row brings back A and B along with
  // C; a full success with nothing remaining leaves just C.
  if (failed > 0) {
    store.replace_all(plan_items_after_run(starting_plan, starting_plan, current));
  } else {
    const Value& remaining = report.get("remaining_items");
    // A report without a remaining_items list counts as nothing left over.
    store.replace_all(plan_items_after_run(remaining.is_list() ? remaining : Value::make_list(), starting_plan, current));
  }
  host.set_plan_feedback(QString());

  // 2. Preflight of what is staged now, and the view.
  self.rerun_preflight("post_execute");
  self.refresh_plan_view();

  // 3-4. Statistics and the card.
  const Value stats = plan_run.summarize(report, outcome);
  PlanCard card_texts = plan_execution_card(results, stats, outcome);
  show_card(card_texts.state, card_texts.lines);
  // Kept beyond this call because the details button opens them later, through
  // show_validation_details_now.
  validation_messages = card_texts.validation_messages;
  validation_summary = qstr(card_texts.validation_summary);

  // 5. What was applied, for printing and undo.
  const PlanRollbackState rollback = plan_rollback_state(outcome);
  // After an applied rollback even rows marked OK are no longer in the dataset, so nothing counts
  // as executed: there is nothing to print and nothing to undo.
  Value executed = rollback.state == "applied" ? Value::make_list() : plan_ok_items(results);
  last_executed = executed;
  // Taken before the host is told of the completion, so the grid shows the overview as it was
  // before that reload.
  print_snapshot = vmap({{"items", executed},
                         {"grid_state", grid_state_for(executed)},
                         {"table_rows", build_executed_row_models(executed, row_context())}});

  // 6. The window reloads after a write.
  if (is_true(report.get("ok")) && any_ok(results))
    host.emit_operation_completed(true);
  else if (failed > 0)
    host.emit_operation_completed(false);

  // 7. Undo, when something other than a rollback was applied.
  bool undoable = false;
  // One action other than a rollback is enough: a plan of a rollback and an add can be undone, a
  // plan of rollbacks alone can't.
  for (const Value& item : executed.as_list())
    if (normalize_plan_action(item.get("action")) != "rollback") undoable = true;
  const std::string backup = trimmed_str(report.get("backup_path"));
  // Undo works by restoring the backup, so without a backup path there is nothing to offer.
  if (!backup.empty() && undoable) {
    last_backup = backup;
    // The baseline for detecting later writes; a missing or unusable number becomes 0.
    audit_seq_after = whole_number(execution.get("audit_seq_after")).value_or(0);
    dataset_version = string_or_empty(execution.get("dataset_version"));
    start_undo_countdown();
  } else {
    // Also withdraws the offer of an earlier run. Items that were applied without a backup are
    // kept, so they can still be printed.
    stop_undo(executed.size() == 0);
  }

  // 8. The notice.
  const std::string summary = plan_execution_summary_text(stats, outcome);
  // Starts from the report's own statistics and sets three entries on top, so the notice agrees
  // with the card's figures.
  Value notice_stats = report.get("stats").is_map() ? report.get("stats") : Value::make_map();
  notice_stats.set("applied", stats.get("applied_count"));
  notice_stats.set("failed", failed);
  notice_stats.set("rolled_back", rollback.state == "applied");
  PanelNotice notice;
  notice.code = "plan.execute.result";
  notice.text = qstr(summary);
  notice.details = qstr(summary);
  // No failed rows is a success. With two failed rows it is a warning if the rollback was applied,
  // since the dataset was put back, and an error if it wasn't.
  notice.level = failed == 0 ? "success" : (rollback.state == "applied" ? "warning" : "error");
  notice.timeout_ms = 5000;
  notice.data = vmap({{"ok", is_true(report.get("ok"))},
                      {"stats", std::move(notice_stats)},
                      {"report", report},
                      {"rollback", outcome},
                      {"sample", plan_execution_sample(results, host.layout())}});
  publish(std::move(notice));
  refresh_result_actions();
  // Emitted last, when store, card, undo and notice are all settled, so a listener may read any of
  // them.
  emit self.execution_finished(failed == 0);
}

// --- Result card ---------------------------------------------------------------------------

void OperationsPlanSection::Impl::show_card(const std::string& state, const std::vector<std::string>& lines) {
  card->set_state(qstr(state));
  // The theme is read at this moment and goes into the HTML, so the text keeps the colours of the
  // theme it was made under.
  card->set_summary_html(qstr(plan_card_html(lines, current_theme_mode() != ThemeMode::Light)));
  // Both need showing: the card sits in the row, and hide_result hides the row alone.
  card_row->setVisible(true);
  card->setVisible(true);
}

// Derives every button from validation_messages, last_executed, last_backup and migration. Nothing
// here watches those fields, so a method that changes one has to call this afterwards.
void OperationsPlanSection::Impl::refresh_result_actions() {
  const bool details = validation_messages.is_list() && validation_messages.size() > 0;
  const bool print_last = last_executed.is_list() && last_executed.size() > 0;
  const bool undo = last_backup.has_value();
  card->details_button()->setVisible(details);
  card->details_button()->setEnabled(details);
  card->print_button()->setVisible(print_last);
  card->undo_button()->setVisible(undo);
  // In migration mode the button stays visible but can't be pressed, so the offer is seen to
  // exist.
  card->undo_button()->setEnabled(undo && !migration);
  // The seconds appear only while the timer is active; otherwise the plain label is used.
  const QString undo_text =
      undo && undo_timer->isActive()
          ? ui_t("operations.undoLastWithCountdown",
                 vmap({{"operation", t("operations.undoLast")}, {"seconds", static_cast<std::int64_t>(undo_remaining)}}))
          : ui_t("operations.undoLast");
  card->undo_button()->setText(undo_text);
  card->undo_button()->setAccessibleName(undo_text);
  card->actions_row()->setVisible(details || print_last || undo);
}

void OperationsPlanSection::Impl::show_validation_details_now() {
  if (!validation_messages.is_list() || validation_messages.size() == 0) return;
  if (show_validation_details)
    show_validation_details(&self, validation_messages, validation_summary);
  else
    show_validation_error_dialog(&self, validation_messages, validation_summary);
}

// Both go together: print_last_executed falls back on last_executed when the snapshot is gone, so
// clearing one alone would still leave something to print.
void OperationsPlanSection::Impl::forget_last_executed() {
  last_executed = Value::make_list();
  print_snapshot = Value();
}

void OperationsPlanSection::Impl::hide_result() {
  card_row->setVisible(false);
  // Cleared before stop_undo, whose refresh of the buttons reads the messages; the other way round
  // the details button would stay.
  validation_messages = Value();
  validation_summary.clear();
  stop_undo(true);
}

// --- Undo ------------------------------------------------------------------------------------

void OperationsPlanSection::Impl::start_undo_countdown() {
  // Set before the refresh, which writes the number into the button; a new run restarts the count
  // at 30.
  undo_remaining = UNDO_SECONDS;
  undo_timer->start();
  refresh_result_actions();
}

// The fields are cleared first and the buttons refreshed last, so the undo button disappears in
// the same call.
void OperationsPlanSection::Impl::stop_undo(bool forget_plan) {
  undo_timer->stop();
  undo_remaining = 0;
  last_backup.reset();
  if (forget_plan) forget_last_executed();
  refresh_result_actions();
}

// From 30, the first tick shows 29 and the thirtieth reaches 0 and ends the offer. The executed
// plan is kept then, so its sheet can still be printed.
void OperationsPlanSection::Impl::undo_tick() {
  if (undo_remaining > 0) --undo_remaining;
  if (undo_remaining <= 0) {
    stop_undo(false);
    return;
  }
  refresh_result_actions();
}

void OperationsPlanSection::on_undo_last() {
  Impl& p = *impl_;
  if (!p.host.allow_write("undo_last")) return;
  // Reached when no run left a backup, or when the countdown has already run out.
  if (!p.last_backup) {
    PanelNotice notice;
    notice.code = "undo.unavailable";
    notice.text = ui_t("operations.noOperationToUndo");
    notice.level = "error";
    notice.timeout_ms = 3000;
    p.publish(std::move(notice));
    return;
  }
  // Copied because the countdown goes on while the dialogs below are open, and its last tick
  // resets last_backup.
  const std::string backup = *p.last_backup;
  const std::filesystem::path path = p.dataset_path();

  // Someone wrote the dataset since the run: restoring would undo that too.
  const DatasetChangesSince changes = dataset_changes_since(path, p.audit_seq_after, p.dataset_version);
  if (changes.changed) {
    QStringList events;
    for (const Value& e : changes.events.as_list())
      events << qstr(trimmed_str(e.get("timestamp")) + "  " + trimmed_str(e.get("action")) + "  " +
                     trimmed_str(e.get("source")));
    // The list may hold fewer events than were counted: 12 counted and 5 listed adds "... +7".
    if (changes.event_count > static_cast<std::int64_t>(changes.events.size()))
      events << qstr("... +" + std::to_string(changes.event_count - static_cast<std::int64_t>(changes.events.size())));
    PlanConfirmRequest warn;
    warn.title = ui_t("operations.undo");
    // A change with no events means the file differs although the audit trail has no entry for it,
    // so the text speaks of a change from outside.
    warn.text = changes.event_count > 0
                    ? ui_t("operations.undoDatasetChanged", vmap({{"count", changes.event_count}}))
                    : ui_t("operations.undoDatasetChangedOutside");
    warn.informative = events.join('\n');
    // Agreeing here only accepts the loss of the later changes; the usual undo confirmation still
    // follows.
    if (!p.confirm_with(warn)) return;
  }

  PlanConfirmRequest request;
  request.title = ui_t("operations.undo");
  request.text = ui_t("operations.confirmModify");
  request.informative = join_lines(plan_rollback_lines(Value(backup), path, Value(), false), 1000);
  if (!p.confirm_with(request)) return;

  // Copied before stop_undo(true) clears it; undo_finished needs the items to stage them again.
  const Value executed = p.last_executed;
  // The offer is used up before the rollback starts, so one backup can't be restored twice by a
  // second click. A failed rollback doesn't bring the offer back.
  p.stop_undo(true);
  const GuiToolBridge& bridge = p.bridge;
  auto response = std::make_shared<Value>();
  // Captures no part of the section, as it may run on another thread. Exceptions become a failure
  // response, so undo_finished reads one form for both.
  auto work = [&bridge, path, backup, response] {
    try {
      *response = bridge.call("rollback", path, Value(), vmap({{"backup_path", backup}, {"execution_mode", "execute"}}));
    } catch (const std::exception& e) {
      *response = vmap({{"ok", false}, {"error_code", "rollback_failed"}, {"message", e.what()}});
    }
  };
  if (!p.runs_in_background(path)) {
    work();
    p.undo_finished(*response, executed);
    return;
  }
  // A big dataset is restored off the GUI thread; meanwhile nothing else runs.
  p.running = true;
  // execute_plan checks the same flag and returns early while the restore is out.
  p.refresh_toolbar();
  // The flag is cleared before undo_finished, which refreshes the view or the toolbar and must
  // find the section idle again.
  p.background.run("plan-undo", std::move(work), [this, response, executed] {
    impl_->running = false;
    impl_->undo_finished(*response, executed);
  });
}

// Handles both outcomes of an undo. `executed` is the plan as it was before the offer was
// withdrawn; if it is empty, a success leaves the store alone and gives the general undo notice.
void OperationsPlanSection::Impl::undo_finished(const Value& response, const Value& executed) {
  const bool had_plan = executed.is_list() && executed.size() > 0;
  const std::string context = t("operations.undo");
  if (is_true(response.get("ok"))) {
    const std::string restored = file_name_or(response.get("result").get("restored_from"), "?");
    show_card("success", {plan_card_line(t("operations.contextResultSuccess", vmap({{"context", context}})),
                                         "var(--status-success)", true),
                          plan_card_line(t("operations.restoredFrom", vmap({{"path", restored}})))});
    // The card now describes the undo, so messages of the earlier run must not be reachable from
    // its details button.
    validation_messages = Value();
    PanelNotice notice;
    notice.code = had_plan ? "plan.restored" : "undo.result";
    notice.text = ui_t("operations.contextSuccess", vmap({{"context", context}}));
    notice.level = "success";
    notice.timeout_ms = 3000;
    if (had_plan) {
      Value data = build_plan_items_notice_data("restored_count", static_cast<std::int64_t>(executed.size()), executed,
                                                host.layout());
      notice.data = vmap({{"restored_count", data.get("restored_count")},
                          {"action_counts", data.get("action_counts")},
                          {"sample", data.get("sample")}});
      // The undone items come back for correction, ahead of what was staged since.
      store.replace_all(plan_items_after_run(executed, executed, store.list_items()));
      // Needed only where the store changed: the items are checked again, now against the restored
      // dataset.
      self.rerun_preflight("undo");
    }
    self.refresh_plan_view();
    publish(std::move(notice));
    host.emit_operation_completed(true);
    refresh_result_actions();
    emit self.execution_finished(true);
    return;
  }
  // The store is left alone on failure, so the executed items don't return to the plan.
  std::string message = localize_error_payload(response);
  if (message.empty()) message = t("operations.unknownError");
  const std::string code = string_or_empty(response.get("error_code"));
  std::vector<std::string> lines = {
      plan_card_line(t("operations.contextResultFailed", vmap({{"context", context}})), "var(--status-error)", true),
      plan_card_line(message)};
  if (!code.empty()) lines.push_back(plan_card_line(t("operations.codeLabel", vmap({{"code", code}})), "var(--status-muted)"));
  show_card("error", lines);
  PanelNotice notice;
  notice.code = "undo.result";
  notice.text = ui_t("operations.contextFailed", vmap({{"context", context}, {"error", message}}));
  notice.level = "error";
  notice.timeout_ms = 5000;
  notice.data = vmap({{"message", message}, {"error_code", code.empty() ? Value() : Value(code)}});
  publish(std::move(notice));
  host.emit_operation_completed(false);
  // This path doesn't refresh the plan view, so the toolbar needs its own call to leave the state
  // it took on while a background undo was running.
  refresh_toolbar();
  emit self.execution_finished(false);
}

}  // namespace tundrel
