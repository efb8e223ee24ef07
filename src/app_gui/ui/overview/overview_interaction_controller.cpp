// What the user does in the grid: clicks, arrow keys, hover, menus, box tags
// and drops. Nothing here writes records: takeouts and moves go out as plan
// items for the operations panel, which stages them through the plan gate.
#include "app_gui/ui/overview/overview_panel_detail.h"

#include <QAction>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>

#include <algorithm>
#include <memory>

#include "app_gui/application/gui_write_guard.h"
#include "app_gui/error_localizer.h"
#include "app_gui/system_notice.h"
#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/overview/overview_panel.h"
#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/plan/plan_items.h"
#include "lib/platform/local_time.h"

namespace tundrel {

using overview::CellKey;
using overview::KeySet;

namespace {

const Value* record_at(const overview::OverviewData& d, const CellKey& key) {
  return d.record_at(key);
}

// Gives an empty string for an empty key as well as for a null value, so callers need one test for
// "nothing to show".
std::string value_text(const Value& record, std::string_view key) {
  if (key.empty()) return {};
  const Value& v = record.get(key);
  if (v.is_null()) return {};
  return trimmed_str(v);
}

// The record's storage date, canonical name first.
std::string stored_date(const Value& record) {
  // A stored_at that is present but blank does not end the search; frozen_at is then tried.
  for (const char* key : {"stored_at", "frozen_at"}) {
    const Value& v = record.get(key);
    if (!v.is_null() && !scalar_text(v).empty()) return scalar_text(v);
  }
  return {};
}

}  // namespace

// --- Selection and prefill -------------------------------------------------------------

void OverviewInteractionController::select_cell(const CellKey& key) {
  // Makes the cell active, shows its details, then focuses it and scrolls to it. It leaves the set
  // of selected empty slots to the caller, which adjusts it beforehand.
  OverviewPanel& p = p_;
  p.repaint_keys(p.selection_.set_active(key));
  // Forced, because the mouse is often already over this cell and an unforced hover on the same
  // key returns early.
  cell_hovered(key, true);
  // Asking the panel for the button also builds the card's cells if they do not exist yet.
  if (CellButton* c = p.cell(key)) {
    c->setFocus(Qt::OtherFocusReason);
    // Half a cell of margin is kept around the target, but at least 8 pixels: a 40 pixel wide cell
    // gets 20, a 12 pixel one gets 8.
    p.scroll_->ensureWidgetVisible(c, std::max(8, c->width() / 2), std::max(8, c->height() / 2));
  }
}

// The caller must have checked that data is loaded, since data_ is read here without a test. An
// empty slot emits nothing.
void OverviewInteractionController::emit_takeout_prefill(const CellKey& key) {
  OverviewPanel& p = p_;
  const Value* record = record_at(p.data_->view, key);
  if (!record) return;
  const Value& id = record->get("id");
  emit p.request_prefill_background(vmap({{"box", key.box}, {"position", key.position}, {"record_id", id}}));
  p.status(ui_t("overview.prefillTakeoutAuto", vmap({{"id", id}})), 2000);
}

// Offers the selected empty slots for adding a record. The fallback slot is used only when the
// selection yields none, and if that is not empty either, nothing is emitted.
void OverviewInteractionController::emit_add_prefill(std::optional<CellKey> fallback, bool background) {
  OverviewPanel& p = p_;
  std::vector<CellKey> keys;
  // Each selected key is checked again against the loaded data, so a slot that has been filled is
  // left out.
  for (const CellKey& k : p.selection_.empty_keys())
    if (p.slot_is_empty(k)) keys.push_back(k);
  if (keys.empty() && fallback && p.slot_is_empty(*fallback)) keys.push_back(*fallback);
  if (keys.empty()) return;
  const std::int64_t box = keys.front().box;
  std::vector<std::int64_t> positions;
  // One request covers one box, that of the first key. With keys in boxes 2, 2 and 5, the slot in
  // box 5 is dropped.
  for (const CellKey& k : keys)
    if (k.box == box) positions.push_back(k.position);
  std::sort(positions.begin(), positions.end());
  // After sorting, the front is the lowest position. Slots 7, 3 and 5 give position 3 and the list
  // 3, 5, 7; a single slot gives no "positions" entry at all.
  Value payload = vmap({{"box", box}, {"position", positions.front()}});
  std::string position_text = std::to_string(positions.front());
  if (positions.size() > 1) {
    Value list = Value::make_list();
    std::vector<std::string> shown;
    for (std::int64_t pos : positions) {
      list.push_back(pos);
      shown.push_back(pos_to_display(pos, p.data_->view.layout));
    }
    payload.set("positions", std::move(list));
    position_text = join_texts(shown, ",");
  }
  const Value args = vmap({{"box", box}, {"position", position_text}});
  // The payload is the same either way; the flag only chooses which signal and which status
  // message go out.
  if (background) {
    emit p.request_add_prefill_background(payload);
    p.status(ui_t("overview.prefillAddAuto", args), 2000);
  } else {
    emit p.request_add_prefill(payload);
    p.status(ui_t("overview.prefillAdd", args), 2000);
  }
}

// An occupied cell gives up the selection of empty slots and prefills a takeout, whatever
// modifiers are held. An empty one changes the selection according to the modifiers and prefills
// an add.
void OverviewInteractionController::cell_clicked(const CellKey& key, Qt::KeyboardModifiers modifiers) {
  OverviewPanel& p = p_;
  if (!p.data_ || !p.card_of(key.box)) return;
  if (record_at(p.data_->view, key)) {
    p.repaint_keys(p.selection_.clear_empty(true, false));
    select_cell(key);
    emit_takeout_prefill(key);
    return;
  }
  // A filtered-out slot must not enter the selection.
  if (!p.slot_is_visible(key)) return;
  KeySet changed = p.selection_.set_active(key);
  // Shift is tested first, so it wins when Ctrl is held as well. Each call returns the keys it
  // changed, and they are merged into one repaint.
  if (modifiers & Qt::ShiftModifier)
    changed.merge(p.selection_.shift_select(key));
  else if (modifiers & Qt::ControlModifier)
    changed.merge(p.selection_.ctrl_toggle(key));
  else
    changed.merge(p.selection_.select_alone(key));
  p.repaint_keys(changed);
  cell_hovered(key, true);
  if (CellButton* c = p.cell(key)) {
    c->setFocus(Qt::OtherFocusReason);
    p.scroll_->ensureWidgetVisible(c, std::max(8, c->width() / 2), std::max(8, c->height() / 2));
  }
  // The clicked slot is the fallback, so the prefill still has a target if the click left no empty
  // slot selected.
  emit_add_prefill(key, true);
}

// Returns false only when no data is loaded. Reaching an edge with nowhere to go still returns
// true, so the key counts as handled.
bool OverviewInteractionController::navigate(const QString& direction) {
  OverviewPanel& p = p_;
  if (!p.data_) return false;
  const std::optional<CellKey> previous = p.selection_.active();
  const std::optional<CellKey> target = p.selection_.navigation_target(stdstr(direction));
  if (!target || (previous && *target == *previous)) return true;
  KeySet changed = p.selection_.set_active(*target);
  const bool occupied = record_at(p.data_->view, *target) != nullptr;
  // The same rule as for a plain click: an occupied target clears the selected empty slots, an
  // empty target becomes the only one.
  if (occupied)
    changed.merge(p.selection_.clear_empty(true, false));
  else
    changed.merge(p.selection_.replace_empty({*target}, *target, *target));
  p.repaint_keys(changed);
  cell_hovered(*target, true);
  if (CellButton* c = p.cell(*target)) {
    c->setFocus(Qt::TabFocusReason);
    p.scroll_->ensureWidgetVisible(c, std::max(8, c->width() / 2), std::max(8, c->height() / 2));
  }
  if (occupied)
    emit_takeout_prefill(*target);
  else
    emit_add_prefill(*target, true);
  return true;
}

// --- Hover ---------------------------------------------------------------------------------

void OverviewInteractionController::cell_hovered(const CellKey& key, bool force) {
  // Writes the short preview to the hint label and sends the fuller text out through
  // hover_stats_changed. Repeated hovers on one cell are dropped unless forced, which a selection
  // needs when the cell is already hovered.
  OverviewPanel& p = p_;
  if (!p.data_) return;
  if (!force && p.hover_key_ && *p.hover_key_ == key) return;
  if (!p.slot_is_visible(key)) return;
  // Stored only after the visibility test, so a hidden slot never replaces the last hovered key.
  p.hover_key_ = key;
  const overview::OverviewData& d = p.data_->view;
  const std::string box = box_to_display(key.box, d.layout);
  std::string pos = pos_to_display(key.position, d.layout);
  if (pos.empty()) pos = "?";
  const Value* record = record_at(d, key);
  if (!record) {
    const QString text = ui_t("overview.previewEmpty", vmap({{"box", box}, {"pos", pos}}));
    p.hint_label_->setText(text);
    emit p.hover_stats_changed(text);
    return;
  }
  const Value& id = record->get("id");
  const std::string display = value_text(*record, d.display_key);
  const std::string color = value_text(*record, d.color_key);
  // Collects the display and colour values without blanks or repeats. "A" and "B" give two entries
  // and the two-value text; "A" and "A", or "A" and a blank, give one; two blanks give none and
  // show "-".
  std::vector<std::string> distinct;
  for (const std::string& v : {display, color})
    if (!v.empty() && std::find(distinct.begin(), distinct.end(), v) == distinct.end()) distinct.push_back(v);
  if (distinct.size() == 2) {
    p.hint_label_->setText(ui_t("overview.previewRecord", vmap({{"box", box},
                                                                 {"pos", pos},
                                                                 {"id", id},
                                                                 {"cell", distinct[0]},
                                                                 {"short", distinct[1]}})));
  } else {
    p.hint_label_->setText(ui_t(
        "overview.previewRecordSingle",
        vmap({{"box", box}, {"pos", pos}, {"id", id}, {"value", distinct.empty() ? std::string("-") : distinct[0]}})));
  }
  const std::string date = stored_date(*record);
  const std::string location =
      format_box_position_display(key.box, key.position, d.layout, tr("operations.box", "Box"),
                                  tr("operations.position", "Position"));
  // Unlike the hint, this line shows the display value alone and does not fall back to the colour
  // value.
  emit p.hover_stats_changed(ui_t("overview.hoverStatsRecord",
                                  vmap({{"id", id},
                                        {"location", location},
                                        {"value", display.empty() ? std::string("-") : display},
                                        {"date_label", t("operations.frozenDate")},
                                        {"date", date.empty() ? std::string("-") : date}})));
}

void OverviewInteractionController::reset_detail() {
  OverviewPanel& p = p_;
  // Without this reset, hovering the same cell again would count as a repeat and leave the general
  // hint standing.
  p.hover_key_.reset();
  // A warning in the hint (no records, no file) stays until the next load says otherwise.
  if (p.hint_label_->property("state").toString() != QLatin1String("warning"))
    p.hint_label_->setText(ui_t("overview.hoverHint"));
  emit p.hover_stats_changed(QString());
}

// --- Menus -----------------------------------------------------------------------------------

void OverviewInteractionController::cell_context_menu(const CellKey& key, const QPoint& global_pos) {
  // The selection is settled before the menu opens, so the highlighted cell is the one the menu
  // acts on. An empty slot under the cursor replaces the earlier selection, so the add request
  // covers that slot alone.
  OverviewPanel& p = p_;
  if (!p.data_ || !p.card_of(key.box)) return;
  const Value* record = record_at(p.data_->view, key);
  if (record)
    p.repaint_keys(p.selection_.clear_empty(true, false));
  else
    p.repaint_keys(p.selection_.replace_empty({key}, key, key));
  select_cell(key);

  QMenu menu(&p);
  menu.setObjectName("overviewCellMenu");
  QAction* action = menu.addAction(ui_t(record ? "overview.takeout" : "operations.add"));
  // A dismissed menu returns null, which differs from the action and ends here.
  if (p.run_menu(menu, global_pos) != action) return;
  if (!record) {
    emit_add_prefill(key, false);
    return;
  }
  // Without a guard everything is allowed. The guard is asked only after the user has chosen, so
  // opening the menu alone does not consult it.
  if (p.guard_ && !p.guard_->allow("stage_takeout")) return;
  const Value& id = record->get("id");
  // The box is resolved from the record, with the clicked box passed along. The two empty values
  // stand where a move puts its target position and target box.
  Value item = build_record_plan_item(Value("Takeout"), id, Value(key.position),
                                      Value(resolve_record_box(*record, Value(key.box))),
                                      Value(platform::local_today_text()), Value(), Value(), "context_menu",
                                      Value("Takeout"));
  emit p.plan_items_requested(vlist({item}));
  p.status(ui_t("overview.takeoutAdded", vmap({{"id", id}})), 2000);
}

void OverviewInteractionController::box_context_menu(std::int64_t box, const QPoint& global_pos) {
  OverviewPanel& p = p_;
  QMenu menu(&p);
  menu.setObjectName("overviewBoxMenu");
  QAction* set = menu.addAction(ui_t("overview.setBoxTag"));
  QAction* clear = menu.addAction(ui_t("overview.clearBoxTag"));
  // Without loaded data there is no layout to read a tag from, so clearing is disabled.
  const bool has_tag = p.data_ && !box_tag_text(box, p.data_->view.layout).empty();
  clear->setEnabled(has_tag);
  QAction* chosen = p.run_menu(menu, global_pos);
  // A dismissed menu returns null and matches neither action. has_tag is tested again because
  // menu_runner_ can return an action that the user could not have clicked.
  if (chosen == set)
    change_box_tag(box, false);
  else if (chosen == clear && has_tag)
    change_box_tag(box, true);
}

// Sets or clears a box's tag in the dataset file. It checks path and guard, asks for the text when
// setting, calls the bridge directly or on a worker depending on file size, and reports the result
// the same way on both routes.
void OverviewInteractionController::change_box_tag(std::int64_t box, bool clear) {
  OverviewPanel& p = p_;
  const fs::path path = p.yaml_path_getter_ ? p.yaml_path_getter_() : fs::path();
  // Every outcome reported here goes out twice: as a brief status message and as a structured
  // operation event.
  auto report = [&p, box](const std::string& operation, const std::string& tag, bool ok, const Value& error_code,
                          const QString& text, const char* level, int timeout) {
    p.status(text, timeout);
    emit p.operation_event(build_system_notice(
        "box.tag." + operation, stdstr(text), level, "overview_panel", timeout, Value(),
        vmap({{"operation", operation}, {"box", box}, {"tag", tag}, {"ok", ok}, {"error_code", error_code}})));
  };
  if (path.empty()) {
    report("set", "", false, Value("yaml_path_missing"), ui_t("overview.boxTagUpdateFailed"), "error", 2500);
    return;
  }
  // A refusal ends the operation without a report from this method.
  if (p.guard_ && !p.guard_->allow("box_tag")) return;
  const Value layout = p.data_ ? p.data_->view.layout : Value();
  // The tag stays empty when clearing. Both operations go through the same "set_box_tag" call, and
  // an empty tag is what clears.
  std::string tag;
  std::string operation = "cleared";
  const char* success_key = "overview.boxTagCleared";
  if (!clear) {
    const QString title = ui_t("overview.boxTagDialogTitle");
    const QString label = ui_t("overview.boxTagDialogPrompt", vmap({{"box", box_to_display(box, layout)}}));
    const QString current = qstr(box_tag_text(box, layout));
    // The optional keeps a cancelled dialog apart from accepted but empty text. Only the first
    // stops the operation.
    std::optional<QString> answer;
    if (p.text_prompt_) {
      answer = p.text_prompt_(title, label, current);
    } else {
      QInputDialog dialog(&p);
      dialog.setObjectName("overviewBoxTagDialog");
      dialog.setWindowTitle(title);
      dialog.setLabelText(label);
      dialog.setTextValue(current);
      // The prompt names the box by its label, which comes from the data.
      for (QLabel* l : dialog.findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
      if (dialog.exec() == QDialog::Accepted) answer = dialog.textValue();
    }
    if (!answer) return;
    tag = stdstr(*answer);
    operation = "updated";
    success_key = "overview.boxTagUpdated";
  }
  const QString success = ui_t(success_key, vmap({{"box", box_to_display(box, layout)}}));
  // Shared by the direct and the background route. The texts are captured by value because on the
  // background route it runs after this method has returned.
  auto finish = [&p, report, operation, tag, success](const Value& response) {
    if (truthy(response.get("ok"))) {
      report(operation, tag, true, Value(), success, "success", 2500);
      // The panel's data still holds the old tag, so a successful write needs a reload to show the
      // new one.
      p.refresh();
      return;
    }
    const std::string error = localize_error_payload(response, t("overview.boxTagUpdateFailed"));
    report(operation, tag, false, response.get("error_code"), qstr(error), "error", 3500);
  };
  const Value request = vmap({{"box", box}, {"tag", tag}, {"execution_mode", "execute"}});
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // If the size cannot be read, the call is made directly, and whatever the bridge answers about
  // the file is then reported by finish.
  if (ec || static_cast<std::int64_t>(size) < p.background_threshold_) {
    finish(p.bridge_.call("set_box_tag", path, Value(), request));
    return;
  }
  // A big dataset is validated and written off the GUI thread; the answer comes back here.
  auto response = std::make_shared<Value>();
  // The worker gets the bridge, the path, the request and a shared response, but not the panel,
  // whose widgets belong to the GUI thread. The shared pointer keeps the response alive until
  // finish has read it.
  const GuiToolBridge* bridge = &p.bridge_;
  p.run_off_gui_thread(
      "overviewBoxTagWriter",
      [bridge, path, request, response] {
        // An exception becomes an ordinary failed response, so finish reports it like any other
        // error.
        try {
          *response = bridge->call("set_box_tag", path, Value(), request);
        } catch (const std::exception& e) {
          *response = vmap({{"ok", false}, {"error_code", "internal_error"}, {"message", e.what()}});
        }
      },
      [response, finish] { finish(*response); });
}

// --- Drops -------------------------------------------------------------------------------------

void OverviewInteractionController::drop(const CellKey& source, const CellKey& target, std::int64_t record_id) {
  // Turns a drag into a move item for the plan and changes no record itself. Dropping a cell on
  // itself does nothing.
  OverviewPanel& p = p_;
  if (source == target || !p.data_) return;
  if (p.guard_ && !p.guard_->allow("stage_move")) return;
  const Value* record = record_at(p.data_->view, source);
  // The record's own box is preferred, resolved with the dragged cell's box passed along. If no
  // record is found at the source, the cell's box is used as it is.
  const std::int64_t from_box = record ? resolve_record_box(*record, Value(source.box)) : source.box;
  // The target box is set only for a move between boxes. From box 2 position 5 to box 2 position 9
  // it stays null; to box 3 it is 3.
  const Value to_box = target.box != from_box ? Value(target.box) : Value();
  Value item = build_record_plan_item(Value("move"), Value(record_id), Value(source.position), Value(from_box),
                                      Value(platform::local_today_text()), Value(target.position), to_box,
                                      "overview_drag", Value("Move"));
  emit p.plan_items_requested(vlist({item}));
  const Value& layout = p.data_->view.layout;
  p.status(ui_t("overview.moveAdded", vmap({{"id", record_id},
                                            {"from_box", box_to_display(from_box, layout)},
                                            {"from_pos", pos_to_display(source.position, layout)},
                                            {"to_box", box_to_display(target.box, layout)},
                                            {"to_pos", pos_to_display(target.position, layout)}})),
           2000);
}

}  // namespace tundrel
