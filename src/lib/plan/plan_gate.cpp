/*
 * Decides whether plan items may be staged and returns the refusals as data. Both batch entry
 * points first lower the action names, then hand a list to run_batch, which checks each item's
 * shape, applies the rollback rule and calls the preflight function on what is left.
 * validate_plan_batch judges the list it is given. validate_stage_request first builds the plan as
 * it would stand after staging, judges that as a whole and accepts nothing if it has an error.
 * Inside, an item is known by its index in the list given to run_batch; the report Values are
 * built from the errors at the end.
 */
#include "lib/plan/plan_gate.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "lib/plan/plan_items.h"
#include "lib/base/helpers.h"
#include "lib/base/value_decoder.h"
#include "lib/dispatch/registry.h"

namespace tundrel {

namespace {

constexpr std::string_view ROLLBACK_ALONE = "Rollback must be the only item in a plan (clear other operations first).";

// Lower-cases without trimming, so a space around the name stays in the result. The temporary made
// by text() lives until the return statement ends, by which time ascii_lower has built its own
// string.
std::string lowered_action(const Value& item) {
  const Value& a = item.get("action");
  if (a.is_null()) return {};
  return ascii_lower(a.is_string() ? a.as_string() : std::string_view(a.text()));
}

// The items as they leave the gate: a valid action in the one lower-case form
// that the executor's phases match, so "Move" is never staged and then skipped.
Value with_normalized_actions(const Value& items) {
  Value out = items;
  if (!out.is_list()) return out;
  for (Value& item : out.as_list()) {
    if (!item.is_map()) continue;
    std::string action = lowered_action(item);
    // An action that is not valid keeps its spelling, so the error made for it later carries the
    // item as the caller wrote it.
    if (is_valid_plan_action(action) && item.get("action") != Value(action)) item.set("action", std::move(action));
  }
  return out;
}

}  // namespace

// Stops at the first failure: an item with both a bad box and a bad position reports the box
// alone.
std::optional<std::string> validate_plan_item(const Value& item) {
  std::string action = lowered_action(item);
  if (!is_valid_plan_action(action)) return "Unknown action: " + action;
  // A rollback names a backup and not a slot, so its box, position and record id go unchecked;
  // backup_path is left to the payload check.
  if (action == "rollback") return std::nullopt;

  const ValueField in(item);
  // Zero must pass, because build_edit_plan_item writes box 0 when it is given no box. An add is
  // held to a positive box by its payload check.
  auto box = in["box"].integer().at_least(0);
  if (!box) return box.message();
  auto position = in["position"].integer().at_least(1, "must be a positive integer");
  if (!position) return position.message();

  if (action == "move") {
    auto to_position = in["to_position"].positive_integer();
    if (!to_position) return to_position.message() + " for move";
    // Without to_box the move stays in its own box. From box 2, position 5, a to_position of 5 is
    // refused; with to_box 3 the same to_position names another slot and passes.
    std::int64_t target_box = *box;
    if (in["to_box"].present()) {
      auto to_box = in["to_box"].positive_integer();
      if (!to_box) return to_box.message();
      target_box = *to_box;
    }
    if (target_box == *box && *to_position == *position)
      return in["to_position"].message("must differ from position");
  }

  // An add is not asked for a record id, since its record does not exist yet; build_add_plan_item
  // writes null there.
  if (action == "edit" || action == "takeout" || action == "move") {
    auto record_id = in["record_id"].positive_integer();
    if (!record_id) return record_id.message();
  }
  return std::nullopt;
}

// The item's own fields form its key in the plan, while the payload describes the write, so this
// holds the two to the same box, position and record. Run validate_plan_item first: an unknown
// action is not refused here but falls through to the takeout checks.
std::optional<std::string> validate_plan_item_payload(const Value& item) {
  const ValueField payload = ValueField(item)["payload"];
  if (auto object = payload.object(); !object) return object.message();
  std::string action = lowered_action(item);

  if (action == "rollback") {
    if (auto path = payload["backup_path"].non_blank_text(); !path) return path.message();
    const ValueField event = payload["source_event"];
    // A null source_event is accepted, as the event is only extra information about the rollback;
    // any other value must be an object.
    if (!event.value().is_null())
      if (auto object = event.object(); !object) return object.message();
    return std::nullopt;
  }

  if (action == "add") {
    const ValueField positions = payload["positions"];
    if (auto list = positions.non_empty_list(); !list) return list.message();
    for (std::size_t i = 0; i < positions.value().size(); ++i)
      if (auto p = positions[i].positive_integer(); !p) return p.message();
    const ValueField box = payload["box"];
    if (auto b = box.positive_integer(); !b) return b.message();
    if (!(box.value() == item.get("box"))) return box.message("must match item.box");
    // The item's position is the part of an add that its key sees, so it has to be one of the
    // slots the payload fills. With positions [3, 4, 5] an item position of 4 passes and 6 is
    // refused.
    const List& list = positions.value().as_list();
    if (std::find(list.begin(), list.end(), item.get("position")) == list.end())
      return "item.position must be included in payload.positions";
    // The stored date under either name; the message names the canonical one.
    const ValueField stored = payload["stored_at"].present() ? payload["stored_at"] : payload["frozen_at"];
    if (!stored.non_blank_text()) return payload["stored_at"].message("is required");
    if (auto fields = payload["fields"].object(); !fields) return fields.message();
    return std::nullopt;
  }

  const ValueField record_id = payload["record_id"];
  if (auto id = record_id.positive_integer(); !id) return id.message();
  if (!(record_id.value() == item.get("record_id"))) return record_id.message("must match item.record_id");

  if (action == "edit") {
    // An edit without fields would change nothing, so at least one is required here; the add check
    // above asks for an object and no more.
    if (auto fields = payload["fields"].non_empty_object(); !fields) return fields.message();
    return std::nullopt;
  }

  // takeout and move
  const ValueField position = payload["position"];
  if (auto p = position.positive_integer(); !p) return p.message();
  if (!(position.value() == item.get("position"))) return position.message("must match item.position");
  if (auto date = payload["date_str"].non_blank_text(); !date) return date.message();
  if (action != "move") return std::nullopt;

  const ValueField to_position = payload["to_position"];
  if (auto p = to_position.positive_integer(); !p) return p.message();
  if (!(to_position.value() == item.get("to_position")))
    return to_position.message("must match item.to_position");
  const ValueField to_box = payload["to_box"];
  // The match works in one direction. A payload to_box of 3 passes when the item names no to_box,
  // but an item to_box of 3 is refused when the payload has none or another one.
  const bool payload_has_box = to_box.present();
  if (payload_has_box)
    if (auto b = to_box.positive_integer(); !b) return b.message();
  // The executor moves to the payload's box: an item naming another target box
  // than its payload would show one move and write another.
  if (is_present_value(item.get("to_box")) && !(payload_has_box && to_box.value() == item.get("to_box")))
    return to_box.message("must match item.to_box");
  // Repeats the same-slot test of validate_plan_item on the payload's own target, because this
  // function can also be called by itself. As there, a missing to_box means the box the item is
  // already in.
  const Value& target_box = payload_has_box ? to_box.value() : item.get("box");
  if (target_box == item.get("box") && to_position.value() == position.value())
    return to_position.message("must differ from payload.position");
  return std::nullopt;
}

namespace {

// One refusal, with kind "schema" or "preflight". The index stays empty when a preflight report
// matches no item, and for the collisions found before run_batch is called.
struct GateError {
  std::string kind;
  std::optional<std::size_t> index;  // into the items handed to the batch
  Value item;                        // the item itself
  std::string code;
  std::string message;
};

// Both index lists refer to the items given to run_batch and keep their order. Accepted is a
// subset of valid: it lacks the items that a preflight error was tied to.
struct BatchOutcome {
  std::vector<GateError> errors;
  std::vector<std::size_t> valid;
  std::vector<std::size_t> accepted;
  Value report;  // null when no preflight ran
};

// The error_code overload keeps a failing file lookup from throwing; such a path counts as no
// file, and run_batch then skips the preflight.
bool names_existing_file(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Runs the checks in stages, each working on what the one before left. When the preflight is
// switched off, has no function or finds no dataset file, the items that passed the shape checks
// are accepted as they are and the report stays null.
BatchOutcome run_batch(const List& items, const fs::path& yaml_path, const GuiToolBridge* bridge, bool run_preflight,
                       const PlanPreflightFn& preflight_fn) {
  BatchOutcome out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::optional<std::string> problem = validate_plan_item(items[i]);
    if (!problem) problem = validate_plan_item_payload(items[i]);
    if (problem)
      out.errors.push_back({"schema", i, items[i], "plan_validation_failed", std::move(*problem)});
    else
      out.valid.push_back(i);
  }

  // Only items that passed their shape checks count here. A rollback beside a takeout refuses
  // both, while a rollback beside a malformed item stays valid and the malformed one has its own
  // error.
  bool has_rollback = std::any_of(out.valid.begin(), out.valid.end(),
                                  [&](std::size_t i) { return lowered_action(items[i]) == "rollback"; });
  if (has_rollback && out.valid.size() > 1) {
    for (std::size_t i : out.valid)
      out.errors.push_back({"schema", i, items[i], "plan_validation_failed", std::string(ROLLBACK_ALONE)});
    // Clearing the list also stops the preflight below and leaves nothing to accept.
    out.valid.clear();
  }

  std::vector<std::size_t> preflight_blocked;
  if (run_preflight && preflight_fn && !out.valid.empty() && names_existing_file(yaml_path)) {
    // The preflight gets a closed-up list without the refused items, so its indexes differ from
    // ours. With valid = [0, 2, 3], handed[1] is items[2].
    Value handed = Value::make_list();
    handed.as_list().reserve(out.valid.size());
    for (std::size_t i : out.valid) handed.push_back(items[i]);
    std::optional<std::string> failure;
    try {
      out.report = preflight_fn(yaml_path, handed, bridge);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // A preflight that throws says nothing about single items. One error, tied to the first valid
    // item, stands for the whole failure, and the substitute report counts all n handed items as
    // blocked.
    if (failure) {
      std::string message = "Preflight exception: " + *failure;
      std::size_t first = out.valid.front();
      out.errors.push_back({"preflight", first, items[first], "plan_preflight_failed", message});
      preflight_blocked.push_back(first);
      auto n = static_cast<std::int64_t>(out.valid.size());
      out.report = vmap({{"ok", false},
                         {"blocked", true},
                         {"items", Value::make_list()},
                         {"stats", vmap({{"total", n}, {"ok", 0}, {"blocked", n}})},
                         {"summary", message}});
    } else {
      const Value& reports = out.report.get("items");
      if (reports.is_list()) {
        for (const Value& r : reports.as_list()) {
          if (!truthy(r.get("blocked"))) continue;
          GateError err{"preflight", std::nullopt, r.get("item"),
                        is_non_empty_value(r.get("error_code")) ? r.get("error_code").text()
                                                                : "plan_preflight_failed",
                        is_non_empty_value(r.get("message")) ? r.get("message").text()
                                                             : "Preflight validation failed"};
          // The index in a report counts within the handed list and is mapped back through valid:
          // with valid = [0, 2, 3], an item_index of 1 becomes 2. The range test comes first
          // because the number comes from the preflight function and is used as a subscript.
          const Value& idx = r.get("item_index");
          if (idx.is_int() && idx.as_int() >= 0 && static_cast<std::size_t>(idx.as_int()) < out.valid.size()) {
            err.index = out.valid[static_cast<std::size_t>(idx.as_int())];
          } else {
            // A report without a usable index: match it to the first equal item.
            for (std::size_t i : out.valid)
              if (items[i] == err.item) {
                err.index = i;
                break;
              }
          }
          // The caller's own item replaces the copy in the report, since validate_stage_request
          // later compares the key of this item. A report that matches nothing still adds its
          // error, but takes no item out of accepted.
          if (err.index) {
            err.item = items[*err.index];
            preflight_blocked.push_back(*err.index);
          }
          out.errors.push_back(std::move(err));
        }
      }
    }
  }

  // An item with two blocked reports is listed twice in preflight_blocked; this search drops it
  // just the same.
  for (std::size_t i : out.valid)
    if (std::find(preflight_blocked.begin(), preflight_blocked.end(), i) == preflight_blocked.end())
      out.accepted.push_back(i);
  return out;
}

Value error_value(const GateError& e) {
  return vmap({{"kind", e.kind}, {"item", e.item}, {"error_code", e.code}, {"message", e.message}});
}

Value blocked_item_value(const GateError& e) {
  const Value& item = e.item;
  return vmap({{"action", item.get("action")},
               {"record_id", item.get("record_id")},
               {"box", item.get("box")},
               {"position", item.get("position")},
               {"to_position", item.get("to_position")},
               {"to_box", item.get("to_box")},
               {"error_code", e.code},
               {"message", e.message}});
}

Value errors_value(const std::vector<const GateError*>& errors) {
  Value out = Value::make_list();
  for (const GateError* e : errors) out.push_back(error_value(*e));
  return out;
}

Value blocked_items_value(const std::vector<const GateError*>& errors) {
  Value out = Value::make_list();
  for (const GateError* e : errors) out.push_back(blocked_item_value(*e));
  return out;
}

// The result points into the given vector, which must outlive it and must not grow while the
// pointers are in use.
std::vector<const GateError*> pointers(const std::vector<GateError>& errors) {
  std::vector<const GateError*> out;
  for (const GateError& e : errors) out.push_back(&e);
  return out;
}

// Schema errors first, then preflight errors (each in the order found).
std::vector<const GateError*> ordered(std::vector<const GateError*> errors) {
  std::stable_partition(errors.begin(), errors.end(), [](const GateError* e) { return e->kind == "schema"; });
  return errors;
}

Value pick(const List& items, const std::vector<std::size_t>& indexes) {
  Value out = Value::make_list();
  for (std::size_t i : indexes) out.push_back(items[i]);
  return out;
}

// Returns a reference into the argument, so the argument must be a named value that outlives the
// use. Anything that is no list reads as an empty one.
const List& as_items(const Value& v) {
  static const List empty;
  return v.is_list() ? v.as_list() : empty;
}

}  // namespace

// The report can hold errors and accepted items together. Of three items where one has box -1 and
// the preflight finds nothing, valid and accepted are 2, blocked is 1 and ok is false.
Value validate_plan_batch(const Value& items, const fs::path& yaml_path, const GuiToolBridge* bridge,
                          bool run_preflight, const PlanPreflightFn& preflight_fn) {
  const Value normalized = with_normalized_actions(items);
  const List& list = as_items(normalized);
  BatchOutcome out = run_batch(list, yaml_path, bridge, run_preflight, preflight_fn);
  std::vector<const GateError*> errors = ordered(pointers(out.errors));
  // The blocked count is a count of errors, not of items, so it also includes reports that matched
  // no item.
  auto n_errors = static_cast<std::int64_t>(errors.size());
  return vmap({{"ok", errors.empty()},
               {"blocked", !errors.empty()},
               {"errors", errors_value(errors)},
               {"blocked_items", blocked_items_value(errors)},
               {"valid_items", pick(list, out.valid)},
               {"accepted_items", pick(list, out.accepted)},
               {"preflight_report", out.report},
               {"stats", vmap({{"total", static_cast<std::int64_t>(list.size())},
                               {"valid", static_cast<std::int64_t>(out.valid.size())},
                               {"accepted", static_cast<std::int64_t>(out.accepted.size())},
                               {"blocked", n_errors}})}});
}

namespace {

// One place in the plan as it would be after staging. The slots keep the order in which their keys
// first appear, staged items before new ones.
struct FutureSlot {
  PlanItemKey key;
  Value item;
  bool existed = false;
  Value existing;                            // the staged value, when existed
  bool touched = false;                      // an incoming item changed it
  std::optional<std::size_t> incoming_self;  // the slot holds this incoming item itself
};

std::size_t find_slot(const std::vector<FutureSlot>& slots, const PlanItemKey& key) {
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (slots[i].key == key) return i;
  return NO_PLAN_ITEM;
}

// The total adds the two input lists as they came, while future_total counts slots. Three staged
// items and two incoming ones, one of which replaces a staged item, give total 5 and future_total
// 4.
Value stage_stats(std::size_t existing, std::size_t incoming, std::size_t future_total, std::size_t accepted,
                  std::size_t noop, std::size_t blocked) {
  auto i = [](std::size_t n) { return static_cast<std::int64_t>(n); };
  return vmap({{"existing", i(existing)},
               {"incoming", i(incoming)},
               {"future_total", i(future_total)},
               {"total", i(existing + incoming)},
               {"accepted", i(accepted)},
               {"noop", i(noop)},
               {"blocked", i(blocked)}});
}

}  // namespace

// The request succeeds or fails as a whole. It refuses add collisions, lays the incoming items
// over the staged ones, runs the full result through run_batch, and names the slots whose value
// really changed as accepted.
Value validate_stage_request(const Value& existing_items, const Value& incoming_items, const fs::path& yaml_path,
                             const GuiToolBridge* bridge, bool run_preflight, const PlanPreflightFn& preflight_fn) {
  const Value existing_normalized = with_normalized_actions(existing_items);
  const Value incoming_normalized = with_normalized_actions(incoming_items);
  const List& existing = as_items(existing_normalized);
  const List& incoming = as_items(incoming_normalized);

  // An add whose first slot is already claimed by a staged add: refused before
  // the dataset is even loaded.
  std::vector<GateError> collisions;
  // Compares incoming adds with staged ones only. Even an add identical to a staged one is refused
  // here, so it never reaches the no-op test further down.
  for (const Value& item : incoming) {
    if (lowered_action(item) != "add") continue;
    PlanItemKey key = item_key(item);
    bool claimed = std::any_of(existing.begin(), existing.end(), [&](const Value& staged) {
      return lowered_action(staged) == "add" && item_key(staged) == key;
    });
    if (claimed)
      collisions.push_back({"preflight", std::nullopt, item, "position_conflict",
                            "Position " + item.get("position").text() + " in box " + item.get("box").text() +
                                " is already claimed by a staged add operation"});
  }
  if (!collisions.empty()) {
    auto errs = pointers(collisions);
    return vmap({{"ok", false},
                 {"blocked", true},
                 {"errors", errors_value(errs)},
                 {"blocked_items", blocked_items_value(errs)},
                 {"accepted_items", Value::make_list()},
                 {"noop_items", Value::make_list()},
                 {"preflight_report", Value()},
                 {"stats", stage_stats(existing.size(), incoming.size(), existing.size(), 0, 0, errs.size())}});
  }

  // The plan as PlanStore::add would leave it.
  std::vector<FutureSlot> slots;
  for (const Value& item : existing) {
    PlanItemKey key = item_key(item);
    std::size_t at = find_slot(slots, key);
    if (at == NO_PLAN_ITEM) {
      slots.push_back({std::move(key), item, true, item, false, std::nullopt});
    } else {
      // If the snapshot holds a key twice, the later item wins but keeps the earlier one's place,
      // and it becomes the value that changes are measured against.
      slots[at].item = item;
      slots[at].existing = item;
    }
  }
  Value noop_items = Value::make_list();
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    PlanItemKey key = item_key(incoming[i]);
    std::size_t at = find_slot(slots, key);
    bool merged = false;
    // Lays the item over the slot's current value, which may come from an earlier item of this
    // same request, so several edits of one record add up.
    Value candidate = stage_over(at == NO_PLAN_ITEM ? nullptr : &slots[at].item, incoming[i], &merged);
    // Equality is tested on the merged result. Staging the field a = 1 over an otherwise equal
    // edit that already holds a = 1 and b = 2 changes nothing, and the item goes to noop_items.
    if (at != NO_PLAN_ITEM && candidate == slots[at].item) {
      noop_items.push_back(incoming[i]);
      continue;
    }
    if (at == NO_PLAN_ITEM) {
      slots.push_back({std::move(key), Value(), false, Value(), false, std::nullopt});
      at = slots.size() - 1;
    }
    slots[at].item = std::move(candidate);
    slots[at].touched = true;
    // A merged edit also carries fields staged earlier, so an error in it need not come from this
    // request; the mark is therefore removed, even if an earlier incoming item had set it.
    slots[at].incoming_self = merged ? std::nullopt : std::optional<std::size_t>(i);
  }

  // One entry is added per slot in slot order, so an index in a run_batch error is also an index
  // into slots. The error handling below depends on this.
  List future;
  future.reserve(slots.size());
  Value accepted = Value::make_list();
  std::vector<PlanItemKey> request_keys;
  for (const FutureSlot& s : slots) {
    future.push_back(s.item);
    // Touched alone is not enough: two incoming edits may change a field from 1 to 2 and back to
    // 1. Such a slot equals its staged value again and is not accepted.
    if (s.touched && (!s.existed || !(s.item == s.existing))) {
      accepted.push_back(s.item);
      request_keys.push_back(s.key);
    }
  }
  // The keys of no-op items count as part of the request, so that staging a blocked item again
  // reports that item's error.
  for (const Value& n : as_items(noop_items)) request_keys.push_back(item_key(n));

  BatchOutcome out = run_batch(future, yaml_path, bridge, run_preflight, preflight_fn);
  std::size_t noop_count = noop_items.size();

  if (!out.errors.empty()) {
    // Any error in the future plan refuses the request, but the report tries to show the caller's
    // own. First come errors in slots that hold an incoming item itself, then errors whose key the
    // request named, then all of them, so a refusal is never left without a reason.
    std::vector<const GateError*> own;
    for (const GateError& e : out.errors)
      if (e.index && slots[*e.index].incoming_self) own.push_back(&e);
    if (own.empty())
      for (const GateError& e : out.errors) {
        PlanItemKey key = item_key(e.item);
        if (std::find(request_keys.begin(), request_keys.end(), key) != request_keys.end()) own.push_back(&e);
      }
    if (own.empty()) own = pointers(out.errors);
    own = ordered(std::move(own));
    return vmap({{"ok", false},
                 {"blocked", true},
                 {"errors", errors_value(own)},
                 {"blocked_items", blocked_items_value(own)},
                 {"accepted_items", Value::make_list()},
                 {"noop_items", std::move(noop_items)},
                 {"preflight_report", out.report},
                 {"stats", stage_stats(existing.size(), incoming.size(), future.size(), 0, noop_count, own.size())}});
  }

  // Taken before the list is moved: a braced list is evaluated from left to right, so accepted is
  // already moved from when the stats are built. The no-op count is saved earlier for the same
  // reason.
  std::size_t accepted_count = accepted.size();
  return vmap({{"ok", true},
               {"blocked", false},
               {"errors", Value::make_list()},
               {"blocked_items", Value::make_list()},
               {"accepted_items", std::move(accepted)},
               {"noop_items", std::move(noop_items)},
               {"preflight_report", out.report},
               {"stats", stage_stats(existing.size(), incoming.size(), future.size(), accepted_count, noop_count, 0)}});
}

}  // namespace tundrel
