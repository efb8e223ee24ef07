/*
 * Turns plan items and run results into the texts, states, colours and sizes shown for a plan: its
 * rows, toolbar, confirmation and result card. A row's status comes from the item's own validation
 * state first and from the preflight index second, while records and field definitions are used
 * when the context has them. plan_item_key_text gives items their identity, both in that index and
 * when the plan is merged after a run. For a failed run, plan_rollback_outcome brings the
 * restore's answer into one shape, and plan_rollback_state reduces it to the state that summary
 * and card read.
 */
#include "app_gui/operations/plan_row_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <system_error>

#include "app_gui/error_localizer.h"
#include "app_gui/i18n.h"
#include "app_gui/operation_sheet.h"
#include "app_gui/plan_item_desc.h"
#include "app_gui/theme_colors.h"
#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/io/json_io.h"
#include "lib/plan/plan_items.h"

namespace tundrel {

namespace {

// Lets optional context values be read without a check at each use: a missing pointer reads as the
// null value. The result is a reference, so the pointed value must outlive its use.
const Value& or_null(const Value* v) { return v ? *v : Value::null_value(); }

std::string action_of(const Value& item) { return normalize_plan_action(item.get("action")); }

// Shows the last part of a path, so "/backups/a.yaml" gives "a.yaml". A path that ends in a slash
// has no file name and is shown whole.
std::string file_name_text(std::string_view path) {
  if (path.empty()) return {};
  std::string name = fs::path(std::string(path)).filename().string();
  return name.empty() ? std::string(path) : name;
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

const Value* record_of(const Value& item, const PlanRowContext& context) {
  if (!context.records) return nullptr;
  std::optional<std::int64_t> id = whole_number(item.get("record_id"));
  if (!id) id = whole_number(item.get("payload").get("record_id"));
  if (!id) return nullptr;
  auto it = context.records->find(*id);
  return it == context.records->end() ? nullptr : &it->second;
}

// The payload's list goes first, and entries that are not whole numbers are skipped. The item's
// own position is used only when the list gives nothing, so the result is empty only when neither
// place holds a whole number.
std::vector<std::int64_t> add_positions(const Value& item) {
  std::vector<std::int64_t> out;
  const Value& positions = item.get("payload").get("positions");
  if (positions.is_list()) {
    for (const Value& p : positions.as_list())
      if (std::optional<std::int64_t> n = whole_number(p)) out.push_back(*n);
  }
  if (out.empty())
    if (std::optional<std::int64_t> n = whole_number(item.get("position"))) out.push_back(*n);
  return out;
}

std::string box_word() { return tr("operations.box", "Box"); }

// "Box 1·A5"; a move adds " → Box 2·A7".
std::string location_text(const Value& item, const Value& layout) {
  std::string text = box_word() + " " + format_box_position_compact(item.get("box"), item.get("position"), layout, "·");
  if (action_of(item) != "move") return text;
  const Value& payload = item.get("payload");
  // Held as copies, not references, because the payload's value may take their place. A target on
  // the item itself goes before the one in the payload.
  Value to_position = item.get("to_position");
  if (to_position.is_null()) to_position = payload.get("to_position");
  Value to_box = item.get("to_box");
  if (to_box.is_null()) to_box = payload.get("to_box");
  // A move without a target box stays in its own box, and the text then names that box a second
  // time.
  const Value& target_box = (!to_box.is_null() && !(to_box == item.get("box"))) ? to_box : item.get("box");
  return text + " → " + box_word() + " " + format_box_position_compact(target_box, to_position, layout, "·");
}

// Blank parts are dropped before the limit is applied, so they are not counted in the rest. The
// parts "a", " ", "b", "c" with a limit of 2 give "a; b; +1". Without a limit all parts that are
// left are joined.
std::string join_summary(const std::vector<std::string>& raw_parts, std::optional<std::size_t> limit) {
  std::vector<std::string> parts;
  for (const std::string& p : raw_parts) {
    std::string trimmed(trim_text(p));
    if (!trimmed.empty()) parts.push_back(std::move(trimmed));
  }
  if (parts.empty()) return "-";
  if (limit && parts.size() > *limit) {
    std::vector<std::string> first(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(*limit));
    return join_texts(first, "; ") + "; +" + std::to_string(parts.size() - *limit);
  }
  return join_texts(parts, "; ");
}

std::string local_time_text(const fs::file_time_type& when) {
  const auto sys = std::chrono::file_clock::to_sys(when);
  // File times run on a clock of their own, so they are converted to system time and brought to
  // its tick, which is what to_time_t takes.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  // Fills the local tm, where localtime would use a buffer shared by the whole process.
  localtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The backup's time and size, or that it cannot be read.
std::string backup_meta_line(const std::string& backup) {
  // The calls that take an error code do not throw. If either the size or the time cannot be read,
  // the function falls through to the "missing" text at its end.
  std::error_code ec;
  const fs::path path(backup);
  const auto size = fs::file_size(path, ec);
  if (!ec) {
    const auto mtime = fs::last_write_time(path, ec);
    if (!ec)
      return t("operations.planRollbackBackupMeta",
               vmap({{"mtime", local_time_text(mtime)}, {"size", format_plan_size(Value(static_cast<std::int64_t>(size)))}}));
  }
  return t("operations.planRollbackBackupMissing", vmap({{"path", fs::absolute(path, ec).string()}}));
}

std::string source_event_line(const Value& event) {
  // A blank or absent part shows as "-", so the line keeps its form when the event is incomplete.
  auto part = [&event](const char* key) { return or_dash(trimmed_str(event.get(key))); };
  return t("operations.planRollbackSourceEvent",
           vmap({{"timestamp", part("timestamp")}, {"action", part("action")}, {"trace_id", part("trace_id")}}));
}

bool has_source_event(const Value& event) { return event.is_map() && event.size() > 0; }

std::string localized_failure(const Value& info) {
  return localize_error(string_or_empty(info.get("error_code")), string_or_empty(info.get("message")),
                        info.get("details"));
}

}  // namespace

// --- Validation by key ------------------------------------------------------------

std::string plan_item_key_text(const Value& item) {
  const PlanItemKey key = item_key(item);
  // Only these four parts enter the text, so items equal in them count as one item, both in the
  // validation index and in plan_items_after_run.
  Value list = vlist({key.action, key.record_id, key.box, key.position});
  try {
    return dump_json(list);
  } catch (const std::exception&) {
    // An item needs a key even when its parts cannot be written as JSON, so the debug text is used
    // then.
    return list.debug_string();
  }
}

// A report without an items list leaves the index empty, and find then gives a null pointer for
// each item. Entries whose item is not a map are skipped. When two entries have the same key, the
// later one replaces the earlier.
PlanValidationIndex::PlanValidationIndex(const Value& report) {
  const Value& items = report.get("items");
  if (!items.is_list()) return;
  for (const Value& entry : items.as_list()) {
    if (!entry.get("item").is_map()) continue;
    by_key_[plan_item_key_text(entry.get("item"))] = vmap({{"ok", is_true(entry.get("ok"))},
                                                            {"blocked", is_true(entry.get("blocked"))},
                                                            {"error_code", entry.get("error_code")},
                                                            {"message", entry.get("message")}});
  }
}

const Value* PlanValidationIndex::find(const Value& item) const {
  // Saves building the JSON key for each row when there is no report.
  if (by_key_.empty()) return nullptr;
  auto it = by_key_.find(plan_item_key_text(item));
  return it == by_key_.end() ? nullptr : &it->second;
}

// --- Texts of values ------------------------------------------------------------------

std::string plan_value_text(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_map() || value.is_list()) {
    JsonWriteOptions options;
    // Sorted keys give maps with the same content the same text, whatever their key order. The
    // before and after comparison of an edit in plan_changes depends on this.
    options.sort_keys = true;
    options.item_separator = ", ";
    options.key_separator = ": ";
    try {
      return dump_json(value, options);
    } catch (const std::exception&) {
      return value.text();
    }
  }
  return value.text();
}

std::string format_plan_size(const Value& bytes) {
  // Booleans are tested separately so that true does not show up as a size of one byte.
  if (!bytes.is_number() || bytes.is_bool()) return "-";
  double size = bytes.as_float();
  if (!std::isfinite(size)) return "-";
  // Sizes under 1024 are shown in whole bytes. A float is cut toward zero, so 512.9 gives "512 B".
  if (std::fabs(size) < 1024) {
    if (bytes.is_int()) return std::to_string(bytes.as_int()) + " B";
    return std::to_string(static_cast<std::int64_t>(size)) + " B";
  }
  static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
  std::size_t unit = 0;
  // This first division brings the size to KB, the unit at index 0, so 1536 gives "1.5 KB". For
  // 1048576 it leaves 1024, the loop divides once more and the text is "1.0 MB".
  size /= 1024;
  // The second condition keeps unit inside the array, so sizes of 1024 TB and more stay in TB with
  // a growing number.
  while (std::fabs(size) >= 1024 && unit + 1 < std::size(UNITS)) {
    size /= 1024;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", size, UNITS[unit]);
  return buf;
}

std::vector<std::string> plan_sample_tokens(const Value& values, const Value& fields) {
  std::vector<std::string> keys;
  if (fields.is_list())
    for (const Value& f : fields.as_list()) {
      std::string key = string_or_empty(f.get("key"));
      // The note is not used as a sample text. A definition list that holds nothing but the note
      // therefore counts as undeclared, and the fallback keys below are used.
      if (!key.empty() && key != "note") keys.push_back(std::move(key));
    }
  const bool declared = !keys.empty();
  if (!declared) keys = {"cell_line", "plasmid_name", "short_name", "plasmid_id"};
  std::vector<std::string> out;
  if (!values.is_map()) return out;
  for (const std::string& key : keys) {
    std::string text(trim_text(plan_value_text(values.get(key))));
    if (text.empty()) continue;
    if (!contains_text(out, text)) out.push_back(std::move(text));
    // Fallback keys stand in for each other, so the first one with a text ends the search.
    // Declared fields go on until three different texts are found.
    if (!declared || out.size() >= 3) break;
  }
  return out;
}

std::map<std::string, std::string> plan_field_labels(const Value& fields) {
  std::map<std::string, std::string> labels;
  if (fields.is_list())
    for (const Value& f : fields.as_list()) {
      std::string key = string_or_empty(f.get("key"));
      if (key.empty()) continue;
      std::string label = trimmed_str(f.get("label"));
      // A field without a label is shown under its key.
      labels[key] = label.empty() ? key : label;
    }
  const std::pair<const char*, std::string> defaults[] = {
      {"short_name", tr("operations.shortName", "Short name")},
      {"cell_line", tr("operations.cellLine", "Cell line")},
      {"stored_at", tr("operations.frozenDate", "Stored")},
      {"frozen_at", tr("operations.frozenDate", "Stored")},
      {"box", tr("operations.box", "Box")},
      {"position", tr("operations.position", "Position")},
      {"note", tr("operations.note", "Note")},
  };
  // try_emplace leaves existing entries alone, so the dataset's own labels win and the defaults
  // only fill the gaps.
  for (const auto& [key, label] : defaults) labels.try_emplace(key, label);
  return labels;
}

std::string plan_add_target_text(const Value& box, const std::vector<std::int64_t>& positions, const Value& layout) {
  constexpr std::size_t shown = 6;
  // std::min keeps the end iterator valid when there are fewer than six positions.
  std::vector<std::int64_t> first(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(
                                                                              std::min(shown, positions.size())));
  std::string text = format_box_positions_display(box, first, layout, tr("operations.box", "Box"),
                                                  tr("operations.positions", "Positions"));
  if (positions.size() > shown) {
    // The rest count goes inside the closing bracket when the display text has one, else at the
    // end. Eight positions show the first six, then ", ... +2".
    const std::string rest = ", ... +" + std::to_string(positions.size() - shown);
    const std::size_t close = text.rfind(']');
    if (close == std::string::npos)
      text += rest;
    else
      text.insert(close, rest);
  }
  return text;
}

// --- Changes ---------------------------------------------------------------------------

PlanChanges plan_changes(const Value& item, const PlanRowContext& context) {
  // Each branch fills parts, and some add detail_lines. The summary is made from parts alone, cut
  // to the limit, while the detail holds all the parts and then the detail lines, one per line.
  const std::string action = action_of(item);
  const Value& payload = item.get("payload");
  const Value& fields = or_null(context.fields);
  std::vector<std::string> parts;
  std::vector<std::string> detail_lines;
  // A row shows two parts and a count of the others: an edit of five fields gives two changes and
  // "+3". A rollback lifts the limit.
  std::optional<std::size_t> limit = 2;

  if (action == "rollback") {
    limit.reset();
    const std::string backup = trimmed_str(payload.get("backup_path"));
    parts.push_back(backup.empty() ? tr("operations.planRollbackLatest", "Latest backup")
                                   : t("operations.planChangeRollbackCore", vmap({{"target", file_name_text(backup)}})));
    if (has_source_event(payload.get("source_event"))) detail_lines.push_back(source_event_line(payload.get("source_event")));
    // Without a path the rollback goes by the latest backup, so there is no file here whose name,
    // time and size could be shown.
    if (!backup.empty()) {
      detail_lines.push_back(t("operations.planRollbackBackupPath", vmap({{"path", file_name_text(backup)}})));
      detail_lines.push_back(backup_meta_line(backup));
    }
  } else if (action == "add") {
    const Value& values = payload.get("fields");
    std::vector<std::string> tokens = plan_sample_tokens(values, fields);
    // plan_sample_tokens can give three texts for declared fields, but the row has room for two.
    // The detail lines below still list each field that has a value.
    if (tokens.size() > 2) tokens.resize(2);
    parts.push_back(tokens.empty() ? tr("operations.add", "Add") : join_texts(tokens, " / "));
    if (values.is_map()) {
      const auto labels = plan_field_labels(fields);
      for (const auto& entry : values.as_map()) {
        const std::string text = plan_value_text(entry.value);
        if (trim_text(text).empty()) continue;
        auto label = labels.find(std::string(entry.key()));
        detail_lines.push_back((label == labels.end() ? std::string(entry.key()) : label->second) + "=" + text);
      }
    }
  } else if (action == "edit") {
    const Value* record = record_of(item, context);
    const Value& values = payload.get("fields");
    const auto labels = plan_field_labels(fields);
    if (values.is_map())
      for (const auto& entry : values.as_map()) {
        const std::string key(entry.key());
        // Without a known record the old value is empty, so each new value with a text shows as a
        // change from nothing.
        const std::string before = record ? plan_value_text(record->get(key)) : std::string();
        const std::string after = plan_value_text(entry.value);
        // Values are compared as the texts the user would see, so a change that looks the same in
        // both is not listed.
        if (before == after) continue;
        auto label = labels.find(key);
        parts.push_back((label == labels.end() ? key : label->second) + ": " + before + " -> " + after);
      }
    if (parts.empty()) parts.push_back(tr("operations.planSummaryNoEffectiveEdit", "No effective field change"));
  } else {
    // Takes moves and the actions not handled above. Those others are labelled as a takeout when
    // no sample text is known.
    if (action == "move") {
      Value to_box = item.get("to_box");
      if (to_box.is_null()) to_box = payload.get("to_box");
      // This part and the sample below are the only two that can arise here, so the limit of 2
      // cuts nothing from a move.
      if (!to_box.is_null() && !(to_box == item.get("box")))
        parts.push_back(tr("operations.planSummaryCrossBox", "Cross-box"));
    }
    const Value* record = record_of(item, context);
    // These items carry no field values of their own, so the sample is read from the record and is
    // empty when the record is not known.
    std::vector<std::string> tokens = record ? plan_sample_tokens(*record, fields) : std::vector<std::string>{};
    if (tokens.size() > 2) tokens.resize(2);
    if (!tokens.empty())
      parts.push_back(join_texts(tokens, " / "));
    else
      parts.push_back(action == "move" ? tr("operations.move", "Move") : tr("overview.takeout", "Takeout"));
  }

  PlanChanges out;
  out.summary = join_summary(parts, limit);
  std::vector<std::string> lines;
  for (const std::string& p : parts) {
    std::string trimmed(trim_text(p));
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  for (std::string& l : detail_lines) lines.push_back(std::move(l));
  out.detail = join_texts(lines, "\n");
  return out;
}

// --- Row model -------------------------------------------------------------------------

Value build_plan_row_model(const Value& item, const PlanRowContext& context) {
  const std::string action = action_of(item);
  const Value& payload = item.get("payload");
  const Value& layout = or_null(context.layout);

  std::string action_text;
  if (action == "rollback")
    action_text = tr("operations.rollback", "Rollback");
  else if (action == "add")
    action_text = tr("operations.add", "Add");
  else {
    action_text = localized_plan_action_label(action);
    // Rollbacks and adds show no ID; for the other actions it tells rows with the same label
    // apart.
    if (!item.get("record_id").is_null()) action_text += " (ID " + item.get("record_id").text() + ")";
  }

  std::string target;
  std::string target_detail;
  if (action == "rollback") {
    target = target_detail = "-";
  } else if (action == "add") {
    // The payload's box goes before the item's, in the same way as add_positions prefers the
    // payload's positions.
    const Value& box = payload.get("box").is_null() ? item.get("box") : payload.get("box");
    const std::vector<std::int64_t> positions = add_positions(item);
    // The cell text stops at six positions, while target_detail lists them all.
    target = plan_add_target_text(box, positions, layout);
    target_detail = format_box_positions_display(box, positions, layout, tr("operations.box", "Box"),
                                                 tr("operations.positions", "Positions"));
  } else {
    target = target_detail = location_text(item, layout);
  }

  // A rollback is dated by the event it goes back to. An add uses stored_at and turns to frozen_at
  // when that is null or blank. The other actions read date_str.
  std::string date;
  if (action == "rollback")
    date = plan_value_text(payload.get("source_event").get("timestamp"));
  else if (action == "add")
    date = plan_value_text(payload.get("stored_at").is_null() || trimmed_str(payload.get("stored_at")).empty()
                               ? payload.get("frozen_at")
                               : payload.get("stored_at"));
  else
    date = plan_value_text(payload.get("date_str"));

  const PlanChanges changes = plan_changes(item, context);

  std::string status;
  std::string status_detail;
  bool blocked = false;
  // The item's own state decides first. The preflight index is asked only when that state is
  // neither pending, validating nor invalid, so an old preflight result cannot hide a validation
  // that is still running.
  const Value state = validation_state(item);
  const std::string state_status = string_or_empty(state.get("status"));
  if (state_status == PLAN_VALIDATION_STATUS_PENDING) {
    status = tr("operations.planStatusPending", "Pending");
    status_detail = tr("operations.planStatusPendingDetail", "Waiting for batch validation.");
  } else if (state_status == PLAN_VALIDATION_STATUS_VALIDATING) {
    status = tr("operations.planStatusValidating", "Validating");
    status_detail = tr("operations.planStatusValidatingDetail", "Batch validation is running.");
  } else if (state_status == PLAN_VALIDATION_STATUS_INVALID) {
    status = tr("operations.planStatusBlocked", "Blocked");
    status_detail = string_or_empty(state.get("message"));
    // The bare error code is shown only when the state has no message.
    if (status_detail.empty()) status_detail = string_or_empty(state.get("error_code"));
    blocked = true;
  } else {
    const Value* result = context.validation ? context.validation->find(item) : nullptr;
    if (result && is_true(result->get("blocked"))) {
      status = tr("operations.planStatusBlocked", "Blocked");
      status_detail = localized_failure(*result);
      blocked = true;
    } else {
      status = tr("operations.planStatusReady", "Ready");
      if (result) {
        // A result that does not block may still carry a message. The row stays ready, and the
        // message goes into the detail.
        const std::string message = string_or_empty(result->get("message"));
        if (!message.empty()) status_detail = localize_error(string_or_empty(result->get("error_code")), message);
      }
    }
  }

  return vmap({{"action_norm", action},
               {"action", action_text},
               {"target", target},
               {"target_detail", target_detail},
               {"date", date},
               {"changes", changes.summary},
               {"changes_detail", changes.detail},
               {"status", status},
               {"status_detail", status_detail},
               {"status_blocked", blocked}});
}

Value build_executed_row_models(const Value& items, const PlanRowContext& context) {
  Value rows = Value::make_list();
  if (!items.is_list()) return rows;
  // The copy lets the preflight index be dropped without changing the caller's context. The three
  // status keys are overwritten below because an item may still carry its validation state from
  // before the run.
  PlanRowContext plain = context;
  plain.validation = nullptr;
  for (const Value& item : items.as_list()) {
    Value row = build_plan_row_model(item, plain);
    row.set("status", tr("operations.planStatusExecuted", "Executed"));
    row.set("status_detail", "");
    row.set("status_blocked", false);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Tints a row by the value of the dataset's colour field. A known record gets a colour even when
// that value is blank. Without a record, as for an add, the value comes from the payload's fields.
// When that is blank too, the empty result means no tint.
std::string plan_row_tint(const Value& item, const PlanRowContext& context) {
  const std::string color_key = context.meta ? get_color_key(*context.meta) : std::string();
  const Value* record = record_of(item, context);
  std::string value;
  if (!color_key.empty()) {
    if (record) value = trimmed_str(record->get(color_key));
    if (value.empty() && !record) value = trimmed_str(item.get("payload").get("fields").get(color_key));
  }
  if (!record && value.empty()) return {};
  return cell_color(value);
}

// --- Columns -----------------------------------------------------------------------------

std::array<int, PLAN_COLUMN_COUNT> plan_column_widths(int viewport_width) {
  // Below a width of 560 the fixed columns shrink in proportion until each meets its minimum, and
  // changes takes what is left. At 800 they are 88, 108, 100 and 80, leaving 424. At 280 the
  // minimums 52, 64, 98 and 52 hold, and changes gets its own minimum of 48, so the sum of 314 is
  // wider than the viewport.
  const double width = std::max(0, viewport_width);
  const double scale = std::min(1.0, width / 560.0);
  // Halves to even, as the layout's rounding does.
  auto round_even = [](double v) { return static_cast<int>(std::nearbyint(v)); };
  const int action = round_even(std::max(52.0, 88.0 * scale));
  const int position = round_even(std::max(64.0, 108.0 * scale));
  const int date = round_even(std::max(98.0, 100.0 * scale));
  const int status = round_even(std::max(52.0, 80.0 * scale));
  const int changes = std::max(48, static_cast<int>(width) - action - position - date - status);
  // The array is in column order, with changes before status, which is not the order in which the
  // widths are worked out.
  return {action, position, date, changes, status};
}

// --- Toolbar --------------------------------------------------------------------------------

PlanToolbarState plan_toolbar_state(const PlanToolbarInput& input) {
  // The early returns set the priority of the button text: migration, running, empty plan,
  // validating, invalid items, preflight blocks. Execution is enabled only after all of these have
  // been passed, so a new condition belongs above that last step.
  PlanToolbarState s;
  const std::size_t count = input.items && input.items->is_list() ? input.items->as_list().size() : 0;
  s.print_enabled = count > 0;
  s.clear_enabled = count > 0 && !input.migration_mode;
  s.execute_text = tr("operations.executeAll", "Execute all");
  if (input.migration_mode) return s;
  if (input.execution_running) {
    s.execute_text = tr("operations.planExecuting", "Executing...");
    return s;
  }
  if (count == 0) return s;
  std::int64_t invalid = 0;
  std::int64_t preflight_blocked = 0;
  // A preflight still under way counts as validating, even when each item's own state is settled.
  bool validating = input.preflight_pending;
  for (const Value& item : input.items->as_list()) {
    const std::string status = validation_status(item);
    if (status == PLAN_VALIDATION_STATUS_PENDING || status == PLAN_VALIDATION_STATUS_VALIDATING) validating = true;
    if (status == PLAN_VALIDATION_STATUS_INVALID) ++invalid;
    if (input.validation)
      if (const Value* r = input.validation->find(item); r && is_true(r->get("blocked"))) ++preflight_blocked;
  }
  if (validating) {
    s.execute_text = tr("operations.executePlanValidating", "Validating...");
    return s;
  }
  // Invalid items are reported before preflight blocks and the two counts are not added, since one
  // item can be in both. Two invalid and three blocked items show 2.
  if (invalid > 0) {
    s.execute_text = t("operations.executePlanBlocked", vmap({{"count", invalid}}));
    return s;
  }
  if (preflight_blocked > 0) {
    s.execute_text = t("operations.executePlanBlocked", vmap({{"count", preflight_blocked}}));
    return s;
  }
  s.execute_enabled = true;
  return s;
}

// --- Rollback lines and outcome ----------------------------------------------------------------

std::vector<std::string> plan_rollback_lines(const Value& backup_path, const fs::path& yaml_path,
                                             const Value& source_event, bool with_action_prefix) {
  std::vector<std::string> lines;
  // The trimmed text decides between the two forms: a blank path is shown as the latest backup,
  // without the path and file lines below.
  const std::string backup = trimmed_str(backup_path);
  std::string restore = t("operations.planRollbackRestore",
                          vmap({{"backup", backup.empty() ? tr("operations.planRollbackLatest", "Latest backup")
                                                          : file_name_text(backup)}}));
  if (with_action_prefix) restore = tr("operations.rollback", "Rollback") + ": " + restore;
  lines.push_back(std::move(restore));
  // Passed to fs::absolute so that a path that cannot be resolved does not throw while the lines
  // are built.
  std::error_code ec;
  lines.push_back(t("operations.planRollbackYamlPath",
                    vmap({{"path", yaml_path.empty() ? std::string("-") : fs::absolute(yaml_path, ec).string()}})));
  if (!backup.empty()) {
    lines.push_back(t("operations.planRollbackBackupPath", vmap({{"path", fs::absolute(backup, ec).string()}})));
    lines.push_back(backup_meta_line(backup));
  }
  if (has_source_event(source_event)) lines.push_back(source_event_line(source_event));
  return lines;
}

std::vector<std::string> plan_confirmation_lines(const Value& items, const fs::path& yaml_path, const Value& layout) {
  std::vector<std::string> lines;
  if (!items.is_list()) return lines;
  for (const Value& item : items.as_list()) {
    if (action_of(item) == "rollback") {
      const Value& payload = item.get("payload");
      // The prefix names the action, because these lines stand among the descriptions of other
      // items.
      for (std::string& l : plan_rollback_lines(payload.get("backup_path"), yaml_path, payload.get("source_event"), true))
        lines.push_back(std::move(l));
    } else {
      lines.push_back("  " + build_localized_plan_item_desc(item, layout));
    }
  }
  return lines;
}

// Without an OK row there is no applied change to undo, so no backup is named even if the report
// has one. The report's path goes first, then the one in the info of the first OK row. Later rows
// are not asked.
std::optional<std::string> plan_run_restore_point(const Value& report, const Value& results) {
  const Value* first_ok = nullptr;
  if (results.is_list())
    for (const Value& row : results.as_list())
      if (string_or_empty(row.get("status")) == "OK") {
        first_ok = &row;
        break;
      }
  if (!first_ok) return std::nullopt;
  std::string backup = trimmed_str(report.get("backup_path"));
  if (backup.empty()) backup = trimmed_str(first_ok->get("info").get("backup_path"));
  if (backup.empty()) return std::nullopt;
  return backup;
}

Value plan_rollback_not_attempted() {
  return vmap({{"attempted", false},
               {"ok", false},
               {"message", tr("operations.noRollbackBackup", "No backup to roll back to.")},
               {"backup_path", Value()}});
}

// Brings the restore's answer into one map with attempted, ok, message and backup_path. The order
// of the checks matters: an exception goes before all else, then success, then the two codes with
// texts of their own, then the general cases. A new code has to be tested before the general ones.
Value plan_rollback_outcome(const Value& restore_outcome, const std::optional<std::string>& thrown) {
  const Value& backup = restore_outcome.get("backup_path");
  if (thrown)
    return vmap({{"attempted", true},
                 {"ok", false},
                 {"message", t("operations.rollbackException", vmap({{"error", *thrown}}))},
                 {"backup_path", backup}});
  const std::string code = string_or_empty(restore_outcome.get("error_code"));
  if (is_true(restore_outcome.get("ok")))
    return vmap({{"attempted", true},
                 {"ok", true},
                 {"message", tr("operations.executionRolledBack", "The run was rolled back.")},
                 {"backup_path", backup}});
  // Reported as not attempted, so plan_rollback_state gives "unavailable" and not "failed".
  if (code == "bridge_no_rollback")
    return vmap({{"attempted", false},
                 {"ok", false},
                 {"message", tr("operations.bridgeNoRollback", "Rollback is not available.")},
                 {"backup_path", backup},
                 {"error_code", code}});
  if (code == "write_conflict" && !is_true(restore_outcome.get("attempted"))) {
    // Another program wrote the dataset since the run: restoring would throw
    // that change away, so the plan's own changes stay.
    const Value& left = restore_outcome.get("left_applied");
    // The count tells how many of the plan's changes stay in the dataset. A missing list counts as
    // 0.
    return vmap({{"attempted", false},
                 {"ok", false},
                 {"message", t("operations.rollbackDatasetChanged",
                               vmap({{"count", static_cast<std::int64_t>(left.is_list() ? left.size() : 0)}}))},
                 {"backup_path", backup},
                 {"error_code", code}});
  }
  // Comes after the two special codes, which would otherwise get this general text about a missing
  // backup.
  if (!is_true(restore_outcome.get("attempted")))
    return vmap({{"attempted", false},
                 {"ok", false},
                 {"message", tr("operations.noRollbackBackup", "No backup to roll back to.")},
                 {"backup_path", backup}});
  std::string message = string_or_empty(restore_outcome.get("message"));
  if (message.empty()) message = tr("operations.rollbackUnknown", "Rollback failed for an unknown reason.");
  Value out = vmap({{"attempted", true}, {"ok", false}, {"message", message}, {"backup_path", backup}});
  // The key is set only when there is a code, so readers must expect it to be absent.
  if (!code.empty()) out.set("error_code", code);
  return out;
}

// A null outcome, as left by a run without failures, gives "none". Success is tested before
// attempted, since a successful restore has both set. An attempt that did not succeed is "failed",
// and one that was not made is "unavailable" when a message says why.
PlanRollbackState plan_rollback_state(const Value& outcome) {
  if (!outcome.is_map()) return {"none", {}};
  const std::string message = string_or_empty(outcome.get("message"));
  if (is_true(outcome.get("ok"))) return {"applied", {}};
  if (is_true(outcome.get("attempted"))) return {"failed", message};
  if (!message.empty()) return {"unavailable", message};
  return {"none", {}};
}

// --- Texts of a finished run ------------------------------------------------------------------

std::int64_t plan_failed_count(const Value& results) {
  // Anything but "OK" counts as failed, including a row without a status.
  std::int64_t n = 0;
  if (results.is_list())
    for (const Value& row : results.as_list())
      if (string_or_empty(row.get("status")) != "OK") ++n;
  return n;
}

namespace {
// A missing or unreadable number reads as 0, so the texts can be built from incomplete stats.
std::int64_t stat_int(const Value& stats, const char* key) { return whole_number(stats.get(key)).value_or(0); }
}  // namespace

std::string plan_execution_summary_text(const Value& stats, const Value& outcome) {
  const std::int64_t total = stat_int(stats, "total_count");
  const std::int64_t fail = stat_int(stats, "fail_count");
  const std::int64_t applied = stat_int(stats, "applied_count");
  // Goes by the number in the stats, whereas plan_execution_card counts the failed rows itself.
  if (fail == 0) return t("operations.planExecutionSuccessSummary", vmap({{"applied", applied}, {"total", total}}));
  const PlanRollbackState state = plan_rollback_state(outcome);
  if (state.state == "applied")
    return t("operations.planExecutionAtomicRollback", vmap({{"fail", fail}, {"total", total}}));
  // Stays empty when there is no rollback to speak of, or when a failed one gives no reason.
  std::string suffix;
  if (state.state == "failed" && !state.reason.empty())
    suffix = t("operations.rollbackFailedSuffix", vmap({{"reason", state.reason}}));
  else if (state.state == "unavailable")
    suffix = t("operations.rollbackUnavailableSuffix", vmap({{"reason", state.reason}}));
  return t("operations.planExecutionFailedSummary",
           vmap({{"fail", fail}, {"total", total}, {"applied", applied}, {"suffix", suffix}}));
}

// The text is escaped before the tags are put around it, so markup inside a message shows as plain
// text. The marker is inserted as it is, so it must be a fixed value such as var(--status-error),
// which plan_card_html later replaces with a colour.
std::string plan_card_line(std::string_view text, std::string_view color_marker, bool bold) {
  std::string out = html_escape(text);
  if (!color_marker.empty()) out = "<span style=\"color:" + std::string(color_marker) + "\">" + out + "</span>";
  if (bold) out = "<b>" + out + "</b>";
  return out;
}

PlanCard plan_execution_card(const Value& results, const Value& stats, const Value& outcome) {
  PlanCard card;
  const std::int64_t failed = plan_failed_count(results);
  if (failed == 0) {
    const std::int64_t applied = stat_int(stats, "applied_count");
    card.state = "success";
    card.lines.push_back(plan_card_line(tr("operations.planExecutionSuccess", "Plan executed"),
                                        "var(--status-success)", true));
    // The applied count fills both places, so a run of five items reads as five of five even if
    // the stats have no total.
    card.lines.push_back(plan_card_line(
        t("operations.planExecutionSuccessSummary", vmap({{"applied", applied}, {"total", applied}}))));
    return card;
  }
  const PlanRollbackState state = plan_rollback_state(outcome);
  const bool rolled_back = state.state == "applied";
  // A run that was rolled back left the dataset as it was before, so it is a warning. Without that
  // the card is an error.
  card.state = rolled_back ? "warning" : "error";
  const std::string level_color = rolled_back ? "var(--status-warning)" : "var(--status-error)";
  card.lines.push_back(plan_card_line(rolled_back ? tr("operations.planExecutionRolledBack", "Plan rolled back")
                                                  : tr("operations.planExecutionStopped", "Plan stopped"),
                                      level_color, true));
  card.lines.push_back(plan_card_line(t("operations.planExecutionStats",
                                        vmap({{"attempted_ok", stat_int(stats, "ok_count")},
                                              {"failed", stat_int(stats, "fail_count")},
                                              {"applied", stat_int(stats, "applied_count")}}))));
  // The loop has no break, so the last failed row is the one shown: with failures in rows 2 and 4,
  // the card takes the message and details of row 4. The pointer leads into results.
  const Value* last_failed = nullptr;
  if (results.is_list())
    for (const Value& row : results.as_list())
      if (string_or_empty(row.get("status")) != "OK") last_failed = &row;
  std::string error = last_failed ? string_or_empty(last_failed->get("info").get("message")) : std::string();
  if (error.empty()) error = "Unknown error";
  card.lines.push_back(plan_card_line(t("operations.planExecutionError", vmap({{"error", error}}))));
  card.lines.push_back(plan_card_line(tr("operations.planExecutionRetry", "Correct the plan and execute again."),
                                      "var(--status-muted)"));
  if (state.state == "applied") {
    card.lines.push_back(plan_card_line(tr("operations.planExecutionRollbackApplied", "Rollback applied"),
                                        "var(--status-success)"));
  } else if (state.state == "failed") {
    std::string reason = state.reason;
    if (reason.empty()) reason = string_or_empty(outcome.get("message"));
    if (reason.empty()) reason = "unknown error";
    card.lines.push_back(plan_card_line(t("operations.planExecutionRollbackFailed", vmap({{"reason", reason}})),
                                        "var(--status-error)"));
  } else if (state.state == "unavailable") {
    card.lines.push_back(plan_card_line(
        t("operations.planExecutionRollbackUnavailable", vmap({{"reason", state.reason}})), "var(--status-warning)"));
  }
  // execute_plan_run copies this list from the report into the row's info. It is set together with
  // a summary, so a card has both or neither.
  if (last_failed) {
    const Value& details = last_failed->get("info").get("errors_detail");
    if (details.is_list() && details.size() > 0) {
      card.validation_messages = details;
      card.validation_summary = error;
    }
  }
  return card;
}

std::string plan_card_html(const std::vector<std::string>& lines, bool dark_theme) {
  std::string html = join_texts(lines, "<br/>");
  // The lines are built without knowing the theme, so the same card can be drawn again in other
  // colours when the theme changes.
  for (const char* name : {"success", "warning", "error", "muted"}) {
    const std::string marker = std::string("var(--status-") + name + ")";
    const std::string color = color_hex(get_theme_color(name, dark_theme));
    // The search goes on behind the inserted colour, so the loop moves forward with each
    // replacement and comes to an end.
    for (std::size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + color.size()))
      html.replace(at, marker.size(), color);
  }
  return html;
}

Value plan_execution_sample(const Value& results, const Value& layout) {
  Value sample = Value::make_list();
  if (!results.is_list()) return sample;
  for (const Value& row : results.as_list()) {
    // Both OK and failed rows count toward the eight, in run order, so a failure after the eighth
    // row is not in the sample.
    if (sample.size() >= 8) break;
    const bool ok = string_or_empty(row.get("status")) == "OK";
    std::string line = std::string(ok ? "OK" : "FAIL") + ": " + build_localized_plan_item_desc(row.get("item"), layout);
    // Only failed rows get a reason, joined to the description: "FAIL: description | reason".
    if (!ok) line += " | " + localized_failure(row.get("info"));
    sample.push_back(Value(line));
  }
  return sample;
}

// Collects the items of the rows that succeeded, in run order. Results that are not a list give an
// empty list, not null.
Value plan_ok_items(const Value& results) {
  Value items = Value::make_list();
  if (results.is_list())
    for (const Value& row : results.as_list())
      if (string_or_empty(row.get("status")) == "OK") items.push_back(row.get("item"));
  return items;
}

// Merges what the run left over with what was staged while it ran. The outcome comes first, then
// the current items that were neither part of the run nor kept already. With a run of A and B, an
// outcome of B and a current plan of A, B and C, the result is B and C: A is finished, and C came
// in meanwhile.
Value plan_items_after_run(const Value& outcome, const Value& run_items, const Value& current) {
  Value out = outcome.is_list() ? outcome : Value::make_list();
  std::set<std::string> run_keys;
  if (run_items.is_list())
    for (const Value& item : run_items.as_list()) run_keys.insert(plan_item_key_text(item));
  std::set<std::string> kept;
  for (const Value& item : out.as_list()) kept.insert(plan_item_key_text(item));
  if (current.is_list())
    for (const Value& item : current.as_list()) {
      const std::string key = plan_item_key_text(item);
      if (run_keys.count(key) || kept.count(key)) continue;
      // Recording the key here also drops a second item with the same key within the current plan.
      kept.insert(key);
      out.push_back(item);
    }
  return out;
}

}  // namespace tundrel
