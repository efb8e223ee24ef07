// Staging: the three forms' items, and add_plan_items, which every other
// part of the window stages through. All or nothing, one staging at a time;
// on big files the gate runs off the GUI thread.
#include "app_gui/ui/operations/operations_panel_detail.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QSpinBox>

#include <memory>

#include "app_gui/operations/form_staging.h"
#include "app_gui/ui/operations/plan_section.h"
#include "app_gui/ui/ui_text.h"
#include "lib/document/box_layout.h"
#include "lib/plan/plan_items.h"
#include "lib/plan/plan_store.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

QString date_text(const QDateEdit* edit) { return edit->date().toString(QStringLiteral("yyyy-MM-dd")); }

}  // namespace

// Shared by takeout and move. The box comes from the loaded record when the id is known, otherwise
// from the fallback alone. An absent target position or box is passed as null, which is how a
// takeout differs from a move here.
Value OperationsPanel::Impl::build_record_item(const char* action, std::int64_t record_id, std::int64_t position,
                                               const QString& date, const char* payload_action,
                                               const Value& fallback_box, std::optional<std::int64_t> to_position,
                                               std::optional<std::int64_t> to_box) const {
  auto found = records.find(record_id);
  const std::int64_t box = found == records.end() ? resolve_record_box(Value::make_map(), fallback_box)
                                                  : resolve_record_box(found->second, fallback_box);
  return build_record_plan_item(Value(action), Value(record_id), Value(position), Value(box), Value(stdstr(date)),
                                to_position ? Value(*to_position) : Value(), to_box ? Value(*to_box) : Value(),
                                "human", Value(payload_action));
}

void OperationsPanel::stage_add_from_form() {
  if (!allow_write("stage_add")) return;
  // Has to run before the date is read below, or an item staged after midnight could carry
  // yesterday's date.
  d_->apply_today_defaults();
  std::vector<std::int64_t> positions;
  try {
    // Bad position text throws. The message goes to the status line and nothing is staged, so the
    // form keeps its input for correction.
    positions = parse_positions(stdstr(d_->w.add_positions->text()), d_->layout_value);
  } catch (const std::exception& e) {
    emit status_message(qstr(e.what()), 5000, QStringLiteral("error"));
    return;
  }
  Value list = Value::make_list();
  for (std::int64_t p : positions) list.push_back(p);
  const Value date = Value(stdstr(date_text(d_->w.add_date)));
  // The form has one date field, and its value fills both date arguments.
  Value item = build_add_plan_item(Value(static_cast<std::int64_t>(d_->w.add_box->value())), list, date, date,
                                   d_->collect_add_fields(), "human");
  add_plan_items(vlist({std::move(item)}));
}

void OperationsPanel::stage_takeout_from_form() {
  if (!allow_write("stage_takeout")) return;
  d_->apply_today_defaults();
  QComboBox* list = d_->w.takeout_positions;
  // An index of -1 means the list has no current entry. That gives an invalid QVariant, which ends
  // in the "position required" message.
  const QVariant data = list->currentIndex() >= 0 ? list->currentData() : QVariant();
  if (!data.isValid()) {
    emit status_message(ui_t("operations.positionRequired"), 4000, QStringLiteral("error"));
    return;
  }
  // The box of the slot that prefilled the form is the fallback, and 0 is passed when there is
  // none.
  const Value fallback = d_->takeout_prefill_source.is_map() ? d_->takeout_prefill_source.get("box") : Value();
  Value item = d_->build_record_item("Takeout", d_->w.takeout_record_id->value(), data.toLongLong(),
                                     date_text(d_->w.takeout_date), "Takeout",
                                     fallback.is_null() ? Value(0) : fallback);
  add_plan_items(vlist({std::move(item)}));
}

void OperationsPanel::stage_move_from_form() {
  if (!allow_write("stage_move")) return;
  d_->apply_today_defaults();
  Impl& d = *d_;
  std::int64_t record_id = d.w.move_record_id->value();
  auto found = d.records.find(record_id);
  // An id of 0 or below, or one that is not loaded, counts as no record and leads to the search by
  // source slot.
  const Value* record = found == d.records.end() || record_id <= 0 ? nullptr : &found->second;
  if (!record) {
    std::optional<std::int64_t> source;
    try {
      const std::string text = stdstr(d.w.move_position->text().trimmed());
      if (!text.empty()) source = display_to_pos(text, d.layout_value);
    } catch (const std::exception&) {
    }
    // The second way to find the record: by the box and position typed as source. Text that does
    // not parse leaves source empty, so the user sees "record not found".
    if (source) record = record_at_slot(d.records, d.slot_index, d.w.move_box->value(), *source);
    if (record) {
      // The id is replaced by that of the record found and written back to the hidden field, so
      // the form and the staged item name the same record.
      record_id = to_int(record->get("id")).value_or(0);
      d.set_record_id(d.w.move_record_id, record_id);
    }
  }
  if (!record) {
    emit status_message(ui_t("operations.recordNotFound"), 4000, QStringLiteral("error"));
    return;
  }
  // The source position and box are taken from the record, not from the visible fields, so the
  // move starts where the record is stored.
  auto from_position = to_int(record->get("position"));
  if (!from_position) {
    emit status_message(ui_t("operations.positionRequired"), 4000, QStringLiteral("error"));
    return;
  }
  const std::int64_t from_box = to_int(record->get("box")).value_or(0);
  const std::string target_text = stdstr(d.w.move_to_position->text().trimmed());
  std::int64_t to_position = 0;
  if (target_text.empty()) {
    emit status_message(QStringLiteral("Position is required"), 4000, QStringLiteral("error"));
    return;
  }
  try {
    to_position = display_to_pos(target_text, d.layout_value);
  } catch (const std::exception&) {
    emit status_message(QStringLiteral("Invalid position: ") + qstr(target_text), 4000, QStringLiteral("error"));
    return;
  }
  const std::int64_t to_box = d.w.move_to_box->value();
  // Both parts must match to be refused: box 2 position 5 to the same slot is rejected, while box
  // 3 position 5 is a valid target.
  if (to_box == from_box && to_position == *from_position) {
    emit status_message(ui_t("operations.moveMustDiffer"), 4000, QStringLiteral("error"));
    return;
  }
  // The target box is passed only when it changes. A move within one box carries a null target
  // box.
  Value item = d.build_record_item("move", record_id, *from_position, date_text(d.w.move_date), "Move", Value(from_box),
                                   to_position, to_box != from_box ? std::optional<std::int64_t>(to_box) : std::nullopt);
  add_plan_items(vlist({std::move(item)}));
}

// --- add_plan_items ------------------------------------------------------------------

std::size_t OperationsPanel::add_plan_items(const Value& items) {
  if (!allow_write("add_plan_items")) return 0;
  // A return of 0 does not always mean failure: queued items also give 0, and their result arrives
  // later through staging_finished.
  if (!items.is_list() || items.size() == 0) return 0;
  set_plan_feedback(QString());
  Impl& d = *d_;
  const fs::path path = d.current_path();
  // A small batch also queues while another is running or waiting. Staging it at once would let it
  // overtake earlier items and be checked against a plan they have yet to join.
  if (d.staging_running || !d.stage_queue.empty() || d.big_file()) {
    d.stage_queue.push_back(items);
    if (!d.staging_running) d.start_next_staging();
    d.section->refresh_plan_view();  // Execute waits while a staging is out
    return 0;
  }
  // The direct route runs build, check and apply in one go on the calling thread, so the count is
  // known on return.
  const StageRequest request = make_stage_request(*d.store, items, path);
  const Value gate = run_stage_gate(request, d.bridge);
  const StageOutcome outcome = apply_stage_gate(*d.store, request, gate, d.layout_value);
  d.finish_staging(outcome);
  return outcome.added;
}

void OperationsPanel::set_background_staging_threshold(std::uintmax_t bytes) { d_->background_threshold = bytes; }

bool OperationsPanel::staging_idle() const { return !d_->staging_running && d_->stage_queue.empty(); }

void OperationsPanel::Impl::start_next_staging() {
  if (staging_running || stage_queue.empty()) return;
  // Set before the job starts and cleared only in its completion step, which keeps stagings
  // strictly one at a time.
  staging_running = true;
  Value items = std::move(stage_queue.front());
  stage_queue.pop_front();
  // The request is built when its turn comes, not when it was queued, so it sees what earlier
  // stagings added. Shared pointers keep request and gate alive for both lambdas: the first writes
  // the gate, the second reads it.
  auto request = std::make_shared<StageRequest>(make_stage_request(*store, items, current_path()));
  auto gate = std::make_shared<Value>();
  // The job captures no panel pointer, only the request, the result and the bridge. The bridge is
  // held by plain pointer, so it must outlive the job.
  const GuiToolBridge* b = &bridge;
  work.run(
      "operations_stage", [request, gate, b] { *gate = run_stage_gate(*request, *b); },
      [this, request, gate] {
        // Cleared before the result is announced, so a listener that calls staging_idle sees this
        // staging as done.
        staging_running = false;
        if (request->path != current_path()) {
          // The dataset changed meanwhile: what the gate checked no longer applies.
          emit q.staging_finished(vmap({{"status", "dropped"}, {"added", 0}}));
        } else {
          finish_staging(apply_stage_gate(*store, *request, *gate, layout_value));
        }
        // Runs after a dropped staging too, so the queue keeps draining. If a listener has already
        // started the next one, the guard at the top makes this call do nothing.
        start_next_staging();
      });
}

// Both the direct and the queued route end here. The section is updated first and the signal goes
// out last, so listeners find the panel already in its new state.
void OperationsPanel::Impl::finish_staging(const StageOutcome& outcome) {
  if (outcome.status == "blocked") {
    // The plan stays as it was; its own preflight answers again.
    section->rerun_preflight("stage_blocked");
    section->refresh_plan_view();
    recheck_lock();
    q.set_plan_feedback(qstr(outcome.feedback));
  } else {
    section->set_preflight_report(outcome.preflight_report);
    // "nothing" still installs the preflight report, but the plan view, the lock and the feedback
    // text stay as they were.
    if (outcome.status != "nothing") {
      section->refresh_plan_view();
      recheck_lock();
      q.set_plan_feedback(QString());
    }
  }
  if (outcome.notice) {
    PanelNotice notice;
    notice.code = outcome.notice->code;
    notice.text = qstr(outcome.notice->text);
    notice.level = outcome.notice->level;
    notice.timeout_ms = outcome.notice->timeout_ms;
    notice.details = qstr(outcome.notice->details);
    notice.data = outcome.notice->data;
    publish(notice);
  }
  // Sent for blocked and empty outcomes as well, so waiting code must read the status and not take
  // the signal as success.
  emit q.staging_finished(outcome.to_value());
}

}  // namespace tundrel
