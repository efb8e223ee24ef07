/*
 * Runs a list of plan items against a dataset, for real or as a preflight on a temporary copy, and
 * gives a report for each item. run_plan and preflight_plan are the ways in; a plan that is not
 * refused early reaches run_plan_here, a preflight by way of run_on_preflight_copy. There a
 * PlanRun takes the items through fixed phases that share its done, handled and report lists. An
 * execute run first makes one backup and hands its path to the writes. The finished report is the
 * input of summarize_plan_execution, collect_blocked_items and restore_plan_run_backup, the last
 * relying on its backup path and dataset version.
 */
#include "lib/plan/plan_executor.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/paths/app_storage.h"
#include "lib/document/box_layout.h"
#include "lib/paths/diagnostics.h"
#include "lib/base/errors.h"
#include "lib/base/helpers.h"
#include "lib/paths/path_policy.h"
#include "lib/platform/local_time.h"
#include "lib/dispatch/registry.h"
#include "lib/dispatch/write_adapter.h"
#include "lib/plan/preflight_workspace.h"
#include "lib/tool_api/error_codes.h"
#include "lib/store/yaml_backup.h"

namespace tundrel {

namespace {

constexpr std::string_view SOURCE_PREFLIGHT = "plan_executor.preflight";
constexpr std::string_view SOURCE_EXECUTE = "plan_executor.execute";

// An integer, or null (true/false and texts that are not whole numbers count as null).
Value int_or_null(const Value& v) {
  if (v.is_bool() || v.is_null()) return Value();
  if (auto i = to_int(v)) return Value(*i);
  return Value();
}

// A payload that is not a mapping reads as null, so the phases can ask it for keys without testing
// it first.
const Value& payload_of(const Value& item) {
  const Value& p = item.get("payload");
  return p.is_map() ? p : Value::null_value();
}

// The payload's value, else the item's.
const Value& payload_or_item(const Value& item, std::string_view key) {
  const Value& p = payload_of(item).get(key);
  return p.is_null() ? item.get(key) : p;
}

// The report of an item that did not run.
Value blocked_report(const Value& item, std::size_t index, std::string_view code, std::string_view message) {
  return vmap({{"item", item},
               {"item_index", static_cast<std::int64_t>(index)},
               {"ok", false},
               {"blocked", true},
               {"error_code", code},
               {"message", message}});
}

// A load failure or an absent layout gives an empty mapping instead of an error. The phase then
// carries on, and the tool it calls reports what is wrong with the document.
Value document_layout_of(FileStore& store, const fs::path& yaml_path) {
  try {
    ValuePtr doc = store.load_yaml(yaml_path, READONLY);
    if (doc && doc->is_map()) {
      const Value* layout = doc->at_path("meta.box_layout");
      if (layout && layout->is_map()) return *layout;
    }
  } catch (const std::exception&) {
  }
  return Value::make_map();
}

// Anything but a date or text gives an empty string, which by_date and takeout_group take to mean
// the run's own date.
std::string date_text(const Value& v) {
  if (v.is_date()) return v.as_date().to_string();
  if (v.is_string()) return std::string(trim_ascii_space(v.as_string()));
  return {};
}

// The given bridge, which must be over the store; without one, a bridge over
// the store without a session of its own.
const GuiToolBridge& bridge_over(FileStore& store, const GuiToolBridge* given, std::optional<GuiToolBridge>& own) {
  if (given) {
    // Compares addresses: the bridge must use this very store object, or its writes would pass by
    // the cache and backups the run works with.
    if (&given->store() != &store) throw std::invalid_argument("The plan's bridge works on another store");
    return *given;
  }
  // The result refers into `own`, so the caller must declare that optional itself and keep it
  // alive as long as it uses the bridge.
  return own.emplace(store);
}

// ---------------------------------------------------------------------------
// One run

class PlanRun {
 public:
  // Made for a single call of run(), which moves the reports out and leaves the items marked. The
  // two flag lists take their size from items_, which works because items_ is declared before
  // them.
  PlanRun(const fs::path& yaml_path, const Value& items, const GuiToolBridge& bridge, std::string date, bool preflight)
      : yaml_path_(yaml_path), items_(items.as_list()), bridge_(bridge), date_(std::move(date)), preflight_(preflight),
        done_(items_.size(), false), handled_(items_.size(), false) {}

  void set_request_backup(std::optional<std::string> path) { request_backup_ = std::move(path); }
  // The real dataset behind a preflight copy: rollbacks are checked against its backups.
  void set_source_dataset(fs::path path) { source_dataset_ = std::move(path); }

  Value run();

 private:
  // --- reports
  void report_ok(std::size_t i, const Value& response) {
    // Marks the item handled but not done; run_phase sets done_ afterwards from the reports.
    reports_.push_back(vmap({{"item", items_[i]},
                             {"item_index", static_cast<std::int64_t>(i)},
                             {"ok", true},
                             {"blocked", false},
                             {"response", response}}));
    handled_[i] = true;
  }
  // Setting handled_ is what prevents a second report, both from run_phase after an exception and
  // from the last loop of run().
  void report_blocked(std::size_t i, std::string_view code, std::string_view message) {
    reports_.push_back(blocked_report(items_[i], i, code, message));
    handled_[i] = true;
  }
  void report_failure(std::size_t i, const Value& response, std::string_view fallback_code,
                      std::string_view fallback_message) {
    // Code and message fall back separately: a response with a message but no code keeps its
    // message and takes the fallback code.
    std::string code = string_or_empty(response.get("error_code"));
    std::string message = string_or_empty(response.get("message"));
    report_blocked(i, code.empty() ? fallback_code : code, message.empty() ? fallback_message : message);
  }
  void fan_out(const Value& response, const std::vector<std::size_t>& idx, std::string_view fallback_code,
               std::string_view fallback_message);

  // --- phases
  std::vector<std::size_t> remaining_with(const std::function<bool(std::string_view)>& match) const {
    // Gives plan indices in plan order. An item that was blocked is handled and so is not offered
    // again, and one whose action is not text matches no phase and is left for the last loop of
    // run().
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (done_[i] || handled_[i]) continue;
      const Value& action = items_[i].get("action");
      if (action.is_string() && match(action.as_string())) out.push_back(i);
    }
    return out;
  }
  void run_phase(std::string_view action, const std::vector<std::size_t>& idx,
                 const std::function<void(const std::vector<std::size_t>&)>& body);
  void rollback_phase(const std::vector<std::size_t>& idx);
  void add_phase(const std::vector<std::size_t>& idx);
  void edit_phase(const std::vector<std::size_t>& idx);
  void move_phase(const std::vector<std::size_t>& idx);
  void takeout_phase(const std::vector<std::size_t>& idx);
  void takeout_group(const std::vector<std::size_t>& idx, const std::string& date);
  void move_group(const std::vector<std::size_t>& idx, const std::string& date);
  // Items of one phase by their own date, dates in first-seen order.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> by_date(const std::vector<std::size_t>& idx) const;
  // {entries, date_str} for a takeout or move; throws std::invalid_argument.
  Value build_record_request(const std::vector<std::size_t>& idx, bool is_move, const std::string& date,
                             const Value& layout) const;
  Value bridge_write(std::string_view method, const Value& payload) const;
  FileStore& store() const { return bridge_.store(); }

  // The path, the items and the bridge are held by reference and must outlive the run.
  const fs::path& yaml_path_;
  const List& items_;
  const GuiToolBridge& bridge_;
  std::string date_;
  bool preflight_;
  // Empty in a preflight, and in an execute run whose backup could not be made because there was
  // no file.
  std::optional<std::string> request_backup_;
  // Empty in an execute run, where yaml_path_ is itself the real dataset.
  fs::path source_dataset_;
  std::vector<bool> done_;     // reported ok: no longer remaining
  std::vector<bool> handled_;  // reported in this phase or an earlier one
  std::vector<Value> reports_;
  // The restore point named by the latest successful item; run() uses it only when it finds no
  // other.
  Value last_backup_;
};

// Spreads one batch response over the items it was made from. The entry_index in a refusal counts
// places in idx, not in the plan: with idx {2, 5, 7}, a refusal of entry 1 goes to item 5, while
// items 2 and 7 take the error of the response. Callers must therefore build their entries in the
// order of idx.
void PlanRun::fan_out(const Value& response, const std::vector<std::size_t>& idx, std::string_view fallback_code,
                      std::string_view fallback_message) {
  if (response.is_map() && is_true(response.get("ok"))) {
    for (std::size_t i : idx) report_ok(i, response);
    return;
  }
  // Entry n of the request was made from item idx[n]: each item takes the
  // first refusal of its own entry, else the response's own error.
  const std::string response_code = string_or_empty(response.get("error_code"));
  const std::string entry_default = response_code.empty() ? "validation_failed" : response_code;
  std::map<std::size_t, std::pair<std::string, std::string>> by_entry;
  const Value& entry_errors = response.get("entry_errors");
  if (entry_errors.is_list()) {
    for (const Value& e : entry_errors.as_list()) {
      const Value& index = e.get("entry_index");
      std::string message = string_or_empty(e.get("message"));
      // A refusal without a usable index or message is dropped, and its item falls back to the
      // response's error. An index past the end of idx is stored but not looked up.
      if (!index.is_int() || index.as_int() < 0 || message.empty()) continue;
      std::string code = string_or_empty(e.get("code"));
      // emplace leaves an existing key alone, which is what keeps the first refusal when an entry
      // has several.
      by_entry.emplace(static_cast<std::size_t>(index.as_int()),
                       std::make_pair(code.empty() ? entry_default : std::move(code), std::move(message)));
    }
  }
  for (std::size_t n = 0; n < idx.size(); ++n) {
    if (auto it = by_entry.find(n); it != by_entry.end())
      report_blocked(idx[n], it->second.first, it->second.second);
    else
      report_failure(idx[n], response, fallback_code, fallback_message);
  }
}

Value PlanRun::bridge_write(std::string_view method, const Value& payload) const {
  const GuiToolBridge& bridge = bridge_;
  const std::string name(method);
  // The name is captured as a string because `method` is only a view; the bridge is captured by
  // reference.
  BridgeWriteFn fn = [&bridge, name](const fs::path& path, const Value& kwargs) {
    return bridge.call(name, path, Value(), kwargs);
  };
  return execute_bridge_write(fn, yaml_path_, request_backup_, "execute", payload);
}

// Runs a phase body, which appends its own reports, then reads the new reports to mark the
// successful items done and to note the restore point. The body must report through the report
// functions, since handled_ decides who gets blocked after an exception.
void PlanRun::run_phase(std::string_view action, const std::vector<std::size_t>& idx,
                        const std::function<void(const std::vector<std::size_t>&)>& body) {
  if (idx.empty()) return;
  const BatchCapability* capability = get_write_capability(action);
  DiagnosticsSpan span("plan.execute", vmap({{"action", action},
                                             {"tool_name", capability ? Value(capability->tool_name) : Value()},
                                             {"mode", preflight_ ? "preflight" : "execute"},
                                             {"batch_size", static_cast<std::int64_t>(idx.size())}}));
  // An index rather than an iterator, since the body's appends may reallocate reports_.
  const std::size_t first_report = reports_.size();
  try {
    body(idx);
  } catch (const std::exception& e) {
    // A fault below the tools: the phase's unreported items are blocked, the run goes on.
    span.fail("exception", e.what());
    // Items reported before the fault keep their reports, successful ones included. A TundrelError
    // lends its own code; any other exception becomes an internal error.
    const auto* te = dynamic_cast<const TundrelError*>(&e);
    for (std::size_t i : idx)
      if (!handled_[i]) report_blocked(i, te ? te->code() : std::string(error_codes::INTERNAL_ERROR), e.what());
  }
  for (std::size_t r = first_report; r < reports_.size(); ++r) {
    const Value& report = reports_[r];
    if (!is_true(report.get("ok"))) continue;
    done_[static_cast<std::size_t>(report.get("item_index").as_int())] = true;
    const Value& response = report.get("response");
    const Value* candidate = &response.get("backup_path");
    // After a rollback the way back is the snapshot taken just before it, so that path is
    // preferred to the response's backup_path.
    if (action == "rollback") {
      const Value* snapshot = response.at_path("result.snapshot_before_rollback");
      if (snapshot && snapshot->is_string() && !snapshot->as_string().empty()) candidate = snapshot;
    }
    if (candidate->is_string() && !candidate->as_string().empty()) last_backup_ = *candidate;
  }
}

void PlanRun::rollback_phase(const std::vector<std::size_t>& idx) {
  for (std::size_t i : idx) {
    const Value& payload = payload_of(items_[i]);
    const Value& source_event = payload.get("source_event");
    // An empty mapping counts as no source event and is not passed on.
    const bool has_event = source_event.is_map() && source_event.size() > 0;
    Value response;
    if (preflight_) {
      Value backup = payload.get("backup_path");
      std::string real_backup, copied_backup;
      // A blank or non-text backup path skips the copying and goes to the tool as it is, whose
      // answer then becomes the item's report.
      if (!source_dataset_.empty() && backup.is_string() && !trim_ascii_space(backup.as_string()).empty()) {
        // The tool only reads backups of the dataset it is given, the copy; the
        // backup must still be one of the real dataset's. Only a copy of it is used.
        try {
          // Tested against the real dataset before anything is copied: a path outside its backups,
          // a missing file or a directory throws here and blocks the item with the policy's own
          // code.
          const fs::path real = resolve_dataset_backup_read_path(source_dataset_, backup.as_string());
          // yaml_path_ is the preflight copy here, so this is the backup directory of the copy,
          // not of the real dataset.
          const fs::path copy_dir = get_backup_dir(store().inventories_root(), yaml_path_);
          fs::create_directories(copy_dir);
          const fs::path copy = copy_dir / real.filename();
          fs::copy_file(real, copy, fs::copy_options::overwrite_existing);
          real_backup = real.string();
          copied_backup = copy.string();
          backup = Value(copied_backup);
        } catch (const PathPolicyError& e) {
          report_blocked(i, e.code(), e.what());
          continue;
        } catch (const fs::filesystem_error& e) {
          report_blocked(i, "rollback_failed", std::string("Rollback failed: ") + e.what());
          continue;
        }
      }
      Value request = vmap({{"backup_path", backup}});
      if (has_event) request.set("source_event", source_event);
      response = call_preflight_tool(store(), "rollback", yaml_path_, request, bridge_.actor_context());
      if (!copied_backup.empty() && response.is_map()) {
        // The tool knew only the copied backup; its path is swapped for the real one so the
        // message names a file the user has.
        if (Value* message = response.find("message"); message && message->is_string())
          *message = Value(replace_all_text(std::string(message->as_string()), copied_backup, real_backup));
        // The copy and the snapshot taken beside it vanish with the preflight:
        // name the real backup, and no restore point.
        if (Value* result = response.find("result"); result && result->is_map()) {
          if (result->contains("restored_from")) result->set("restored_from", real_backup);
          if (result->contains("snapshot_before_rollback")) result->set("snapshot_before_rollback", Value());
        }
        if (response.contains("backup_path")) response.set("backup_path", Value());
      }
    } else {
      // The plan's own backup is passed along, and the response is reported unchanged, since its
      // paths belong to the real dataset.
      response = execute_bridge_rollback(&bridge_, yaml_path_, payload.get("backup_path"), request_backup_, "execute",
                                         has_event ? source_event : Value());
    }
    if (response.is_map() && is_true(response.get("ok")))
      report_ok(i, response);
    else
      report_failure(i, response, "rollback_failed", "Rollback failed");
  }
}

// Collects the items into one batch of entries, holding back those that clash or have unusable
// positions. An execute run sends the batch once. A preflight with several entries tries the batch
// and, when it fails, adds the entries singly to learn which ones are at fault.
void PlanRun::add_phase(const std::vector<std::size_t>& idx) {
  const Value layout = document_layout_of(store(), yaml_path_);
  std::set<std::pair<std::string, std::string>> claimed;
  std::map<std::size_t, std::string> pre_blocked;  // item -> message
  std::vector<std::size_t> entry_items;
  Value entries = Value::make_list();

  for (std::size_t i : idx) {
    const Value& item = items_[i];
    const Value& payload = payload_of(item);
    // The box is taken from the payload, then from the item, and is 0 when neither gives one.
    Value box = payload.get("box");
    if (box.is_null()) box = item.get("box");
    if (box.is_null()) box = Value(0);
    // Keys are compared as text after whole numbers are normalised, so box 2 and box "2" both give
    // "2". Anything that is not a whole number is compared by its text form.
    const std::string box_key = int_or_null(box).is_null() ? box.text() : std::to_string(int_or_null(box).as_int());
    const Value& positions = payload.get("positions");
    bool conflict = false;
    if (positions.is_list()) {
      for (const Value& p : positions.as_list()) {
        Value pi = int_or_null(p);
        std::pair<std::string, std::string> slot{box_key, pi.is_null() ? p.text() : std::to_string(pi.as_int())};
        // Catches a slot repeated inside one item as well as one an earlier item asked for; the
        // first to ask keeps it.
        if (claimed.count(slot)) {
          conflict = true;
          break;
        }
        claimed.insert(slot);
      }
    }
    if (conflict) {
      pre_blocked[i] = "Position conflict (duplicate target in the same batch)";
      continue;
    }
    Value tool_positions;
    try {
      // The clash test used the raw positions; here they are put into the tools' form with the
      // document's layout. A failure blocks this item alone, and its message becomes the item's
      // report.
      tool_positions = to_tool_positions(positions, layout, "positions");
    } catch (const std::exception& e) {
      pre_blocked[i] = e.what();
      continue;
    }
    Value stored_at = payload.get("stored_at");
    // Null and empty text both mean that no `stored_at` was given, and the value under `frozen_at`
    // is used in its place.
    if (stored_at.is_null() || (stored_at.is_string() && stored_at.as_string().empty()))
      stored_at = payload.get("frozen_at");
    const Value& fields = payload.get("fields");
    entries.push_back(vmap({{"box", box},
                            {"positions", std::move(tool_positions)},
                            {"stored_at", stored_at},
                            {"fields", fields.is_map() ? fields : Value::make_map()}}));
    // Pushed together with the entry, so entry n belongs to entry_items[n]; fan_out depends on the
    // two lists staying in step.
    entry_items.push_back(i);
  }

  auto report_pre_blocked = [&](std::size_t i) {
    const std::string& message = pre_blocked.at(i);
    // The code is chosen from the wording: a message containing "conflict" in any letter case
    // becomes position_conflict. Rewording the clash message above would change the code that
    // callers see.
    const bool conflict = ascii_lower(message).find("conflict") != std::string::npos;
    report_blocked(i, conflict ? "position_conflict" : "validation_failed", message);
  };

  // A batch that passed: its items share the response, pre-blocked items keep their refusal.
  auto report_all_ok = [&](const Value& response) {
    for (std::size_t i : idx) {
      if (pre_blocked.count(i))
        report_pre_blocked(i);
      else
        report_ok(i, response);
    }
  };

  // Every item was held back, so no tool is called with an empty list.
  if (entry_items.empty()) {
    for (std::size_t i : idx) report_blocked(i, "validation_failed", pre_blocked.at(i));
    return;
  }

  if (preflight_) {
    // A single entry skips the batch, as the loop below already gives it an error of its own.
    if (entry_items.size() > 1) {
      Value response = call_preflight_tool(store(), "batch_add_entries", yaml_path_, vmap({{"entries", entries}}),
                                           bridge_.actor_context(), SOURCE_PREFLIGHT);
      if (response.is_map() && is_true(response.get("ok"))) {
        report_all_ok(response);
        return;
      }
    }
    // One by one, so that each failing item gets its own error.
    std::size_t next_entry = 0;
    // next_entry moves only for items that have an entry: with item 1 of {0, 1, 2} held back,
    // entries 0 and 1 belong to items 0 and 2. An entry that succeeds is written to the copy, so
    // later ones are tested against it.
    for (std::size_t i : idx) {
      if (pre_blocked.count(i)) {
        report_pre_blocked(i);
        continue;
      }
      Value response = call_preflight_tool(store(), "add_entry", yaml_path_, entries.at(next_entry++), bridge_.actor_context(),
                                           SOURCE_PREFLIGHT);
      if (response.is_map() && is_true(response.get("ok")))
        report_ok(i, response);
      else
        report_failure(i, response, "add_failed", "Add failed");
    }
    return;
  }

  WriteInvocation invocation(store());
  invocation.source = std::string(SOURCE_EXECUTE);
  invocation.actor_context = bridge_.actor_context();
  invocation.execution_mode = "execute";
  // The backup made before the first phase, so the whole run shares one restore point.
  invocation.request_backup_path = request_backup_;
  invocation.backup_event_source = std::string(SOURCE_EXECUTE);
  invocation.notices = bridge_.notice_sink();
  // Sent once, without the preflight's retry entry by entry. If the batch is refused, its items
  // are all blocked, those without an error of their own under the error of the response.
  Value response = batch_add_entries(yaml_path_, entries, invocation);
  if (response.is_map() && is_true(response.get("ok"))) {
    report_all_ok(response);
    return;
  }
  // Fan the failure out over the entries' items, keeping plan order.
  std::vector<Value> batch_reports;
  {
    // fan_out appends to reports_ but knows nothing of the held-back items. Its reports are taken
    // out again here, the list is cut back to the mark, and the loop below weaves both kinds
    // together.
    const std::size_t mark = reports_.size();
    fan_out(response, entry_items, "add_batch_failed", "Batch add failed");
    batch_reports.assign(std::make_move_iterator(reports_.begin() + static_cast<std::ptrdiff_t>(mark)),
                         std::make_move_iterator(reports_.end()));
    reports_.resize(mark);
  }
  std::size_t next = 0;
  // With items {0, 1, 2} and item 1 held back, batch_reports holds the reports of 0 and 2, and the
  // result reads 0, 1, 2. The handled flags need no care here, because fan_out has already set
  // them for the batch items.
  for (std::size_t i : idx) {
    if (pre_blocked.count(i))
      report_pre_blocked(i);
    else
      reports_.push_back(std::move(batch_reports[next++]));
  }
}

// Sends all edits as one batch in both modes. No item is held back beforehand and there is no
// retry one by one, so entry n matches idx[n] and the error of a single item comes from the
// response's entry errors.
void PlanRun::edit_phase(const std::vector<std::size_t>& idx) {
  Value entries = Value::make_list();
  for (std::size_t i : idx) {
    const Value& item = items_[i];
    const Value& fields = payload_of(item).get("fields");
    // The record id may stand in the payload or on the item, but box and position are read from
    // the item alone and passed on unconverted.
    entries.push_back(vmap({{"record_id", payload_or_item(item, "record_id")},
                            {"fields", fields.is_map() ? fields : Value::make_map()},
                            {"box", item.get("box")},
                            {"position", item.get("position")}}));
  }
  DiagnosticsSpan span("plan.execute.batch", vmap({{"action", "edit"},
                                                   {"mode", preflight_ ? "preflight" : "execute"},
                                                   {"batch_size", static_cast<std::int64_t>(idx.size())}}));
  Value response;
  if (preflight_) {
    response = call_preflight_tool(store(), "batch_edit_entries", yaml_path_, vmap({{"entries", entries}}),
                                   bridge_.actor_context(), SOURCE_PREFLIGHT);
  } else {
    WriteInvocation invocation(store());
    invocation.source = std::string(SOURCE_EXECUTE);
    invocation.actor_context = bridge_.actor_context();
    invocation.execution_mode = "execute";
    invocation.request_backup_path = request_backup_;
    invocation.backup_event_source = std::string(SOURCE_EXECUTE);
    invocation.notices = bridge_.notice_sink();
    response = batch_edit_entries(yaml_path_, entries, invocation);
  }
  fan_out(response, idx, "edit_batch_failed", "Batch edit failed");
}

// A request carries a single date, so items of different dates need separate requests. With dates
// B, A, B the groups are B with items 0 and 2, then A with item 1. An item without a date joins
// the group of the run's date, even when others in it name that date themselves.
std::vector<std::pair<std::string, std::vector<std::size_t>>> PlanRun::by_date(
    const std::vector<std::size_t>& idx) const {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i : idx) {
    std::string date = date_text(payload_of(items_[i]).get("date_str"));
    if (date.empty()) date = date_;
    // A linear search over a vector keeps the first-seen order; a map would sort the dates and so
    // change the order of the writes.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == date; });
    if (it == groups.end())
      groups.push_back({date, {i}});
    else
      it->second.push_back(i);
  }
  return groups;
}

// Throws at the first item that cannot be converted, so one bad item fails the request for its
// whole group. The callers catch this and either block the group or try its items singly.
Value PlanRun::build_record_request(const std::vector<std::size_t>& idx, bool is_move, const std::string& date,
                                    const Value& layout) const {
  Value entries = Value::make_list();
  for (std::size_t n = 0; n < idx.size(); ++n) {
    const Value& item = items_[idx[n]];
    const Value& payload = payload_of(item);
    // Counts within the group, not the plan: `items[0]` in a message is the first item of this
    // date.
    const std::string at = "items[" + std::to_string(n) + "]";
    // The source box stands on the item, while the source position comes from the payload.
    const Value& box = item.get("box");
    if (box.is_null()) throw std::invalid_argument(at + ".box is required");
    Value entry = vmap({{"record_id", payload.get("record_id")},
                        {"from", vmap({{"box", box},
                                       {"position", to_tool_position(payload.get("position"), layout,
                                                                     at + ".position")}})}});
    if (is_move) {
      Value to_box = payload.get("to_box");
      // A move without a target box stays inside the source box.
      if (to_box.is_null()) to_box = box;
      entry.set("to", vmap({{"box", to_box},
                            {"position", to_tool_position(payload.get("to_position"), layout, at + ".to_position")}}));
    }
    entries.push_back(std::move(entry));
  }
  return vmap({{"entries", std::move(entries)}, {"date_str", date}});
}

void PlanRun::move_phase(const std::vector<std::size_t>& idx) {
  // Groups run one after another, and a refused group does not stop the next. An exception that
  // escapes move_group does: it ends the phase, and run_phase blocks the items not yet reported.
  for (const auto& [date, group] : by_date(idx)) move_group(group, date);
}

void PlanRun::move_group(const std::vector<std::size_t>& idx, const std::string& date) {
  Value request;
  try {
    // The layout is read again for each group, after the writes of the groups before it.
    request = build_record_request(idx, true, date, document_layout_of(store(), yaml_path_));
  } catch (const std::invalid_argument& e) {
    // Nothing has been sent yet, so the whole group is blocked with the one message. Other kinds
    // of exception pass up to run_phase.
    for (std::size_t i : idx) report_blocked(i, "validation_failed", e.what());
    return;
  }
  // A preflight calls the tool on the copy; an execute run goes through the bridge, which also
  // receives the plan's backup. Neither retries a failed group item by item.
  Value response = preflight_ ? call_preflight_tool(store(), "move", yaml_path_, request, bridge_.actor_context())
                              : bridge_write("move", request);
  fan_out(response, idx, "move_batch_failed", "Move batch failed");
}

void PlanRun::takeout_phase(const std::vector<std::size_t>& idx) {
  for (const auto& [date, group] : by_date(idx)) takeout_group(group, date);
}

void PlanRun::takeout_group(const std::vector<std::size_t>& idx, const std::string& date) {
  const Value layout = document_layout_of(store(), yaml_path_);
  // An execute run sends the whole date group as one request. A refusal blocks all its items, even
  // where a preflight, which tests them singly after a failed group, would report some as ok.
  if (!preflight_) {
    Value request;
    try {
      request = build_record_request(idx, false, date, layout);
    } catch (const std::invalid_argument& e) {
      for (std::size_t i : idx) report_blocked(i, "validation_failed", e.what());
      return;
    }
    fan_out(bridge_write("takeout", request), idx, "takeout_batch_failed", "Batch operation failed");
    return;
  }
  // The group is tried first, as an execute run would send it; success settles all items with one
  // shared response. A failure is not reported from here but leads to the single requests below.
  if (idx.size() > 1) {
    try {
      Value request = build_record_request(idx, false, date, layout);
      Value response = call_preflight_tool(store(), "takeout", yaml_path_, request, bridge_.actor_context());
      if (response.is_map() && is_true(response.get("ok"))) {
        for (std::size_t i : idx) report_ok(i, response);
        return;
      }
    } catch (const std::invalid_argument&) {
      // checked one by one below
    }
  }
  for (std::size_t i : idx) {
    const Value& item = items_[i];
    const Value& payload = payload_of(item);
    std::string position;
    try {
      position = to_tool_position(payload.get("position"), layout, "from_slot.position");
    } catch (const std::invalid_argument& e) {
      report_blocked(i, "validation_failed", e.what());
      continue;
    }
    // The same rule as in by_date, so this equals the date the item was grouped under.
    std::string own_date = date_text(payload.get("date_str"));
    if (own_date.empty()) own_date = date_;
    Value request = vmap({{"entries", vlist({vmap({{"record_id", payload.get("record_id")},
                                                    {"from", vmap({{"box", item.get("box")}, {"position", position}})}})})},
                          {"date_str", own_date}});
    Value response = call_preflight_tool(store(), "takeout", yaml_path_, request, bridge_.actor_context());
    if (response.is_map() && is_true(response.get("ok")))
      report_ok(i, response);
    else
      report_failure(i, response, "takeout_failed", "Operation failed");
  }
}

// The phase order is fixed and overrides the plan's: an add listed after a takeout still runs
// before it, and each phase works on what the earlier ones wrote. Within a phase the items keep
// their plan order, except that moves and takeouts are grouped by date.
Value PlanRun::run() {
  auto exact = [](std::string_view want) {
    return [want](std::string_view action) { return action == want; };
  };
  run_phase("rollback", remaining_with(exact("rollback")), [this](const auto& idx) { rollback_phase(idx); });
  run_phase("add", remaining_with(exact("add")), [this](const auto& idx) { add_phase(idx); });
  run_phase("edit", remaining_with(exact("edit")), [this](const auto& idx) { edit_phase(idx); });
  run_phase("move", remaining_with(exact("move")), [this](const auto& idx) { move_phase(idx); });
  // Takeout is matched in any letter case, the other actions exactly; an "Add" therefore ends in
  // the loop below as unsupported.
  run_phase("takeout", remaining_with([](std::string_view a) { return ascii_lower(a) == "takeout"; }),
            [this](const auto& idx) { takeout_phase(idx); });
  // Items no phase runs must not vanish from the report: they stay remaining and say why.
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (handled_[i]) continue;
    const Value& action = items_[i].get("action");
    report_blocked(i, "unsupported_action", "Unsupported plan action: " + (action.is_string() ? std::string(action.as_string()) : action.text()));
  }

  std::int64_t ok = 0, blocked = 0;
  Value first_backup;
  Value items_out = Value::make_list();
  for (Value& r : reports_) {
    if (is_true(r.get("ok"))) {
      ++ok;
      // Read before the report is moved away at the end of the loop; after that move r holds
      // nothing usable.
      const Value& b = r.get("response").get("backup_path");
      if (first_backup.is_null() && b.is_string() && !b.as_string().empty()) first_backup = b;
    }
    if (is_true(r.get("blocked"))) ++blocked;
    items_out.push_back(std::move(r));
  }
  Value remaining_items = Value::make_list();
  // All items that did not succeed, blocked ones included, in plan order and in their original
  // form, so they can be submitted again as a plan.
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!done_[i]) remaining_items.push_back(items_[i]);
  const auto total = static_cast<std::int64_t>(items_out.size());
  const auto remaining = static_cast<std::int64_t>(remaining_items.size());

  std::string summary;
  if (blocked > 0)
    summary = "Blocked: " + std::to_string(blocked) + "/" + std::to_string(total) + " items cannot execute.";
  else if (ok == total)
    summary = "All " + std::to_string(ok) + " operation(s) succeeded.";
  else
    summary = "Completed: " + std::to_string(ok) + " ok, " + std::to_string(blocked) + " blocked, " +
              std::to_string(remaining) + " remaining.";

  Value backup_path;
  // The backup from before the first phase comes first, because it undoes the entire run. Without
  // it the earliest backup named by a successful item is the next best, and last_backup_ covers a
  // rollback whose snapshot stands only inside its result.
  if (!preflight_ && request_backup_) backup_path = Value(*request_backup_);
  if (backup_path.is_null()) backup_path = first_backup;
  if (backup_path.is_null()) backup_path = last_backup_;

  return vmap({{"ok", blocked == 0},
               {"blocked", blocked > 0},
               {"items", std::move(items_out)},
               {"stats", vmap({{"total", total}, {"ok", ok}, {"blocked", blocked}, {"remaining", remaining}})},
               {"summary", summary},
               {"backup_path", backup_path},
               {"remaining_items", std::move(remaining_items)}});
}

// Every item blocked for one reason.
Value refuse_whole(const Value& items, std::string_view code, const std::string& message, const std::string& summary,
                   bool with_run_keys) {
  // Nothing has run, so all items count as blocked and, where asked for, as remaining.
  // with_run_keys adds the keys that a run_plan report has and a preflight_plan report lacks.
  Value reports = Value::make_list();
  const List& list = items.as_list();
  for (std::size_t i = 0; i < list.size(); ++i)
    reports.push_back(blocked_report(list[i], i, code, message));
  const auto n = static_cast<std::int64_t>(list.size());
  Value stats = vmap({{"total", n}, {"ok", 0}, {"blocked", n}});
  if (with_run_keys) stats.set("remaining", n);
  Value report = vmap({{"ok", false}, {"blocked", true}, {"items", std::move(reports)}, {"stats", std::move(stats)},
                       {"summary", summary}});
  if (with_run_keys) {
    report.set("backup_path", Value());
    report.set("remaining_items", items);
  }
  return report;
}

// Anything but a list becomes an empty plan, which both entry points answer with an ok report and
// no work.
Value as_item_list(const Value& items) {
  if (items.is_list()) return items;
  return Value::make_list();
}

}  // namespace

ValuePtr load_plan_source_document(FileStore& store, const fs::path& yaml_path) {
  // The same load that a preflight copies from, so a plan checked against this document and its
  // preflight start from the same kind of view.
  return store.load_current_version(yaml_path);
}

void clear_plan_source_document_cache(FileStore& store) { store.clear_current_version_cache(); }

namespace {

// A run on the given path, after the empty-plan check.
Value run_plan_here(const fs::path& yaml_path, const Value& items, const GuiToolBridge& bridge,
                    const std::optional<std::string>& date_str, bool preflight, const fs::path& source_dataset) {
  FileStore& store = bridge.store();
  // Trims and ignores letter case, so " Rollback " next to other items is refused too, before any
  // backup is made or phase is run.
  bool has_rollback = false;
  for (const Value& item : items.as_list())
    if (ascii_lower(trim_ascii_space(string_or_empty(item.get("action")))) == "rollback") has_rollback = true;
  if (has_rollback && items.size() > 1)
    return refuse_whole(items, "rollback_must_be_alone", "Rollback must be executed as the only plan item (no mixing).",
                        "Blocked: rollback cannot be mixed with other operations.", true);

  // A blank date counts as none and becomes today's local date, fixed once here for the whole run.
  std::string date = date_str && !trim_ascii_space(*date_str).empty() ? std::string(trim_ascii_space(*date_str))
                                                                     : platform::local_today_text();
  PlanRun run(yaml_path, items, bridge, date, preflight);
  run.set_source_dataset(source_dataset);

  if (!preflight) {
    std::error_code ec;
    // Noted before the load and the backup, because it decides below whether a failed backup stops
    // the plan.
    const bool exists = fs::exists(yaml_path, ec);
    // The phases load the document from memory; every write updates it. It is
    // in memory before the backup too, so recording the backup reads no file.
    try {
      LoadedDocument loaded = store.load_yaml_with_base(yaml_path, true);
      if (loaded.source != "disk" && !(loaded.base == file_fingerprint(yaml_path))) {
        // A copy left from an earlier run no longer matches the file.
        store.clear_write_through_cache();
        loaded = store.load_yaml_with_base(yaml_path, true);
      }
      // Content and base are stored as a pair; the base is the fingerprint this content was loaded
      // with, and a later comparison with the file relies on that.
      store.set_write_through_cache_entry(yaml_path, loaded.shared, loaded.base);
    } catch (const std::exception&) {
      // the tools report the load failure themselves
    }
    try {
      // One backup for the whole plan, made before any phase has written. Its path goes to the
      // run, which passes it to the writes and names it in the report.
      PreparedWrite prepared =
          prepare_write_tool_kwargs(store, yaml_path, false, "execute", std::nullopt, SOURCE_EXECUTE, false);
      run.set_request_backup(prepared.request_backup_path);
    } catch (const std::exception& e) {
      // With a file present, no backup means no way back, so the plan is refused untouched.
      // Without a file there was nothing to back up, and the run goes on so that the tools can
      // report the missing dataset item by item.
      if (exists) {
        // Drops the copy put in the cache above, as no run will follow to keep it up to date.
        store.clear_write_through_cache();
        const std::string message =
            std::string("Blocked before execute: failed to create backup (") + e.what() + ")";
        return refuse_whole(items, "backup_create_failed", message, message, true);
      }
    }
  }
  Value report = run.run();
  if (!preflight) {
    // The version of the file the run left (its write-through copy follows
    // every write): a restore can then tell a change that someone else made.
    Value version;
    try {
      LoadedDocument left = store.load_yaml_with_base(yaml_path, true);
      // Only a copy held in memory describes what the run left. One read from disk at this point
      // might already contain someone else's change, so the version stays null and
      // restore_plan_run_backup skips its comparison.
      if (left.source == "write_through_cache") version = Value(left.base.describe());
    } catch (const std::exception&) {
      // nothing loaded, nothing written
    }
    report.set("dataset_version", std::move(version));
  }
  return report;
}

// A preflight: the plan run on an in-memory copy of the dataset, never on the dataset itself.
Value run_on_preflight_copy(const fs::path& yaml_path, const Value& items, const GuiToolBridge& bridge,
                            const std::optional<std::string>& date_str, bool with_run_keys) {
  FileStore& store = bridge.store();
  std::error_code ec;
  // Tested first so that a missing file gets its own code; failures to load a file that is there
  // are reported separately below.
  if (!fs::is_regular_file(yaml_path, ec)) {
    const std::string message = "YAML file not found: " + yaml_path.string();
    return refuse_whole(items, "yaml_not_found", message, message, with_run_keys);
  }
  ValuePtr document;
  try {
    document = store.load_current_version(yaml_path);
  } catch (const std::exception& e) {
    return refuse_whole(items, "yaml_load_failed", e.what(), std::string("Failed to load YAML: ") + e.what(),
                        with_run_keys);
  }

  // The copy sits where a managed dataset would, so the tools' path checks pass.
  std::optional<PreflightWorkspace> copy;
  try {
    // Built inside the try through an optional, so a failure becomes a refusal while a finished
    // workspace lives to the end of the function. The run and the test of the backup path below
    // both need it.
    copy.emplace(store, yaml_path, document ? *document : Value());
  } catch (const std::exception& e) {
    const std::string message = std::string("Preflight could not start: ") + e.what();
    return refuse_whole(items, "preflight_failed", message, message, with_run_keys);
  }
  Value report;
  {
    DiagnosticsSpan span("plan.preflight", vmap({{"yaml_path", yaml_path.string()},
                                                 {"batch_size", static_cast<std::int64_t>(items.size())}}));
    // The run gets the path of the copy; the real path goes along only so that rollbacks can be
    // checked against the real backups.
    report = run_plan_here(copy->yaml_path(), items, bridge, date_str, true, yaml_path);
  }
  // Backups the copy's tools made go with it: a restore point there would name no file.
  if (Value* backup = report.find("backup_path"); backup && backup->is_string())
    if (copy->holds(fs::path(std::string(backup->as_string())))) *backup = Value();
  return report;
}

}  // namespace

Value run_plan(FileStore& store, const fs::path& yaml_path_in, const Value& items_in, const GuiToolBridge* bridge_in,
               const std::optional<std::string>& date_str, std::string_view mode) {
  // Held by value here, because PlanRun keeps a reference to the list for the length of the run.
  const Value items = as_item_list(items_in);
  // Only this word, after trimming, selects a preflight; any other mode text executes the plan for
  // real.
  const bool preflight = trim_ascii_space(mode) == "preflight";
  // An empty plan succeeds before the bridge is looked at, and makes no backup.
  if (items.size() == 0) {
    Value report = vmap({{"ok", true},
                         {"blocked", false},
                         {"items", Value::make_list()},
                         {"stats", vmap({{"total", 0}, {"ok", 0}, {"blocked", 0}, {"remaining", 0}})},
                         {"summary", "No items to process."},
                         {"backup_path", Value()},
                         {"remaining_items", Value::make_list()}});
    return report;
  }
  const fs::path yaml_path = normalize_path(yaml_path_in);
  // Declared here so that a bridge made for this call lives until the run is over.
  std::optional<GuiToolBridge> own;
  const GuiToolBridge& bridge = bridge_over(store, bridge_in, own);
  // The preflight form of the tools writes whatever path it is given, without a
  // backup: a preflight of the dataset itself runs on a copy as well.
  if (preflight) return run_on_preflight_copy(yaml_path, items, bridge, date_str, true);
  return run_plan_here(yaml_path, items, bridge, date_str, false, fs::path());
}

Value preflight_plan(FileStore& store, const fs::path& yaml_path_in, const Value& items_in,
                     const GuiToolBridge* bridge_in, const std::optional<std::string>& date_str) {
  const Value items = as_item_list(items_in);
  if (items.size() == 0)
    return vmap({{"ok", true},
                 {"blocked", false},
                 {"items", Value::make_list()},
                 {"stats", vmap({{"total", 0}, {"ok", 0}, {"blocked", 0}})},
                 {"summary", "No items to validate."}});
  std::optional<GuiToolBridge> own;
  Value report = run_on_preflight_copy(normalize_path(yaml_path_in), items, bridge_over(store, bridge_in, own),
                                       date_str, false);
  // A completed run carries these keys and an early refusal does not; erasing them gives both the
  // same shape. A refusal for a mixed rollback also arrives with them.
  report.erase("backup_path");
  report.erase("remaining_items");
  if (Value* stats = report.find("stats")) stats->erase("remaining");
  return report;
}

// Reduces a run report, and the outcome of a restore if there was one, to plain counts. The
// report's stats are trusted first; where one is absent or not an integer, the count over the item
// reports stands in.
Value summarize_plan_execution(const Value& report, const Value& rollback_outcome) {
  const Value& stats = report.get("stats");
  const Value& items = report.get("items");
  std::int64_t counted_ok = 0, counted_blocked = 0, reports = 0;
  if (items.is_list()) {
    reports = static_cast<std::int64_t>(items.size());
    for (const Value& r : items.as_list()) {
      if (is_true(r.get("ok"))) ++counted_ok;
      if (is_true(r.get("blocked"))) ++counted_blocked;
    }
  }
  auto stat = [&](std::string_view key, std::int64_t fallback) {
    const Value& v = stats.get(key);
    return v.is_int() ? v.as_int() : fallback;
  };
  const std::int64_t total = stat("total", reports);
  const std::int64_t ok = stat("ok", counted_ok);
  const std::int64_t blocked = stat("blocked", counted_blocked);
  // Items that are neither ok nor blocked count as failed too: with total 5, ok 3 and blocked 1,
  // this is the larger of 1 and 2, so 2.
  const std::int64_t fail = std::max(blocked, total - ok);
  const bool attempted = is_true(rollback_outcome.get("attempted"));
  const bool rollback_ok = is_true(rollback_outcome.get("ok"));
  // After a restore the successful items are no longer in the dataset, so applied_count below
  // becomes 0 while ok_count still tells how many ran.
  const bool rolled_back = is_true(rollback_outcome.get("rolled_back")) || (attempted && rollback_ok);
  return vmap({{"total_count", total},
               {"ok_count", ok},
               {"blocked_count", blocked},
               {"fail_count", fail},
               {"applied_count", rolled_back ? 0 : ok},
               {"rollback_attempted", attempted},
               {"rollback_ok", rollback_ok},
               {"rollback_message", rollback_outcome.get("message").is_string() ? rollback_outcome.get("message")
                                                                                 : Value("")}});
}

// Puts back the backup named in a run's report, unless the dataset was changed from elsewhere. The
// outcome has the form summarize_plan_execution takes, plus left_applied: the items whose effect
// is still in the dataset.
Value restore_plan_run_backup(FileStore& store, const GuiToolBridge* bridge_in, const fs::path& yaml_path_in,
                              const Value& report, const std::optional<std::string>& request_backup_path) {
  const fs::path yaml_path = normalize_path(yaml_path_in);
  const Value& backup = report.get("backup_path");
  Value left_applied = Value::make_list();
  bool conflict = false;
  std::int64_t total = 0;
  if (report.get("items").is_list()) {
    for (const Value& r : report.get("items").as_list()) {
      ++total;
      if (is_true(r.get("ok"))) left_applied.push_back(r.get("item"));
      // One item refused for a write conflict is enough: the file had changed under the run.
      if (string_or_empty(r.get("error_code")) == "write_conflict") conflict = true;
    }
  }
  // Someone else wrote the dataset during the run or since: the backup holds
  // none of that change, so restoring it would throw the change away.
  if (!conflict && report.get("dataset_version").is_string()) {
    try {
      // Compares the file now with the version the run left. If the file cannot be read, that
      // counts as a change as well, so doubt leads to no restore.
      conflict = file_fingerprint(yaml_path).describe() != report.get("dataset_version").as_string();
    } catch (const std::exception&) {
      conflict = true;
    }
  }
  // Comes before the test for a backup, so a conflict is reported as such even when there is
  // nothing to restore.
  if (conflict) {
    const std::string message =
        "The dataset was changed by another program since the plan started; its backup was not restored, so that "
        "change is kept. Left applied: " +
        std::to_string(left_applied.size()) + " of " + std::to_string(total) + " item(s).";
    return vmap({{"attempted", false},
                 {"ok", false},
                 {"message", message},
                 {"backup_path", backup},
                 {"error_code", "write_conflict"},
                 {"left_applied", std::move(left_applied)}});
  }
  if (!backup.is_string() || backup.as_string().empty())
    return vmap({{"attempted", false},
                 {"ok", false},
                 {"message", "No backup to restore."},
                 {"backup_path", backup},
                 {"left_applied", std::move(left_applied)}});
  Value response;
  try {
    std::optional<GuiToolBridge> own;
    // A bridge over another store makes bridge_over throw; like any other exception here, that
    // becomes a failed outcome and does not reach the caller.
    response = execute_bridge_rollback(&bridge_over(store, bridge_in, own), yaml_path, backup, request_backup_path,
                                       "execute");
  } catch (const std::exception& e) {
    response = vmap({{"ok", false}, {"message", e.what()}});
  }
  if (is_true(response.get("ok")))
    return vmap({{"attempted", true},
                 {"ok", true},
                 {"message", "Restored " + backup.text()},
                 {"backup_path", backup},
                 {"left_applied", Value::make_list()}});
  // The restore failed, so the successful items still count as applied and are listed; after a
  // successful one the list is empty.
  Value outcome = vmap({{"attempted", true},
                        {"ok", false},
                        {"message", response.get("message").text()},
                        {"backup_path", backup},
                        {"left_applied", std::move(left_applied)}});
  if (response.get("error_code").is_string()) outcome.set("error_code", response.get("error_code"));
  return outcome;
}

// Keeps the full reports in their order; a report without an item list gives an empty list.
Value collect_blocked_items(const Value& report) {
  Value out = Value::make_list();
  const Value& items = report.get("items");
  if (!items.is_list()) return out;
  for (const Value& r : items.as_list())
    if (is_true(r.get("blocked"))) out.push_back(r);
  return out;
}

}  // namespace tundrel
