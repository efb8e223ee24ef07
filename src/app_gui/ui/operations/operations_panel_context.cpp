// The record shown in the takeout and move forms: its rows, the lookups from
// the source slot or the record id, and the one-field edit written at once.
#include "app_gui/ui/operations/operations_panel_detail.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStyle>

#include "app_gui/error_localizer.h"
#include "app_gui/operations/form_choices.h"
#include "app_gui/ui/operations/context_field.h"
#include "app_gui/ui/ui_text.h"
#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/document/schema_aliases.h"
#include "lib/dispatch/gui_bridge.h"

namespace tundrel {

namespace {

// Gives nullopt both for blank text and for text `display_to_pos` rejects by throwing, so the
// lookups treat a half-typed position as no position entered. The layout decides how the shown
// text maps to a position number.
std::optional<std::int64_t> parse_shown_position(const QString& text, const Value& layout) {
  const std::string s = stdstr(text.trimmed());
  if (s.empty()) return std::nullopt;
  try {
    return display_to_pos(s, layout);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A label that is missing or only blanks falls back to the field's key, so a row is not left
// unnamed while the definition has a key.
QString field_label_of(const Value& definition) {
  std::string label = trimmed_str(definition.get("label"));
  if (label.empty()) label = str_or_empty(definition.get("key"));
  return qstr(label);
}

}  // namespace

// Null when the form has no row for the key. The pointer is good only until the next
// `rebuild_context_rows`, which deletes the rows.
ContextField* ContextBlock::field(std::string_view key) const {
  for (ContextField* f : fields)
    if (f->key() == key) return f;
  return nullptr;
}

// `block.form` must be set before this runs, since the object names are built from it. The host
// has no parent yet; the page that takes it in becomes its owner.
void OperationsPanel::Impl::build_context_block(ContextBlock& block) {
  block.host = new QWidget();
  block.host->setObjectName(qstr("operations_" + block.form + "_context"));
  block.rows = new QFormLayout(block.host);
  block.rows->setContentsMargins(0, 0, 0, 0);
  block.rows->setVerticalSpacing(2);  // many rows: keep the date and the button in sight
  block.rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  block.rows->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  rebuild_context_rows(block);
}

void OperationsPanel::Impl::rebuild_context_rows(ContextBlock& block) {
  while (block.rows->rowCount() > 0) block.rows->removeRow(0);
  // `removeRow` has deleted the widgets along with their rows, so these pointers dangle and must
  // go before anything looks a field up. The two history labels were rows as well and are replaced
  // further down.
  block.fields.clear();
  block.row_labels.clear();
  QWidget* host = block.host;
  auto add_field = [&](const std::string& key, const QString& label, bool multiline) {
    auto* field = new ContextField(key, label, multiline, host);
    field->setObjectName(qstr("operationsContext_" + block.form + "_" + key));
    auto* label_widget = new QLabel(label, host);
    label_widget->setBuddy(field->editor());
    block.rows->addRow(label_widget, field);
    block.fields.push_back(field);
    block.row_labels[key] = label_widget;
    // The handlers keep a reference to the block, so it must stay at the same address as long as
    // its rows live; both blocks are direct members of `Impl`.
    QObject::connect(field, &ContextField::lock_clicked, &q, [this, &block, field] { on_context_lock(block, field); });
    QObject::connect(field, &ContextField::confirm_clicked, &q,
                     [this, &block, field] { on_context_confirm(block, field); });
    return field;
  };
  // The storage date does not depend on the field definitions: it has a row in every dataset,
  // before all others.
  add_field("stored_at", ui_t("overview.ctxFrozen"), false);
  bool has_note = false;
  // Anything but a list counts as no definitions, which leaves the storage date, the note and the
  // history. Definitions without a key are skipped, as a row is found and saved by its key.
  for (const Value& definition : fields.is_list() ? fields.as_list() : List{}) {
    const std::string key = str_or_empty(definition.get("key"));
    if (key.empty()) continue;
    // `note` and `cell_line` take the translated label even if their definition carries one of its
    // own, and the note is multiline whatever its definition says.
    if (key == "note") {
      has_note = true;
      add_field(key, ui_t("operations.note"), true);
    } else if (key == "cell_line") {
      add_field(key, ui_t("operations.cellLine"), false);
    } else {
      add_field(key, field_label_of(definition), is_true(definition.get("multiline")));
    }
    ContextField* field = block.fields.back();
    field->set_choices(normalize_choice_options(definition.get("options")), !is_true(definition.get("required")));
  }
  // A dataset that does not define a note still gets the row, after the defined fields; the flag
  // keeps a defined one from appearing twice.
  if (!has_note) add_field("note", ui_t("operations.note"), true);
  block.history_label = new QLabel(ui_t("overview.ctxHistory"), host);
  block.history = new QLabel(QStringLiteral("-"), host);
  block.history->setObjectName(qstr("operationsContext_" + block.form + "_history"));
  block.history->setTextFormat(Qt::PlainText);
  block.history->setAccessibleName(ui_t("overview.ctxHistory"));
  block.rows->addRow(block.history_label, block.history);
  fill_context(block, nullptr);
}

// Every outcome of both lookups ends here. A null record puts "-" in each row, so values of the
// record shown before cannot linger.
void OperationsPanel::Impl::fill_context(ContextBlock& block, const Value* record) {
  for (ContextField* field : block.fields) {
    // Refilling ends an open edit without saving it, so a lookup in the middle of typing drops the
    // typed text.
    if (field->editing()) field->set_editing(false);
    if (!record) {
      field->set_text(QStringLiteral("-"));
      continue;
    }
    // The storage date is read through `get_stored_at`, not by its plain key. `on_context_confirm`
    // reads it the same way, so the old value it compares is the one shown here.
    const Value value = field->key() == "stored_at" ? get_stored_at(*record) : record->get(field->key());
    field->set_text(qstr(context_value_text(value)));
  }
  if (!record) {
    block.history->setText(QStringLiteral("-"));
    return;
  }
  const Value args = history_summary_args(*record, layout_value);
  block.history->setText(args.is_null() ? ui_t("operations.noHistory") : ui_t("operations.historySummary", args));
}

void OperationsPanel::Impl::set_context_status(QLabel* label, const QString& text) {
  if (text.isEmpty()) {
    label->setVisible(false);
    return;
  }
  label->setText(text);
  // Qt does not re-evaluate a style sheet when a dynamic property changes; the unpolish and polish
  // pair makes the new role take effect.
  label->setProperty("role", "statusWarning");
  label->style()->unpolish(label);
  label->style()->polish(label);
  label->setVisible(true);
}

void OperationsPanel::Impl::set_record_id(QSpinBox* spin, std::int64_t id) {
  // An id the forms do not know would be cut to the largest one they do.
  const int value = id >= spin->minimum() && id <= spin->maximum() ? static_cast<int>(id) : 0;
  // The lookups call this themselves, so the spin box's change signal is held back to keep one
  // lookup from starting another. The earlier blocking state is restored, not simply switched off.
  const bool blocked = spin->blockSignals(true);
  spin->setValue(value);
  spin->blockSignals(blocked);
}

void OperationsPanel::Impl::takeout_lookup() {
  q.set_plan_feedback(QString());
  TakeoutLookupInput input;
  input.box = w.takeout_box->value();
  input.position = parse_shown_position(w.takeout_position->text(), layout_value);
  input.record_id = w.takeout_record_id->value();
  // True when the prefill named an id and no box: {record_id: 12} gives true, {record_id: 12, box:
  // 3} gives false. The box and position inputs may then still hold an earlier slot, and the
  // lookup has to know that.
  input.record_id_only = takeout_prefill_source.is_map() && takeout_prefill_source.contains("record_id") &&
                         !takeout_prefill_source.get("record_id").is_null() &&
                         (!takeout_prefill_source.contains("box") || takeout_prefill_source.get("box").is_null());
  const TakeoutLookup found = lookup_takeout_record(records, slot_index, input);
  // Found by its id, the record decides the source slot shown. Both inputs are blocked meanwhile,
  // or each change would start a lookup with a half-updated slot. A record without a usable box
  // number leaves the box input as it was.
  if (found.record && found.found_by_id) {
    const bool box_blocked = w.takeout_box->blockSignals(true);
    const bool pos_blocked = w.takeout_position->blockSignals(true);
    if (auto box = to_int(found.record->get("box"))) w.takeout_box->setValue(static_cast<int>(*box));
    w.takeout_position->setText(qstr(position_display_text(found.record->get("position"), layout_value, "")));
    w.takeout_box->blockSignals(box_blocked);
    w.takeout_position->blockSignals(pos_blocked);
  }
  set_record_id(w.takeout_record_id, found.record_id);
  // Emptied before the outcome is known, so a failed lookup leaves no position behind. A found
  // record adds at most one entry: the shown text, with the position number as its data.
  w.takeout_positions->clear();
  if (!found.record) {
    // An untouched form stays quiet. The flag is needed because an id beyond the spin box's range
    // is shown as 0 and would otherwise look like no input. The warning appears only while the
    // takeout form is the current one; in another mode the empty text hides the label.
    if (!found.any_input && !takeout_unknown_id)
      w.takeout_status->setVisible(false);
    else
      set_context_status(w.takeout_status, mode == QLatin1String("takeout") ? ui_t("operations.recordNotFound") : QString());
    fill_context(takeout_ctx, nullptr);
    return;
  }
  w.takeout_status->setVisible(false);
  fill_context(takeout_ctx, found.record);
  if (auto position = to_int(found.record->get("position")))
    w.takeout_positions->addItem(qstr(pos_to_display(*position, layout_value)), QVariant::fromValue<qint64>(*position));
}

void OperationsPanel::Impl::move_lookup() {
  q.set_plan_feedback(QString());
  const std::int64_t box = w.move_box->value();
  const std::optional<std::int64_t> position = parse_shown_position(w.move_position->text(), layout_value);
  // Only the source slot finds the record here; the id box is a result, not an input, unlike in
  // `takeout_lookup`.
  const Value* record = box > 0 && position ? record_at_slot(records, slot_index, box, *position) : nullptr;
  if (record) {
    set_record_id(w.move_record_id, to_int(record->get("id")).value_or(0));
    if (auto record_box = to_int(record->get("box"))) {
      const bool blocked = w.move_to_box->blockSignals(true);
      // The target box starts out as the source box. A number outside the range is skipped, since
      // `setValue` would cut it to the nearest limit and preselect a different box.
      if (*record_box >= w.move_to_box->minimum() && *record_box <= w.move_to_box->maximum())
        w.move_to_box->setValue(static_cast<int>(*record_box));
      w.move_to_box->blockSignals(blocked);
    }
    w.move_status->setVisible(false);
    fill_context(move_ctx, record);
    return;
  }
  // A complete slot without a record clears the id, so the one found before does not stand for an
  // empty slot. An incomplete slot leaves the id alone.
  if (box > 0 && position) set_record_id(w.move_record_id, 0);
  // Quiet only when there is neither a position nor an id. If record 12 was found and the position
  // is then cleared, the id is still 12 and the warning shows.
  if (!position && w.move_record_id->value() == 0)
    w.move_status->setVisible(false);
  else
    set_context_status(w.move_status, mode == QLatin1String("move") ? ui_t("operations.recordNotFound") : QString());
  fill_context(move_ctx, nullptr);
}

// --- The inline edit -------------------------------------------------------------------

void OperationsPanel::Impl::on_context_lock(ContextBlock& block, ContextField* field) {
  if (!field->editing()) {
    field->set_editing(true);
    return;
  }
  // A second click on the lock cancels the edit: the lookup of the same form refills the rows from
  // the records held in memory, which the typing never touched.
  field->set_editing(false);
  if (&block == &takeout_ctx)
    takeout_lookup();
  else
    move_lookup();
}

void OperationsPanel::confirm_context_edit(std::string_view form, std::string_view key) {
  // Any form name other than "move" means the takeout form, here and in the accessors at the end.
  ContextBlock& block = form == "move" ? d_->move_ctx : d_->takeout_ctx;
  if (ContextField* field = block.field(key)) d_->on_context_confirm(block, field);
}

void OperationsPanel::Impl::on_context_confirm(ContextBlock& block, ContextField* field) {
  if (!q.allow_write("inline_edit")) return;
  const std::string key = field->key();
  const std::string typed = stdstr(field->text().trimmed());
  // Blank input becomes null, which clears the field; anything else is sent as text, whatever the
  // field's type.
  Value after = typed.empty() ? Value() : Value(typed);
  // Input that matches an option is replaced by the option as defined. Input that matches none is
  // passed on as typed and left to the edit call to judge.
  if (!typed.empty() && !field->choices().empty())
    if (auto option = match_choice_option(typed, field->choices())) after = Value(*option);

  QSpinBox* id_spin = &block == &takeout_ctx ? w.takeout_record_id : w.move_record_id;
  const std::int64_t record_id = id_spin->value();
  auto found = records.find(record_id);
  // 0 stands for no record. The iterator is kept, as the saved value is written back through it.
  if (record_id <= 0 || found == records.end()) {
    emit q.status_message(ui_t("operations.recordNotFound"), 3000, QStringLiteral("error"));
    return;
  }
  const Value before = key == "stored_at" ? get_stored_at(found->second) : found->second.get(key);
  const std::string before_text = before.is_null() ? std::string() : scalar_text(before);
  const std::string after_text = after.is_null() ? std::string() : scalar_text(after);
  // Compared as text, so null and an empty string count as equal: confirming a blank row of an
  // unset field writes nothing.
  if (before_text == after_text) {
    emit q.status_message(ui_t("operations.editNoChange"), 2000, QStringLiteral("info"));
    field->set_editing(false);
    return;
  }
  const std::filesystem::path p = current_path();
  if (p.empty()) return;
  Value response;
  try {
    response = bridge.call("edit_entry", p, Value(),
                           vmap({{"record_id", record_id},
                                 {"fields", vmap({{key, after}})},
                                 {"execution_mode", "execute"}}));
  } catch (const std::exception& e) {
    // An exception is turned into the same shape as a refused edit, so both end in the one failure
    // notice below.
    response = vmap({{"ok", false}, {"error_code", "internal_error"}, {"message", std::string(e.what())}});
  }
  const QString label = field->label();
  if (truthy(response.get("ok"))) {
    field->set_editing(false);
    // The form shows the new value until the next load brings the file's.
    Value& record = found->second;
    record.set(key, after);
    // Both keys get the new date, so `get_stored_at` cannot come back with the old one under the
    // other key.
    if (key == "stored_at") record.set("frozen_at", after);
    field->set_text(qstr(context_value_text(after)));
    PanelNotice notice;
    notice.code = "record.edit.saved";
    notice.text = ui_t("operations.editFieldSaved",
                       vmap({{"field", stdstr(label)}, {"before", before_text}, {"after", after_text}}));
    notice.level = "success";
    notice.timeout_ms = 4000;
    notice.data = vmap({{"record_id", record_id}, {"field", key}, {"before", before}, {"after", after}});
    publish(notice);
    emit q.operation_completed(true);
    return;
  }
  // The row is left in editing with the typed text, so the user can correct it and confirm again.
  // The record in memory is unchanged, and `operation_completed` is not emitted.
  PanelNotice notice;
  notice.code = "record.edit.failed";
  notice.text = ui_t("operations.editFieldFailed", vmap({{"error", localize_error_payload(response)}}));
  notice.level = "error";
  notice.timeout_ms = 5000;
  notice.data = vmap({{"record_id", record_id},
                      {"field", key},
                      {"error_code", response.get("error_code")},
                      {"message", response.get("message")}});
  publish(notice);
}

// --- The takeout prefill ---------------------------------------------------------------

void OperationsPanel::set_prefill(const Value& prefill) {
  if (!prefill.is_map()) return;
  // Stored before any input changes, because the lookups set off below read it to tell whether
  // only an id was given.
  d_->takeout_prefill_source = prefill;
  const bool has_id = prefill.contains("record_id") && !prefill.get("record_id").is_null();
  d_->takeout_unknown_id = false;
  if (has_id) {
    const std::int64_t id = to_int(prefill.get("record_id")).value_or(0);
    d_->set_record_id(d_->w.takeout_record_id, id);
    // `set_record_id` shows 0 for an id outside the range. With a largest id of 500, a prefill of
    // 700 leaves 0 in the box, and the mismatch marks the id as unknown.
    d_->takeout_unknown_id = id > 0 && d_->w.takeout_record_id->value() != id;
  }
  if (has_id && (!prefill.contains("box") || prefill.get("box").is_null())) {
    // Only an id: the slot of an earlier prefill must not answer for it.
    const bool blocked = d_->w.takeout_position->blockSignals(true);
    d_->w.takeout_position->clear();
    d_->w.takeout_position->blockSignals(blocked);
  }
  // Each change below looks the record up again; the last one is what counts.
  if (auto box = to_int(prefill.get("box"))) d_->w.takeout_box->setValue(static_cast<int>(*box));
  if (prefill.contains("position") && !prefill.get("position").is_null())
    d_->w.takeout_position->setText(qstr(position_display_text(prefill.get("position"), d_->layout_value, "")));
  // The mode first, so a record that is not found says so in the takeout form.
  d_->mode = QStringLiteral("takeout");
  // Called outright, since Qt sends no change signal when a prefill repeats the values already
  // shown, and the id was set with signals blocked.
  d_->takeout_lookup();
  set_mode(QStringLiteral("takeout"));
}

ContextField* OperationsPanel::context_field(std::string_view form, std::string_view key) const {
  return (form == "move" ? d_->move_ctx : d_->takeout_ctx).field(key);
}

QLabel* OperationsPanel::context_history(std::string_view form) const {
  return (form == "move" ? d_->move_ctx : d_->takeout_ctx).history;
}

QWidget* OperationsPanel::context_row_label(std::string_view form, std::string_view key) const {
  const ContextBlock& block = form == "move" ? d_->move_ctx : d_->takeout_ctx;
  // The map is keyed by `std::string` with the default comparison, which cannot search by a string
  // view, hence the copy.
  auto at = block.row_labels.find(std::string(key));
  return at == block.row_labels.end() ? nullptr : at->second;
}

}  // namespace tundrel
