/*
 * Builds plan items as plain maps and holds the rules for telling them apart, merging them,
 * marking them and describing them. The builders convert numbers where they can and keep odd
 * values as they are, leaving refusal to the gate. An item's key is its action, record id, box and
 * position; staging replaces an item of the same key, except that two edits are merged field by
 * field. Validation state lives under one key of the item, with older separate keys read as a
 * fallback and removed on the next write. No state is shared between calls.
 */
#include "lib/plan/plan_items.h"

#include "lib/document/box_layout.h"
#include "lib/base/helpers.h"
#include "lib/validation/validation.h"

namespace tundrel {

namespace {

// "[" + text + "]", appended in steps: GCC 12 warns falsely (-Wrestrict) on the chain.
std::string bracketed(const std::string& text) {
  std::string out("[");
  out.append(text).push_back(']');
  return out;
}

// An integer when the value converts, else the value unchanged (the gate names it).
Value int_or_raw(const Value& v) {
  // A bool is returned unchanged before any conversion, so true cannot turn into box or position
  // 1.
  if (v.is_bool()) return v;
  if (auto n = to_int(v)) return Value(*n);
  return v;
}

// A scalar as text for state keys: null gives "".
std::string state_text(const Value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return std::string(trim_text(v.as_string()));
  return std::string(trim_text(v.text()));
}

// Gives a list for any input: null becomes an empty one, a single value 4 becomes [4], and a list
// is converted element by element.
Value list_of_positions(const Value& positions) {
  Value out = Value::make_list();
  if (positions.is_null()) return out;
  if (!positions.is_list()) {
    out.push_back(int_or_raw(positions));
    return out;
  }
  out.as_list().reserve(positions.size());
  for (const Value& p : positions.as_list()) out.push_back(int_or_raw(p));
  return out;
}

Value map_copy(const Value& v) { return v.is_map() ? v : Value::make_map(); }

// None gives an empty mapping; anything else that is no mapping is kept, so
// the gate refuses it instead of the item being staged without its fields.
Value fields_copy(const Value& v) { return v.is_null() ? Value::make_map() : v; }

// The keys validation_state falls back to. apply_validation_state removes all of them, so the two
// functions must agree on this set.
const std::string_view LEGACY_KEYS[] = {LEGACY_VALIDATION_STATUS_KEY, LEGACY_VALIDATION_ERROR_CODE_KEY,
                                        LEGACY_VALIDATION_MESSAGE_KEY, LEGACY_VALIDATION_TRACE_ID_KEY};

}  // namespace

// --- Builders ------------------------------------------------------------------

Value build_add_plan_item(const Value& box, const Value& positions, const Value& frozen_at, const Value& stored_at,
                          const Value& fields, std::string_view source) {
  Value pos_list = list_of_positions(positions);
  // Read before pos_list is moved into the payload. With no positions the item still gets position
  // 1, which passes the item check; the gate then refuses it for its empty payload.positions.
  Value first = pos_list.size() > 0 ? pos_list.at(0) : Value(1);
  // A present stored_at wins over frozen_at, and the chosen value is written under both names, so
  // readers of either name see the same date.
  const Value& effective = is_present_value(stored_at) ? stored_at : frozen_at;
  Value box_value = int_or_raw(box);

  Value payload = Value::make_map();
  Map& p = payload.as_map();
  p.append("box", box_value);
  p.append("positions", std::move(pos_list));
  p.append("stored_at", effective);
  p.append("frozen_at", effective);
  p.append("fields", fields_copy(fields));

  Value item = Value::make_map();
  Map& m = item.as_map();
  m.append("action", "add");
  m.append("box", std::move(box_value));
  m.append("position", std::move(first));
  m.append("record_id", Value());
  m.append("source", source);
  m.append("payload", std::move(payload));
  return item;
}

// Serves takeouts and moves with one layout. The item's action is the normalized one, while the
// payload keeps the caller's text or payload_action. An action "takeout" with to_position 12 gives
// an item "move" whose payload action is still "takeout".
Value build_record_plan_item(const Value& action, const Value& record_id, const Value& position, const Value& box,
                             const Value& date_str, const Value& to_position, const Value& to_box,
                             std::string_view source, const Value& payload_action) {
  std::string item_action = normalize_plan_action(action);
  if (item_action.empty()) item_action = "takeout";
  // A target position makes it a move, whatever the action text said.
  if (!to_position.is_null()) item_action = "move";

  Value rid = int_or_raw(record_id);
  Value pos = int_or_raw(position);
  Value payload = Value::make_map();
  Map& p = payload.as_map();
  p.append("record_id", rid);
  p.append("position", pos);
  p.append("date_str", date_str);
  p.append("action", payload_action.is_null() ? action : payload_action);

  Value item = Value::make_map();
  Map& m = item.as_map();
  m.append("action", item_action);
  m.append("box", int_or_raw(box));
  m.append("position", std::move(pos));
  m.append("record_id", std::move(rid));
  m.append("source", source);
  // The target goes into both the item and the payload, because the gate refuses a move whose two
  // copies differ.
  if (!to_position.is_null()) {
    Value tp = int_or_raw(to_position);
    p.append("to_position", tp);
    m.append("to_position", std::move(tp));
  }
  if (!to_box.is_null()) {
    Value tb = int_or_raw(to_box);
    p.append("to_box", tb);
    m.append("to_box", std::move(tb));
  }
  // The payload must be moved in last, as the two blocks above still write to it through p.
  m.append("payload", std::move(payload));
  return item;
}

Value build_edit_plan_item(const Value& record_id, const Value& fields, const Value& box, const Value& position,
                           std::string_view source) {
  Value rid = int_or_raw(record_id);
  Value payload = Value::make_map();
  payload.as_map().append("record_id", rid);
  payload.as_map().append("fields", fields_copy(fields));

  Value item = Value::make_map();
  Map& m = item.as_map();
  m.append("action", "edit");
  m.append("box", truthy(box) ? int_or_raw(box) : Value(0));
  Value pos = int_or_raw(position);
  m.append("position", truthy(pos) ? std::move(pos) : Value(1));
  m.append("record_id", std::move(rid));
  m.append("source", source);
  m.append("payload", std::move(payload));
  return item;
}

Value build_rollback_plan_item(const Value& backup_path, std::string_view source, const Value& source_event) {
  Value payload = Value::make_map();
  payload.as_map().append("backup_path", backup_path);
  // Entries that are null or empty are dropped, and if none is left the payload gets no
  // source_event at all, which the gate accepts.
  if (source_event.is_map()) {
    Value kept = Value::make_map();
    for (const auto& e : source_event.as_map())
      if (!is_null_or_empty(e.value)) kept.as_map().append(e.key(), e.value);
    if (kept.size() > 0) payload.as_map().append("source_event", std::move(kept));
  }

  Value item = Value::make_map();
  Map& m = item.as_map();
  m.append("action", "rollback");
  // Box, position and record id are the same for each rollback, so all rollbacks share one key.
  // Staging a second one therefore replaces the first, whatever its backup_path.
  m.append("box", 0);
  m.append("position", 1);
  m.append("record_id", Value());
  m.append("source", source);
  m.append("payload", std::move(payload));
  return item;
}

// Tries the shared normalize_action first and then a few spellings known only here. Text that
// matches neither comes back trimmed and lower-cased, not as an error, so the gate can name it.
std::string normalize_plan_action(std::string_view action) {
  if (auto known = normalize_action(action)) return std::string(*known);
  std::string t = ascii_lower(trim_text(action));
  if (t == "take out") return "takeout";
  if (t == "add_entry") return "add";
  if (t == "edit_entry") return "edit";
  return t;
}

std::string normalize_plan_action(const Value& action) {
  if (action.is_null()) return {};
  if (action.is_string()) return normalize_plan_action(action.as_string());
  return normalize_plan_action(action.text());
}

// Takes the record's own box if it converts, then the fallback, then 0. Bools are passed over in
// both places.
std::int64_t resolve_record_box(const Value& record, const Value& fallback) {
  const Value& box = record.get("box");
  if (!box.is_bool())
    if (auto n = to_int(box)) return *n;
  if (!fallback.is_bool())
    if (auto n = to_int(fallback)) return *n;
  return 0;
}

// Reads two entry forms: a sequence of record id, position, target position and target box, or a
// map with named keys. Entries that are neither, or sequences shorter than two, are skipped, so
// the result can be shorter than the input and its indexes need not line up with it.
std::vector<BatchEntry> iter_batch_entries(const Value& entries, const Value& default_to_box) {
  std::vector<BatchEntry> out;
  if (!entries.is_list()) return out;
  out.reserve(entries.size());
  for (const Value& entry : entries.as_list()) {
    BatchEntry e;
    if (entry.is_list()) {
      const List& seq = entry.as_list();
      if (seq.size() < 2) continue;
      e.record_id = seq[0];
      e.position = seq[1];
      if (seq.size() >= 3) e.to_position = seq[2];
      if (seq.size() >= 4) e.to_box = seq[3];
    } else if (entry.is_map()) {
      const Value* rid = entry.find("record_id");
      if (!rid || rid->is_null()) rid = entry.find("id");
      // A map without an id is kept with 0 instead of being skipped. The gate asks for a positive
      // record id, so the entry is reported and does not vanish.
      e.record_id = rid && !rid->is_null() ? *rid : Value(0);
      const Value* pos = entry.find("position");
      if (!pos || pos->is_null()) pos = entry.find("from_position");
      e.position = pos && !pos->is_null() ? *pos : Value(0);
      if (is_present_value(entry.get("to_position"))) e.to_position = entry.get("to_position");
      if (is_present_value(entry.get("to_box"))) e.to_box = entry.get("to_box");
    } else {
      continue;
    }
    // The default fills in for an entry that names no box of its own, whether or not it has a
    // target position.
    if (!is_present_value(e.to_box)) e.to_box = default_to_box;
    out.push_back(std::move(e));
  }
  return out;
}

// --- Keys and merging ---------------------------------------------------------------

PlanItemKey item_key(const Value& item) {
  return PlanItemKey{item.get("action"), item.get("record_id"), item.get("box"), item.get("position")};
}

namespace {

bool is_edit(const Value& item) {
  const Value& a = item.get("action");
  return a.is_string() && ascii_lower(a.as_string()) == "edit";
}

// `base` updated by `over` (keys of base keep their place, new ones follow).
Value updated_map(const Value& base, const Value& over) {
  Value out = map_copy(base);
  if (over.is_map())
    for (const auto& e : over.as_map()) out.set(e.key(), e.value);
  return out;
}

}  // namespace

// Items that are not two edits of the same key are not merged: the incoming one simply wins. For
// edits the result starts from the incoming item, so its source and other top-level values replace
// the staged ones.
Value merge_same_key_item(const Value& existing, const Value& incoming) {
  if (!(item_key(existing) == item_key(incoming)) || !is_edit(existing) || !is_edit(incoming)) return incoming;
  const Value& old_payload = existing.get("payload");
  const Value& new_payload = incoming.get("payload");
  Value payload = updated_map(old_payload, new_payload);
  // The line above has put the new fields map in place of the old one, so the two are joined here.
  // Old fields a = 1, b = 2 and new fields b = 3, c = 4 give a = 1, b = 3, c = 4.
  payload.set("fields", updated_map(old_payload.get("fields"), new_payload.get("fields")));
  Value merged = incoming;
  merged.set("payload", std::move(payload));
  return merged;
}

std::size_t find_plan_item(const List& items, const PlanItemKey& key) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (item_key(items[i]) == key) return i;
  return NO_PLAN_ITEM;
}

// Works out the merge condition itself so that it can tell the caller which case applied. A null
// current means the key is free, and the incoming item is returned as it is.
Value stage_over(const Value* current, Value incoming, bool* merged) {
  bool merge = current && is_edit(*current) && is_edit(incoming) && item_key(*current) == item_key(incoming);
  if (merged) *merged = merge;
  if (!merge) return incoming;
  return merge_same_key_item(*current, incoming);
}

// --- Validation state ----------------------------------------------------------------

Value build_validation_state(const Value& status, const Value& error_code, const Value& message,
                             const Value& trace_id) {
  Value state = Value::make_map();
  Map& m = state.as_map();
  std::string s = ascii_lower(state_text(status));
  if (!s.empty()) m.append("status", std::move(s));
  std::string code = state_text(error_code);
  if (!code.empty()) m.append("error_code", std::move(code));
  std::string msg = state_text(message);
  if (!msg.empty()) m.append("message", std::move(msg));
  std::string trace = state_text(trace_id);
  if (!trace.empty()) m.append("trace_id", std::move(trace));
  return state;
}

namespace {

Value normalized_state(const Value& state) {
  return build_validation_state(state.get("status"), state.get("error_code"), state.get("message"),
                                state.get("trace_id"));
}

}  // namespace

// The current key takes precedence over the older ones. If it holds something that is neither a
// map nor null, the state is empty and the older keys are not consulted.
Value validation_state(const Value& item) {
  const Value* v = item.find(PLAN_VALIDATION_KEY);
  if (v && v->is_map()) return normalized_state(*v);
  if (v && !v->is_null()) return Value::make_map();
  return build_validation_state(item.get(LEGACY_VALIDATION_STATUS_KEY), item.get(LEGACY_VALIDATION_ERROR_CODE_KEY),
                                item.get(LEGACY_VALIDATION_MESSAGE_KEY), item.get(LEGACY_VALIDATION_TRACE_ID_KEY));
}

std::string validation_status(const Value& item) {
  Value state = validation_state(item);
  const Value& s = state.get("status");
  return s.is_string() ? std::string(s.as_string()) : std::string();
}

void apply_validation_state(Value& item, const Value& state) {
  if (!item.is_map()) return;
  // Read the state before the item changes: it may live inside the item itself.
  Value normalized = normalized_state(state);
  // The older keys go even when the new state is empty; otherwise validation_state would fall back
  // to them and bring the cleared status back.
  for (std::string_view k : LEGACY_KEYS) item.erase(k);
  if (normalized.size() == 0)
    item.erase(PLAN_VALIDATION_KEY);
  else
    item.set(PLAN_VALIDATION_KEY, std::move(normalized));
}

void apply_validation_state(Value& item, const Value& status, const Value& error_code, const Value& message,
                            const Value& trace_id) {
  apply_validation_state(item, build_validation_state(status, error_code, message, trace_id));
}

Value with_validation_state(const Value& item, const Value& state) {
  Value copy = item;
  apply_validation_state(copy, state);
  return copy;
}

// --- Description ---------------------------------------------------------------------

std::string fill_plan_template(std::string_view text, const Value& args) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      std::size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        const Value* v = args.find(text.substr(i + 1, close - i - 1));
        if (v) {
          out += v->is_string() ? std::string(v->as_string()) : v->text();
          i = close + 1;
          continue;
        }
      }
    }
    // After an unknown name only the brace itself is copied and the scan goes on right behind it.
    // In "{a{b}" the name "a{b" fails, but "{b}" is still found and filled.
    out += text[i++];
  }
  return out;
}

std::string capitalized_action(std::string_view action) {
  std::string out(action);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

namespace {

std::string box_text(const Value& box) {
  if (box.is_bool()) return "?";
  if (auto n = to_int(box)) return std::to_string(*n);
  return "?";
}

// The last component of a path written with either separator.
std::string file_name_of(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The item's own value comes first, then the payload's. The reference points into the item, which
// must outlive it.
const Value& item_or_payload(const Value& item, std::string_view key) {
  const Value& v = item.get(key);
  if (is_present_value(v)) return v;
  return item.get("payload").get(key);
}

}  // namespace

// Builds the one-line text for an item in four forms: rollback, add, with an id and without one.
// The message callback, when given, receives the key and the English template; otherwise the
// template is filled directly. Values that cannot be shown become "?", so an incomplete item still
// gets a description.
std::string build_plan_item_desc(const Value& item, const Value& layout, std::string_view action_label,
                                 const PlanMessageFn& message) {
  const Value& action_value = item.get("action");
  std::string action = ascii_lower(trim_text(action_value.is_string() ? action_value.as_string() : ""));
  std::string label = action_label.empty() ? capitalized_action(action) : std::string(action_label);
  auto msg = [&](std::string_view key, std::string_view tmpl, const Value& args) {
    return message ? message(key, tmpl, args) : fill_plan_template(tmpl, args);
  };
  const Value& payload = item.get("payload");

  if (action == "rollback") {
    const Value& path = item_or_payload(item, "backup_path");
    std::string name = path.is_string() ? file_name_of(trim_text(path.as_string())) : std::string();
    if (!name.empty())
      return msg("itemDesc.rollbackWithPath", "{action} | {name}", vmap({{"action", label}, {"name", name}}));
    return msg("itemDesc.rollbackLatest", "{action} | latest backup", vmap({{"action", label}}));
  }

  std::string box = box_text(item.get("box"));
  if (action == "add") {
    const Value* positions = item.find("positions");
    // build_add_plan_item writes the positions into the payload only; a list on the item itself
    // takes precedence when present.
    if (!positions || !is_present_value(*positions)) positions = payload.find("positions");
    std::string joined;
    if (positions && positions->is_list() && positions->size() > 0) {
      for (const Value& p : positions->as_list()) {
        if (!joined.empty()) joined += ", ";
        joined += position_display_text(p, layout, "?");
      }
    } else if (positions && is_present_value(*positions) && !positions->is_list()) {
      joined = position_display_text(*positions, layout, "?");
    } else {
      // An empty or missing list is shown as "[?]" once the brackets are added.
      joined.assign(1, '?');
    }
    return msg("itemDesc.add", "{action} | Box {box} | Positions {positions}",
               vmap({{"action", label}, {"box", box}, {"positions", bracketed(joined)}}));
  }

  std::string pos = position_display_text(item.get("position"), layout, "?");
  std::string target;
  if (action == "move") {
    const Value& to_position = item_or_payload(item, "to_position");
    if (is_present_value(to_position)) {
      std::string to_pos = position_display_text(to_position, layout, "?");
      const Value& to_box = item_or_payload(item, "to_box");
      std::string to_box_text = is_present_value(to_box) ? box_text(to_box) : std::string();
      // The box is named only when the move leaves its own. From box 2, a target in box 3 at a
      // position shown as 7 reads " → Box 3:7", and one in box 2 reads " → 7".
      if (!to_box_text.empty() && to_box_text != box)
        target = msg("itemDesc.moveTargetWithBox", " → Box {to_box}:{to_pos}",
                     vmap({{"to_box", to_box_text}, {"to_pos", to_pos}}));
      else
        target = msg("itemDesc.moveTarget", " → {to_pos}", vmap({{"to_pos", to_pos}}));
    }
  }

  // An item without a record id may be shown by its label instead; with neither, the template
  // without an ID part is used. The target text is empty unless the item is a move with a target
  // position.
  const Value* id = item.find("record_id");
  if (!id || !is_present_value(*id)) id = item.find("label");
  if (id && is_present_value(*id)) {
    std::string id_text = id->is_string() ? std::string(id->as_string()) : id->text();
    return msg("itemDesc.default", "{action} | ID {label} | Box {box}:{pos}{target}",
               vmap({{"action", label}, {"label", id_text}, {"box", box}, {"pos", pos}, {"target", target}}));
  }
  return msg("itemDesc.defaultNoLabel", "{action} | Box {box}:{pos}{target}",
             vmap({{"action", label}, {"box", box}, {"pos", pos}, {"target", target}}));
}

}  // namespace tundrel
