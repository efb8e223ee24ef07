/*
 * Takes records out of their storage slots or moves them to other slots, as one all-or-nothing
 * write per request. The tool entry points check each request entry against the loaded document
 * and hand compact entries plus that same document to the engine. The engine parses the entries,
 * plans the whole request without touching the data, and returns a preview on a dry run. Otherwise
 * it applies the plan to a normalised copy, validates the copy and writes it once. The loaded
 * document stays unmodified throughout, since plans, previews and audit details keep reading from
 * it.
 */
#include "lib/tools/takeout_move.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/document/box_layout.h"
#include "lib/base/errors.h"
#include "lib/document/field_definitions.h"
#include "lib/document/record_walk.h"
#include "lib/base/helpers.h"
#include "lib/base/value_decoder.h"
#include "lib/tool_api/position_render.h"
#include "lib/tool_api/record_search.h"
#include "lib/tool_api/tool_inputs.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tool_api/write_gate.h"
#include "lib/validation/validation.h"

namespace tundrel {

namespace {

// Headline for both refusals of a request, entries that do not parse and entries that do not plan;
// the individual reasons travel in the errors list beside it.
constexpr std::string_view PLAN_FAILED_MESSAGE = "Takeout/move parameter validation failed";


std::string num(std::int64_t v) { return std::to_string(v); }

// Integer id of a record, or nullopt (bools and non-whole numbers are no ids).
std::optional<std::int64_t> integer_id(const Value& v) {
  if (v.is_int()) return v.as_int();
  return std::nullopt;
}

// Used for boxes and positions, where nullopt means that the record holds no usable slot. A null,
// a float such as 3.0 or a text value all end up there.
std::optional<std::int64_t> int_field(const Value& v) {
  if (v.is_int()) return v.as_int();
  return std::nullopt;
}

// --- The engine's own pieces ------------------------------------------------

struct Operation {
  // Place in the loaded inventory. The write step uses the same index on the candidate's
  // inventory, so both lists must hold the records in the same order.
  std::size_t idx = 0;
  std::int64_t record_id = 0;
  // Points into the loaded document and is not owned, so that document must outlive the plan. It
  // shows the record before the request, even after an earlier entry has moved it in the
  // simulation.
  const Value* record = nullptr;  // as loaded
  std::int64_t position = 0;      // the source
  Value old_position;
  Value new_position;
  // Filled for moves alone. to_box is set just when the entry named a box, while to_box_effective
  // holds the box the record really lands in, named or not.
  std::optional<std::int64_t> to_position;
  std::optional<std::int64_t> to_box;
  Value from_box;  // the record's box before the request
  Value to_box_effective;
  std::size_t entry = 0;  // the request entry it came from

  Value to_value() const {
    Value out = vmap({{"idx", static_cast<std::int64_t>(idx)},
                      {"record_id", record_id},
                      {"record", record ? *record : Value()},
                      {"position", position},
                      {"old_position", old_position},
                      {"new_position", new_position}});
    // The keys are left out rather than set to null, so a takeout has neither and a move without a
    // named box has no to_box.
    if (to_position) out.set("to_position", *to_position);
    if (to_box) out.set("to_box", *to_box);
    return out;
  }
};

// Result of planning. Refusals are gathered instead of stopping at the first, so operations may be
// filled while errors is not empty. Such a plan must not be applied: the engine checks errors
// before it goes on.
struct Plan {
  std::vector<Operation> operations;
  std::vector<std::string> errors;
  std::vector<EntryError> entry_errors;  // the errors that belong to one entry
  // Moves: per inventory index, the simulated slot and the queued events.
  std::map<std::size_t, std::pair<Value, Value>> simulated;  // idx -> (box, position)
  // A record moved twice in one request has one simulated slot, the last, but two events here, so
  // that its history shows each step.
  std::map<std::size_t, std::vector<Value>> events;          // idx -> events in entry order
  std::vector<std::size_t> touched;                          // first-touch order

  // Records one refusal twice: as plain text, and tied to its entry and record. Problems that
  // belong to no single entry, such as a slot already shared by two records, are pushed to errors
  // directly. The text is copied first and moved last, so the two lines cannot be swapped.
  void refuse(std::size_t entry, std::int64_t record_id, std::string text) {
    entry_errors.push_back({entry, std::string(error_codes::VALIDATION_FAILED), text, Value(record_id)});
    errors.push_back(std::move(text));
  }
};

Value record_box(const Value& record) { return record.get("box"); }

struct SlotHash {
  // Folds box and position into one number, for example box 2 position 5 gives 2,000,011. Two
  // slots can share a number, as box 1 position 1,000,004 and box 2 position 1 do. That costs only
  // a longer lookup, because the table still compares the full pair.
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& slot) const noexcept {
    return std::hash<std::int64_t>()(slot.first * 1'000'003 + slot.second);
  }
};

// Record places by integer id, the first record of an id winning: a sorted
// array, one allocation where a hash table takes one per record.
class IdIndex {
 public:
  void reserve(std::size_t n) { items_.reserve(n); }
  void add(std::int64_t id, std::size_t place) { items_.emplace_back(id, place); }
  // After the last add. Equal ids keep the order they were added in.
  void seal() {
    // Compares ids alone, and the sort is stable, so the place added first stays in front. Adding
    // (7,0), (3,1), (7,2) gives (3,1), (7,0), (7,2), and find(7) returns 0. Comparing whole pairs
    // would tie the winner to the place value instead of the order of adding. Input that is
    // already in order skips the sort.
    auto by_id = [](const Item& a, const Item& b) { return a.first < b.first; };
    if (!std::is_sorted(items_.begin(), items_.end(), by_id)) std::stable_sort(items_.begin(), items_.end(), by_id);
  }
  std::optional<std::size_t> find(std::int64_t id) const {
    // Binary search, valid only after seal(). It lands on the first item not below the id, which
    // is the first of any equal ids. The check that follows tells a hit from the next larger id or
    // the end.
    auto it = std::lower_bound(items_.begin(), items_.end(), id,
                               [](const Item& a, std::int64_t b) { return a.first < b; });
    if (it == items_.end() || it->first != id) return std::nullopt;
    return it->second;
  }

 private:
  using Item = std::pair<std::int64_t, std::size_t>;
  std::vector<Item> items_;
};

// Exact id matches (as find_record_by_id) without a scan per entry; the first
// record of an id wins, as in a scan.
IdIndex index_records_by_id(const Value& records) {
  IdIndex by_id;
  // An empty index needs no seal, and every lookup in it finds nothing.
  if (!records.is_list()) return by_id;
  const List& list = records.as_list();
  by_id.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    prefetch_records_ahead(list, i);
    const Value& id = list[i].get("id");
    std::optional<std::int64_t> key;
    if (id.is_int()) {
      key = id.as_int();
    } else if (id.is_float()) {
      const double d = id.as_float();
      // A float id counts when it is finite and whole: 5.0 is indexed as 5, 5.5 is left out. The
      // bound of 9.0e18 lies below the largest 64-bit integer, about 9.22e18, so the cast cannot
      // go out of range. A record without a usable id is skipped, but i still counts it, so places
      // remain true list indexes.
      if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e18) key = static_cast<std::int64_t>(d);
    }
    if (key) by_id.add(*key, i);
  }
  by_id.seal();
  return by_id;
}

std::string range_text(const std::pair<std::int64_t, std::int64_t>& range) {
  return num(range.first) + "-" + num(range.second);
}

bool in_range(std::int64_t p, const std::pair<std::int64_t, std::int64_t>& range) {
  // Both ends belong to the range: with 1-81, positions 1 and 81 pass while 0 and 82 do not.
  return p >= range.first && p <= range.second;
}

// Plans takeouts. Each entry passes through the checks in order and yields either one refusal or
// one operation, and a refused entry does not stop the later ones from being checked. Nothing is
// simulated here, since taking a tube out cannot block another entry.
Plan plan_takeout(const std::vector<BatchEntry>& entries, const Value& records, const Value& layout) {
  Plan plan;
  const auto range = get_position_range(layout);
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  const auto by_id = index_records_by_id(records);
  const List& list = records.as_list();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const BatchEntry& e = entries[i];
    const std::string row = "Row " + num(static_cast<std::int64_t>(i + 1));
    const std::string id_text = "ID " + num(e.record_id);
    // One part is a bare id, two parts are id:position. Anything longer carries a target and
    // belongs to a move.
    if (e.arity() != 1 && e.arity() != 2) {
      plan.refuse(i, e.record_id, row + ": non-move entries must use id or id:position");
      continue;
    }
    const std::optional<std::size_t> found = by_id.find(e.record_id);
    if (!found) {
      plan.refuse(i, e.record_id, id_text + ": record not found");
      continue;
    }
    const Value& record = list[*found];
    const Value& current = record.get("position");
    std::int64_t position = 0;
    if (e.position) {
      position = *e.position;
      if (!in_range(position, range)) {
        plan.refuse(i, e.record_id, id_text + ": position " + num(position) + " must be within " + range_text(range));
        continue;
      }
      // A stated position must equal the stored one, so that a stale request cannot empty a slot
      // the record has since left. A null stored position is let through, which makes the stated
      // position the sole source for the history event.
      if (!current.is_null() && !(current.is_int() && current.as_int() == position)) {
        plan.refuse(i, e.record_id, id_text + ": position " + num(position) + " does not match current position " +
                    current.text());
        continue;
      }
    } else {
      // A bare id takes its position from the record, so here a null or non-integer position has
      // to be refused.
      auto c = int_field(current);
      if (!c) {
        plan.refuse(i, e.record_id, id_text + ": record has no active position; please use id:position");
        continue;
      }
      position = *c;
      if (!in_range(position, range)) {
        plan.refuse(i, e.record_id, id_text + ": position " + num(position) + " must be within " + range_text(range));
        continue;
      }
    }
    // The key is the resolved position, so "7" and "7:3" count as duplicates when record 7 stands
    // at 3. For a record with a null position, 7:3 and 7:4 are different keys and both pass,
    // giving one record two operations.
    if (!seen.insert({e.record_id, position}).second) {
      plan.refuse(i, e.record_id, id_text + ": duplicate position " + num(position) + " in this batch");
      continue;
    }
    Operation op;
    op.idx = *found;
    op.record_id = e.record_id;
    op.record = &record;
    op.position = position;
    op.old_position = current;
    op.new_position = Value();
    op.from_box = record_box(record);
    op.entry = i;
    plan.operations.push_back(std::move(op));
  }
  return plan;
}

// Plans moves by playing the entries in order on a simulated box map, so each entry sees the
// result of the ones before it. With record 10 at position 1 and record 11 at position 2, the
// order 11: 2->3, 10: 1->2 works, while the reverse is refused because 2 is still occupied. A
// direct swap is refused likewise and needs a free slot as a stopover.
Plan plan_move(const std::vector<BatchEntry>& entries, const Value& records, const Value& layout,
               const std::string& date) {
  Plan plan;
  const auto range = get_position_range(layout);
  const std::vector<std::int64_t> box_numbers = get_box_numbers(layout);
  const std::set<std::int64_t> boxes(box_numbers.begin(), box_numbers.end());

  // The simulation: who owns each occupied slot, and each record's slot.
  const List& list = records.as_list();
  // Looked up only, never walked in order: a hash table spares a tree node per record.
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::size_t, SlotHash> owner;
  owner.reserve(list.size());
  std::vector<std::optional<std::int64_t>> sim_box(list.size()), sim_pos(list.size());
  std::set<std::pair<std::int64_t, std::int64_t>> conflicting;
  for (std::size_t i = 0; i < list.size(); ++i) {
    prefetch_records_ahead(list, i);
    const Value& r = list[i];
    sim_box[i] = int_field(r.get("box"));
    sim_pos[i] = int_field(r.get("position"));
    // A record lacking an integer box or position occupies no slot, so it can neither block a
    // target nor conflict.
    if (!sim_box[i] || !sim_pos[i]) continue;
    auto key = std::make_pair(*sim_box[i], *sim_pos[i]);
    // emplace keeps the first owner and fails for later records in the same slot. The second set
    // lets each such slot be reported once, so three records in one slot give one error, not two.
    // The whole inventory is scanned, so a conflict between records the request does not name also
    // stops the move.
    if (!owner.emplace(key, i).second && conflicting.insert(key).second)
      plan.errors.push_back("Box " + num(key.first) + " position " + num(key.second) +
                            " is already conflicting; cannot execute move");
  }

  const auto by_id = index_records_by_id(records);

  std::set<std::size_t> touched;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const BatchEntry& e = entries[n];
    const std::string row = "Row " + num(static_cast<std::int64_t>(n + 1));
    // Must come before the two dereferences below, which rely on both positions being present.
    if (e.arity() < 3) {
      plan.refuse(n, e.record_id, row + ": move requires id:from->to format");
      continue;
    }
    const std::string prefix = row + " ID " + num(e.record_id) + ": ";
    const std::int64_t from = *e.position;
    const std::int64_t to = *e.to_position;
    // The range checks do not depend on each other, so they are all run and one entry can report
    // up to three errors. The later checks build on one another and stop at the first.
    bool bad = false;
    if (!in_range(from, range)) {
      plan.refuse(n, e.record_id, prefix + "source position " + num(from) + " must be within " + range_text(range));
      bad = true;
    }
    if (!in_range(to, range)) {
      plan.refuse(n, e.record_id, prefix + "target position " + num(to) + " must be within " + range_text(range));
      bad = true;
    }
    if (e.to_box && !boxes.count(*e.to_box)) {
      plan.refuse(n, e.record_id, prefix + "target box " + num(*e.to_box) + " out of range (" +
                  format_box_constraint(layout) + ")");
      bad = true;
    }
    if (bad) continue;
    const std::optional<std::size_t> found = by_id.find(e.record_id);
    if (!found) {
      plan.refuse(n, e.record_id, prefix + "record not found");
      continue;
    }
    const std::size_t idx = *found;
    const std::optional<std::int64_t> current_box = sim_box[idx];
    // A move crosses boxes when it names a box other than the record's current one, or when the
    // record has no integer box yet. For a record in box 2, naming box 2 is no crossing, so 4->4
    // is refused below; naming box 3 makes 4->4 a real move.
    const bool cross = e.to_box && (!current_box || *e.to_box != *current_box);
    if (!cross && from == to) {
      plan.refuse(n, e.record_id, prefix + "source and target positions must differ for move");
      continue;
    }
    if (!sim_pos[idx]) {
      plan.refuse(n, e.record_id, prefix + "record has no active position");
      continue;
    }
    // Compared with the simulated position, not the loaded one. After 7: 1->2, a second entry for
    // record 7 must start from 2.
    if (*sim_pos[idx] != from) {
      plan.refuse(n, e.record_id, prefix + "source position " + num(from) + " does not match current " +
                  num(*sim_pos[idx]));
      continue;
    }
    if (!cross && !current_box) {
      // A record without an integer box has no slot to move within.
      plan.refuse(n, e.record_id, prefix + "record has no active position");
      continue;
    }
    const std::int64_t target_box = cross ? *e.to_box : *current_box;
    auto target = std::make_pair(target_box, to);
    // The target has to be free at this point of the simulation. If its owner was itself moved
    // earlier in this request, the message says so, since the loaded data would show that slot as
    // empty or held by another record. A refused entry leaves the simulation as it was, and later
    // entries are judged on that state.
    if (auto it = owner.find(target); it != owner.end()) {
      if (it->second == idx)
        plan.refuse(n, e.record_id, prefix + "target position " + num(to) + " already belongs to this record");
      else if (touched.count(it->second))
        plan.refuse(n, e.record_id, prefix + "target position " + num(to) + " has already been moved in this request");
      else
        plan.refuse(n, e.record_id, prefix + "target box " + num(target_box) + " position " + num(to) +
                    " is occupied by record #" + list[it->second].get("id").text());
      continue;
    }

    // Apply to the simulation.
    if (current_box) {
      auto source = std::make_pair(*current_box, from);
      // The slot is freed only if this record is its registered owner. In a slot shared by several
      // records the map holds just the first, and erasing it on behalf of another would make an
      // occupied slot look free.
      if (auto it = owner.find(source); it != owner.end() && it->second == idx) owner.erase(it);
    }
    owner[target] = idx;
    sim_pos[idx] = to;
    sim_box[idx] = target_box;
    // Keeps first-touch order without repeats, so the write step handles each record once however
    // many entries moved it.
    if (touched.insert(idx).second) plan.touched.push_back(idx);
    plan.simulated[idx] = {Value(target_box), Value(to)};

    Value event = vmap({{"date", date},
                        {"action", "move"},
                        {"positions", vlist({from})},
                        {"from_position", from},
                        {"to_position", to}});
    if (cross) {
      // Boxes are written to the event only when they change. Without an integer box the raw
      // stored value is kept, so the history still shows what was there.
      event.set("from_box", current_box ? Value(*current_box) : list[idx].get("box"));
      event.set("to_box", *e.to_box);
    }
    plan.events[idx].push_back(std::move(event));

    Operation op;
    op.idx = idx;
    op.record_id = e.record_id;
    op.record = &list[idx];
    op.position = from;
    // The source of this step, which for a second move of the same record is the simulated
    // position rather than the stored one. After 1->2 and 2->3 the preview lists old positions 1
    // and 2.
    op.old_position = from;
    op.new_position = to;
    op.to_position = to;
    op.to_box = e.to_box;
    op.from_box = record_box(list[idx]);
    op.to_box_effective = Value(target_box);
    op.entry = n;
    plan.operations.push_back(std::move(op));
  }
  return plan;
}

// Turns the operations into the response's preview, one item per operation and in entry order. It
// reads the records as loaded, so it describes the request the same way on a dry run and on a real
// write.
Value build_preview(const std::string& date, std::string_view action, const std::vector<Operation>& ops) {
  Value items = Value::make_list();
  items.as_list().reserve(ops.size());
  for (const auto& op : ops) {
    Value item = vmap({{"record_id", op.record_id},
                       {"cell_line", op.record->get("cell_line")},
                       {"short_name", op.record->get("short_name")},
                       {"box", op.from_box},
                       {"position", op.position},
                       {"old_position", op.old_position},
                       {"new_position", op.new_position}});
    if (op.to_position) item.set("to_position", *op.to_position);
    // Without it a cross-box preview would not say where the tube goes.
    if (op.to_box) item.set("to_box", *op.to_box);
    items.push_back(std::move(item));
  }
  const bool move = action == "move";
  return vmap({{"date", date},
               {"action_en", action},
               // A field of the response callers already read; a window
               // words the action from action_en in its own language.
               {"action_cn", move ? "移动" : "取出"},
               {"count", static_cast<std::int64_t>(ops.size())},
               {"operations", std::move(items)}});
}

// Signals that a record or list has the wrong shape for a history event. The engine catches it
// around the apply step and answers with an integrity failure before anything is written.
[[noreturn]] void refuse_history(const std::string& text) {
  throw WriteRefusedError(std::string(error_codes::INTEGRITY_VALIDATION_FAILED), text);
}

}  // namespace

// --- History ------------------------------------------------------------------

void append_storage_events(Value& record, Value events) {
  // Appends one event or a list of events to a record in place. A refusal can come after the
  // record has already been changed, so callers should work on a copy they can discard, as the
  // engine does with its candidate.
  if (!record.is_map()) refuse_history("Record receiving history events must be a mapping");
  Map& m = record.as_map();
  // Carries the older key over on first write: a record with thaw_events [a] that receives event b
  // ends with storage_events [a, b] and no thaw_events. When storage_events already exists, it is
  // the list that is kept.
  if (!m.contains("storage_events")) {
    if (const Value* legacy = m.find("thaw_events"))
      m.set("storage_events", *legacy);
    else
      m.set("storage_events", Value::make_list());
  }
  m.erase("thaw_events");
  Value& list = m["storage_events"];
  if (!list.is_list()) refuse_history("storage_events must be a list");
  if (events.is_list()) {
    for (auto& e : events.as_list()) list.push_back(std::move(e));
  } else {
    list.push_back(std::move(events));
  }
}

// --- The engine -----------------------------------------------------------------

Value takeout_move_engine(const fs::path& yaml_path, const Value& entries, const Value& date_str, const Value& action,
                          const ToolCallContext& ctx, std::string_view tool_name, const LoadedDocument* preloaded) {
  auto normalized_action = normalize_action(action);
  // An action that does not normalise is labelled takeout here, so the call has an audit action
  // from the start. The gate below still receives the action exactly as given.
  const std::string audit_action(normalized_action ? *normalized_action : std::string_view("takeout"));
  const bool is_move = audit_action == "move";

  WriteCall call = make_write_call(yaml_path, audit_action, std::string(tool_name), ctx);
  // The arguments as received, so a failure is tied to what the caller sent. Just before the write
  // they are replaced by the parsed entries and the normalised date and action.
  call.tool_input = vmap({{"entries", entries},
                          {"date", date_str},
                          {"action", action},
                          {"dry_run", ctx.dry_run},
                          {"execution_mode", ctx.execution_mode.empty() ? Value() : Value(ctx.execution_mode)},
                          {"request_backup_path",
                           ctx.request_backup_path ? Value(*ctx.request_backup_path) : Value()}});

  // Declared outside the guarded body because call.before_data will point into it, and the call is
  // still in use around that body.
  LoadedDocument own;
  return run_write_tool_guarded(call, [&]() -> Value {
    Value gate = validate_write_tool_call(call, vmap({{"date_str", date_str}, {"entries", entries}, {"action", action}}));
    if (!gate.get("ok").as_bool()) return gate;

    // Load and normalise field options.
    const LoadedDocument* loaded = preloaded;
    // A caller that has already loaded the document passes it in, which keeps its checks and this
    // write on the same base. Otherwise it is loaded here, and a load error becomes a failure
    // response.
    if (!loaded) {
      try {
        own = call.ctx.store().load_yaml_with_base(yaml_path, /*readonly=*/true);
      } catch (const std::exception& e) {
        return failure_result(call, make_failure(error_codes::LOAD_FAILED,
                                                 std::string("Failed to load YAML file: ") + e.what(),
                                                 failure_details(call.action, vmap({{"load_error", e.what()}}))));
      }
      loaded = &own;
    }
    const Value& doc = loaded->document();
    call.before_data = &doc;
    Value norm = normalize_field_options_policy_data(doc);
    if (!norm.get("ok").as_bool()) {
      const Value& code = norm.get("error_code");
      FailureInfo f = make_failure(code.is_string() ? code.as_string() : error_codes::NORMALIZE_FAILED,
                                   norm.get("message").is_string() ? std::string(norm.get("message").as_string())
                                                                   : "Failed to normalize field options policy.",
                                   failure_details(call.action, norm.get("details")));
      return failure_result(call, f);
    }
    // From here on there are two documents: doc is the state before the request and is only read,
    // while candidate is the normalised copy that receives the changes and is written.
    Value candidate = std::move(norm["data"]);
    const Value& layout = document_layout(doc);
    const Value& records = doc.get("inventory");

    // Normalise the entries.
    std::vector<BatchEntry> batch;
    {
      std::vector<std::string> errors;
      std::vector<EntryError> entry_errors;
      // Text is parsed as a whole, so a fault in it gives one error tied to no entry. List items
      // are parsed one at a time and each bad one is reported: a bad second item gives "Row 2" in
      // the text and index 1 in the entry error.
      if (entries.is_string()) {
        try {
          batch = parse_batch_entries(entries.as_string(), layout);
        } catch (const TundrelError& e) {
          errors.push_back(e.what());
        }
      } else {
        const List* items = nullptr;
        List single;
        if (entries.is_list()) {
          items = &entries.as_list();
        } else {
          // A lone entry that is not wrapped in a list is treated as a list of one.
          single.push_back(entries);
          items = &single;
        }
        batch.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
          try {
            batch.push_back(coerce_batch_entry((*items)[i], layout));
          } catch (const TundrelError& e) {
            errors.push_back("Row " + num(static_cast<std::int64_t>(i + 1)) + ": " + e.what());
            entry_errors.push_back({i, std::string(error_codes::VALIDATION_FAILED), errors.back(), Value()});
          }
        }
      }
      // Stopping on any error also keeps batch in step with the request's list: a failed item adds
      // nothing to batch, and the entry indexes used in planning would shift after it.
      if (!errors.empty()) {
        FailureInfo f = make_failure(error_codes::VALIDATION_FAILED, std::string(PLAN_FAILED_MESSAGE),
                                     failure_details(call.action, vmap({{"error_count",
                                                                         static_cast<std::int64_t>(errors.size())}})));
        Value texts = Value::make_list();
        for (auto& t : errors) texts.push_back(std::move(t));
        f.errors = std::move(texts);
        attach_entry_errors(f, entry_errors);
        return failure_result(call, f);
      }
    }

    // Plan the whole request.
    const std::string date = parse_date(date_str) ? parse_date(date_str)->to_string() : date_str.text();
    Plan plan = is_move ? plan_move(batch, records, layout, date) : plan_takeout(batch, records, layout);
    // One refused entry refuses the whole request. The operations that did plan are still
    // returned, so the caller can see which entries were acceptable.
    if (!plan.errors.empty()) {
      FailureInfo f = make_failure(
          error_codes::VALIDATION_FAILED, std::string(PLAN_FAILED_MESSAGE),
          failure_details(call.action, vmap({{"error_count", static_cast<std::int64_t>(plan.errors.size())}})));
      Value texts = Value::make_list();
      for (auto& t : plan.errors) texts.push_back(std::move(t));
      f.errors = std::move(texts);
      Value ops = Value::make_list();
      for (const auto& op : plan.operations) ops.push_back(op.to_value());
      f.extra = vmap({{"operations", std::move(ops)}});
      attach_entry_errors(f, plan.entry_errors);
      return failure_result(call, f);
    }

    Value preview = build_preview(date, audit_action, plan.operations);
    // A dry run ends here, after the gate, parsing and planning but before the candidate is
    // changed or validated.
    if (ctx.dry_run)
      return format_positions_in_payload(vmap({{"ok", true}, {"dry_run", true}, {"preview", std::move(preview)}}),
                                         layout);

    // Audit details of the operation.
    const Value& meta = doc.get("meta");
    Value details;
    std::vector<std::int64_t> affected;
    if (is_move) {
      Value moves = Value::make_list();
      for (const auto& op : plan.operations) {
        Value split = record_detail_fields(*op.record, meta);
        moves.push_back(move_record_details(op.record_id, op.from_box, op.old_position, op.to_box_effective,
                                            Value(*op.to_position), split.get("fields"),
                                            split.get("legacy_fields")));
        affected.push_back(op.record_id);
      }
      details = move_details(date, moves, affected);
      // Sorted and stripped of repeats for the response only. With entries for records 7, 7 and 5,
      // move_details above receives 7, 7, 5, affected_record_ids becomes 5, 7, and record_ids
      // keeps one id per operation.
      std::sort(affected.begin(), affected.end());
      affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    } else {
      Value list = Value::make_list();
      for (const auto& op : plan.operations) {
        Value split = record_detail_fields(*op.record, meta);
        list.push_back(takeout_record_details(op.record_id, op.from_box, Value(op.position), split.get("fields"),
                                              split.get("legacy_fields")));
      }
      details = takeout_details(date, list);
    }

    // Persist: apply to the candidate, validate, write once.
    const std::string write_prefix = is_move ? "Move update failed" : "Batch update failed";
    Value changed_ids = Value::make_list();
    try {
      Value& inventory = candidate["inventory"];
      if (!inventory.is_list()) refuse_history("YAML inventory must be a list.");
      List& out = inventory.as_list();
      if (is_move) {
        // Each moved record is written once, with its final slot and all its events. For 1->2 then
        // 2->3 the position becomes 3 and two events are appended.
        for (std::size_t idx : plan.touched) {
          Value& rec = out.at(idx);
          if (!rec.is_map()) refuse_history("Record receiving history events must be a mapping");
          const auto& [box, position] = plan.simulated[idx];
          rec.set("position", position);
          if (!(rec.get("box") == box)) rec.set("box", box);
          Value events = Value::make_list();
          for (auto& e : plan.events[idx]) events.push_back(std::move(e));
          append_storage_events(rec, std::move(events));
          changed_ids.push_back(rec.get("id"));
        }
      } else {
        std::set<std::size_t> seen;
        for (const auto& op : plan.operations) {
          Value& rec = out.at(op.idx);
          if (!rec.is_map()) refuse_history("Record receiving history events must be a mapping");
          // A null position is what marks the record as taken out; the slot it left survives in
          // the event.
          rec.set("position", Value());
          append_storage_events(rec, vmap({{"date", date}, {"action", "takeout"}, {"positions", vlist({op.position})}}));
          // A record can have several operations when its stored position was null, so its id is
          // listed once while each operation adds its own event.
          if (seen.insert(op.idx).second) changed_ids.push_back(rec.get("id"));
        }
      }
    } catch (const WriteRefusedError& e) {
      FailureInfo f = make_failure(error_codes::INTEGRITY_VALIDATION_FAILED,
                                   format_validation_errors(std::vector<std::string>{e.what()},
                                                            INTEGRITY_VALIDATION_PREFIX),
                                   details);
      f.errors = vlist({Value(std::string(e.what()))});
      return failure_result(call, f);
    }

    // Validates the whole candidate after all changes and before the write, so a request that
    // would break the data leaves the stored document as it was.
    if (auto blocked = validate_data_or_error(candidate, INTEGRITY_VALIDATION_PREFIX, changed_ids)) {
      blocked->details = details;
      // Validation names records, while callers think in entries. One record can come from several
      // entries, so each of them is returned for its id.
      attach_entry_errors(*blocked, integrity_entry_errors(*blocked, [&](std::int64_t id) {
        std::vector<std::size_t> out;
        for (const auto& op : plan.operations)
          if (op.record_id == id) out.push_back(op.entry);
        return out;
      }));
      return failure_result(call, *blocked);
    }

    Value normalized_entries = Value::make_list();
    for (const auto& e : batch) normalized_entries.push_back(e.to_value());
    call.tool_input = vmap({{"entries", std::move(normalized_entries)}, {"date", date}, {"action", audit_action}});

    std::optional<fs::path> backup;
    try {
      // The candidate is moved away here, so the response below is built from the plan and the
      // preview alone. The loaded document goes along as the base of the write, and the gate's
      // result feeds the write options.
      backup = call.ctx.store().write_yaml(std::move(candidate), yaml_path,
                          build_write_options(call, gate, build_audit_meta(call, "success", details), *loaded));
    } catch (const std::exception& e) {
      return failure_result(call, make_failure(error_codes::WRITE_FAILED, write_prefix + ": " + e.what(), details));
    }

    Value ids = Value::make_list();
    for (const auto& op : plan.operations) ids.push_back(op.record_id);
    Value result = vmap({{"count", static_cast<std::int64_t>(plan.operations.size())}, {"record_ids", std::move(ids)}});
    if (is_move) {
      Value aff = Value::make_list();
      for (auto id : affected) aff.push_back(id);
      result.set("affected_record_ids", std::move(aff));
    }
    return format_positions_in_payload(vmap({{"ok", true},
                                             {"dry_run", false},
                                             {"preview", std::move(preview)},
                                             {"result", std::move(result)},
                                             {"backup_path", backup ? Value(backup->string()) : Value()}}),
                                       layout);
  });
}

// --- The two tools: entry checks, then the engine -------------------------------

namespace {

// Shared body of both tools. It stops at the first bad entry, unlike the engine, which gathers its
// refusals. Its own WriteCall covers failures found here; the engine makes a second one under the
// tool name passed to it.
Value run_tool(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx, bool is_move) {
  if (auto refused = check_tool_keywords(request, {"entries", "date_str"})) return *refused;
  const Value& entries = request.get("entries");
  const Value& date_str = request.get("date_str");
  const std::string action = is_move ? "move" : "takeout";

  WriteCall call = make_write_call(yaml_path, action, is_move ? "tool_move_v2" : "tool_takeout_v2", ctx);
  call.tool_input = vmap({{"entries", entries}, {"date", date_str}, {"dry_run", ctx.dry_run}});

  // Outlives the guarded body for before_data, and is handed to the engine so that the checks here
  // and the final write refer to the same load.
  LoadedDocument loaded;
  return run_write_tool_guarded(call, [&]() -> Value {
    try {
      loaded = call.ctx.store().load_yaml_with_base(yaml_path, /*readonly=*/true);
    } catch (const std::exception& e) {
      return failure_result(call, make_failure(error_codes::LOAD_FAILED,
                                               std::string("Failed to load YAML file: ") + e.what(),
                                               failure_details(action, vmap({{"load_error", e.what()}}))));
    }
    const Value& doc = loaded.document();
    call.before_data = &doc;
    Value box_fields = unsupported_box_fields_issue(doc.get("meta"));
    if (!box_fields.is_null()) {
      return failure_result(call, make_failure(error_codes::UNSUPPORTED_BOX_FIELDS,
                                               std::string(box_fields.get("message").text()),
                                               failure_details(action, box_fields.get("details"))));
    }
    const Value& layout = document_layout(doc);
    const Value& records = doc.get("inventory");
    const std::vector<std::int64_t> box_numbers = get_box_numbers(layout);

    // Builds the response for one bad entry, giving its index both in the details and in the entry
    // error. The message is used twice, so it is moved only on the second use.
    auto refuse = [&](std::string_view code, std::string message, std::size_t i, const Value& field_path,
                      const Value& record_id = Value()) {
      Value ctx_details = vmap({{"entry_index", static_cast<std::int64_t>(i)}, {"field_path", field_path}});
      FailureInfo f = make_failure(code, message, failure_details(action, ctx_details));
      attach_entry_errors(f, {{i, std::string(code), std::move(message), record_id}});
      return failure_result(call, f);
    };

    // A missing or empty value is not refused here; it counts as zero entries and reaches the
    // engine as an empty list.
    if (is_non_empty_value(entries) && !entries.is_list())
      return failure_result(call, make_failure(error_codes::VALIDATION_FAILED, "entries must be a list",
                                               failure_details(action, vmap({{"field_path", "entries"}}))));

    // Index the records by integer id; the first of an id wins.
    IdIndex by_id;
    if (records.is_list()) {
      const List& list = records.as_list();
      by_id.reserve(list.size());
      for (std::size_t i = 0; i < list.size(); ++i) {
        prefetch_records_ahead(list, i);
        if (auto id = integer_id(list[i].get("id"))) by_id.add(*id, i);
      }
    }
    by_id.seal();

    // Where each record stands after the earlier entries of this request, so
    // that a record may be moved on again (1->2, then 2->3).
    std::unordered_map<std::int64_t, Value> moved;

    Value engine_entries = Value::make_list();
    const ValueField requested = ValueField(request)["entries"];
    const std::size_t count = entries.is_list() ? entries.size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
      const ValueField entry = requested[i];
      if (!entry.object())
        return refuse(error_codes::VALIDATION_FAILED, entry.message("must be an object"), i, Value(entry.path()));

      const ValueField raw_id = entry["record_id"];
      if (!is_non_empty_value(raw_id.value()))
        return refuse(error_codes::VALIDATION_FAILED, raw_id.message("is required"), i, Value());
      // A bool or 1.5 is refused rather than truncated to another record.
      auto record_id = raw_id.whole_number();
      if (!record_id) return refuse(error_codes::INVALID_RECORD_ID, record_id.message(), i, Value(raw_id.path()));

      Slot from, to;
      try {
        // Takeout entries need only "from", so "to" is parsed for moves alone.
        from = parse_slot_payload(entry["from"], layout);
        if (is_move) to = parse_slot_payload(entry["to"], layout);
      } catch (const TundrelError& e) {
        return refuse(error_codes::VALIDATION_FAILED, e.what(), i, Value(), Value(*record_id));
      }
      auto box_known = [&](std::int64_t b) {
        return std::find(box_numbers.begin(), box_numbers.end(), b) != box_numbers.end();
      };
      auto out_of_range = [&](const ValueField& slot, std::int64_t box) {
        return slot["box"].message(num(box) + " is out of range (" + format_box_constraint(layout) + ")");
      };
      if (!box_known(from.box))
        return refuse(error_codes::INVALID_BOX, out_of_range(entry["from"], from.box), i, Value(), Value(*record_id));
      if (is_move && !box_known(to.box))
        return refuse(error_codes::INVALID_BOX, out_of_range(entry["to"], to.box), i, Value(), Value(*record_id));

      const std::optional<std::size_t> place = by_id.find(*record_id);
      const Value* record = place ? &records.as_list()[*place] : nullptr;
      // An earlier move in this request overrides the stored record. After record 7 goes from box
      // 1 position 1 to position 2, its next entry must give position 2 as the source. An unknown
      // id leaves the pointer null, and the slot check receives it as such.
      if (auto m = moved.find(*record_id); m != moved.end()) record = &m->second;
      if (auto mismatch = validate_source_slot_match(record, *record_id, from.box, from.position)) {
        FailureInfo f = *mismatch;
        Value merged = failure_details(action, vmap({{"entry_index", static_cast<std::int64_t>(i)}}));
        // The check's own details are laid over the entry index, except for "op", which keeps the
        // value failure_details gave it.
        if (f.details.is_map())
          for (const auto& kv : f.details.as_map())
            if (kv.key() != "op") merged.set(kv.key(), kv.value);
        f.details = std::move(merged);
        attach_entry_errors(f, {{i, f.error_code, f.message, Value(*record_id)}});
        return failure_result(call, f);
      }

      if (is_move) {
        // Positions are turned back into display form because the engine reads each entry through
        // coerce_batch_entry with the layout. The target box is always passed, even when
        // unchanged; plan_move decides whether the move crosses boxes.
        engine_entries.push_back(vlist({*record_id, pos_to_display(from.position, layout),
                                        pos_to_display(to.position, layout), to.box}));
        // Only moves are tracked. A repeated takeout passes the slot check again and is caught as
        // a duplicate by plan_takeout.
        moved[*record_id] = vmap({{"box", to.box}, {"position", to.position}});
      } else {
        engine_entries.push_back(vlist({*record_id, pos_to_display(from.position, layout)}));
      }
    }

    Value response = takeout_move_engine(yaml_path, engine_entries, date_str, Value(action), ctx,
                                         is_move ? "tool_move" : "tool_takeout", &loaded);
    // The engine formats positions only in its dry-run and success payloads, so this call also
    // covers the failures it returns.
    return format_positions_in_payload(std::move(response), layout);
  });
}

}  // namespace

Value tool_takeout(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_tool(yaml_path, request, ctx, /*is_move=*/false);
}

Value tool_move(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_tool(yaml_path, request, ctx, /*is_move=*/true);
}

}  // namespace tundrel
