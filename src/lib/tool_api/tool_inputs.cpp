/*
 * Converts loosely typed tool parameters into integers, slots and batch entries, and looks up
 * records by id, box and position. Bad parameters surface as ToolInputError: the PositionError of
 * the layout conversions is caught and reworded with the field concerned. Batch input arrives
 * either as text (parse_batch_entries) or as one structured item (coerce_batch_entry), and both
 * end in a BatchEntry whose optional fields are filled from left to right. The record helpers do
 * not throw for a records value that is not a list; they report nothing found, and get_next_id
 * starts at 1.
 */
#include "lib/tool_api/tool_inputs.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "lib/document/box_layout.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// The integer an id is, without reading text: true/false and texts never count.
std::optional<std::int64_t> stored_integer_id(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_float()) {
    double d = v.as_float();
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow; 3.0 counts as
    // id 3, while 3.5, infinity and NaN give no id.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

const Value* first_present(const Value& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    const Value* v = map.find(k);
    // A null counts as absent, so {record_id: null, id: 4} falls through to id 4. The order of the
    // keys is their priority.
    if (v && !v->is_null()) return v;
  }
  return nullptr;
}

std::int64_t entry_id(const Value& v) {
  if (auto id = whole_number(v)) return *id;
  throw ToolInputError("record_id must be an integer: " + v.text());
}

std::int64_t entry_box(const Value& v, const Value& layout) {
  // Booleans are turned away, and a float must pass whole_number, before the layout conversion
  // sees the value; those refusals and a failed conversion share the error below.
  if (!v.is_bool() && (!v.is_float() || whole_number(v))) {
    try {
      return display_to_box(v, layout);
    } catch (const PositionError&) {
    }
  }
  throw ToolInputError("to_box is invalid: " + v.text());
}

BatchEntry make_entry(const Value& id, const Value* from, const Value* to, const Value* box, const Value& layout) {
  BatchEntry out;
  out.record_id = entry_id(id);
  if (from) out.position = coerce_position_value(*from, layout, "position");
  if (to) out.to_position = coerce_position_value(*to, layout, "to_position");
  // A target box has meaning only with a target position; without one it is ignored and not even
  // checked.
  if (to && box) out.to_box = entry_box(*box, layout);
  return out;
}

}  // namespace

// --- Records ------------------------------------------------------------------

RecordMatch find_record_by_id(const Value& records, std::int64_t id) {
  // Returns the first match with its index; the pointer leads into the given list and lasts only
  // while that list is unchanged.
  if (!records.is_list()) return {};
  const List& list = records.as_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto rid = stored_integer_id(list[i].get("id"));
    if (rid && *rid == id) return RecordMatch{i, &list[i]};
  }
  return {};
}

const Value* find_record_by_id_local(const Value& records, const Value& id) {
  if (!records.is_list()) return nullptr;
  auto wanted = whole_number(id);
  if (!wanted) return nullptr;
  for (const Value& r : records.as_list()) {
    const Value& rid = r.get("id");
    // Stricter than find_record_by_id about the stored side: a record whose id is the float 3.0 is
    // not found here.
    if (rid.is_int() && rid.as_int() == *wanted) return &r;
  }
  return nullptr;
}

Value check_position_conflicts(const Value& records, std::int64_t box, const std::vector<std::int64_t>& positions) {
  Value out = Value::make_list();
  if (!records.is_list()) return out;
  for (const Value& r : records.as_list()) {
    const Value& b = r.get("box");
    const Value& p = r.get("position");
    // Records without an integer box and position occupy no slot and cannot conflict. For box 2
    // and positions {5, 6}, a record at box 2, position 5 is reported and one at box 3, position 5
    // is not.
    if (!b.is_int() || !p.is_int() || b.as_int() != box) continue;
    if (std::find(positions.begin(), positions.end(), p.as_int()) == positions.end()) continue;
    out.push_back(vmap({{"id", r.get("id")}, {"short_name", r.get("short_name")}, {"position", p}}));
  }
  return out;
}

std::int64_t get_next_id(const Value& records) {
  if (!records.is_list() || records.size() == 0) return 1;
  // Starting at 0 keeps the result at 1 or more even if the stored ids are all negative. Gaps are
  // not reused: ids 3 and 7 give 8.
  std::int64_t top = 0;
  for (const Value& r : records.as_list()) {
    const Value& id = r.get("id");
    auto n = id.is_bool() ? std::nullopt : to_int(id);
    if (n && *n > top) top = *n;
  }
  // An id at the very top stays a duplicate, which validation refuses, rather than wrapping.
  return top < std::numeric_limits<std::int64_t>::max() ? top + 1 : top;
}

// --- Positions and slots ------------------------------------------------------

std::int64_t coerce_position_value(const Value& raw, const Value& layout, std::string_view field_name) {
  if (!is_non_empty_value(raw)) throw ToolInputError(std::string(field_name) + " cannot be empty");
  // Booleans, lists and maps skip the conversion and fall to the error at the end, as does text
  // the layout refuses.
  if (!raw.is_bool() && raw.is_scalar()) {
    try {
      return display_to_pos(raw.text(), layout);
    } catch (const PositionError&) {
    }
  }
  throw ToolInputError(std::string(field_name) + " is invalid: " + raw.text());
}

std::vector<std::int64_t> normalize_positions_input(const Value& positions, const Value& layout) {
  if (!is_non_empty_value(positions)) return {};
  // A string is handed over whole, since it may describe several positions, whereas a string
  // inside a list must be a single position.
  if (positions.is_string()) {
    try {
      return parse_positions(positions.as_string(), layout);
    } catch (const PositionError& e) {
      throw ToolInputError(e.what());
    }
  }
  std::vector<std::int64_t> out;
  if (positions.is_list()) {
    out.reserve(positions.size());
    // One bad item throws, so the caller gets the complete list or nothing.
    for (const Value& item : positions.as_list()) out.push_back(coerce_position_value(item, layout, "position"));
    return out;
  }
  out.push_back(coerce_position_value(positions, layout, "position"));
  return out;
}

Slot parse_slot_payload(const ValueField& slot, const Value& layout) {
  if (!slot.object()) throw ToolInputError(slot.message("must be an object with box/position"));
  const ValueField box = slot["box"];
  if (!box.exists()) throw ToolInputError(box.message("is required"));
  const ValueField position = slot["position"];
  if (!position.exists()) throw ToolInputError(position.message("is required"));
  Slot out;
  try {
    // A box is a label or a number as text; 1.5 must not become box 1.
    if (box.value().is_bool() || box.value().is_float()) throw PositionError("box", "invalid_box");
    out.box = display_to_box(box.value(), layout);
  } catch (const PositionError&) {
    throw ToolInputError(box.message("is invalid: " + box.value().text()));
  }
  // Passes the full path of the field, so the error names the nested position and not just the
  // slot.
  out.position = coerce_position_value(position.value(), layout, position.path());
  return out;
}

Slot parse_slot_payload(const Value& slot, const Value& layout, std::string_view field_name) {
  return parse_slot_payload(ValueField(slot, std::string(field_name)), layout);
}

// --- Batch entries --------------------------------------------------------------

std::size_t BatchEntry::arity() const noexcept {
  // Counts only the unbroken run of filled fields: a to_box without a to_position adds nothing.
  // to_value applies the same rule, so its list has as many elements as this returns.
  if (!position) return 1;
  if (!to_position) return 2;
  return to_box ? 4 : 3;
}

Value BatchEntry::to_value() const {
  Value out = vlist({record_id});
  if (position) out.push_back(*position);
  if (position && to_position) out.push_back(*to_position);
  if (position && to_position && to_box) out.push_back(*to_box);
  return out;
}

std::vector<BatchEntry> parse_batch_entries(std::string_view text, const Value& layout) {
  std::vector<BatchEntry> out;
  try {
    std::size_t start = 0;
    // The "<=" lets a trailing comma yield one last empty piece, which is skipped; start then
    // moves past the end and the loop stops. Empty text likewise gives no entries.
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      std::string_view piece = trim_text(text.substr(start, comma - start));
      start = comma + 1;
      if (piece.empty()) continue;

      std::vector<std::string_view> parts;
      std::size_t p = 0;
      for (;;) {
        std::size_t colon = piece.find(':', p);
        // After the last colon the count is npos, which takes the rest of the piece. "5:3->8:2"
        // splits into "5", "3->8" and "2".
        parts.push_back(trim_text(piece.substr(p, colon == std::string_view::npos ? colon : colon - p)));
        if (colon == std::string_view::npos) break;
        p = colon + 1;
      }
      if (parts.size() > 3) throw ToolInputError("too many ':' in '" + std::string(piece) + "'");

      BatchEntry entry;
      auto id = parse_int_text(parts[0]);
      if (!id) throw ToolInputError("record id must be an integer in '" + std::string(piece) + "'");
      entry.record_id = *id;

      // A colon with nothing after it is tolerated: "7:" means the same as "7".
      if (parts.size() == 1 || (parts.size() == 2 && parts[1].empty())) {
        out.push_back(entry);
        continue;
      }
      std::string_view slot = parts[1];
      // The two-character arrow must be tried first; looking for ">" alone would find the one in
      // "3->8" and leave "3-" as the source.
      std::size_t arrow = slot.find("->");
      std::size_t arrow_len = 2;
      if (arrow == std::string_view::npos) {
        arrow = slot.find('>');
        arrow_len = 1;
      }
      if (arrow == std::string_view::npos) {
        // id:pos, and id:pos:box whose box is ignored.
        entry.position = coerce_position_value(Value(slot), layout, "position");
        out.push_back(entry);
        continue;
      }
      entry.position = coerce_position_value(Value(trim_text(slot.substr(0, arrow))), layout, "from_position");
      entry.to_position = coerce_position_value(Value(trim_text(slot.substr(arrow + arrow_len))), layout, "to_position");
      if (parts.size() == 3) {
        // Read as a plain integer without asking the layout, so a box label is not accepted in
        // this text form.
        auto box = parse_int_text(parts[2]);
        if (!box) throw ToolInputError("target box must be an integer in '" + std::string(piece) + "'");
        entry.to_box = *box;
      }
      out.push_back(entry);
    }
  } catch (const ToolInputError& e) {
    throw ToolInputError("Invalid input format: " + std::string(e.what()) + ". " + std::string(BATCH_ENTRY_EXAMPLES));
  }
  return out;
}

BatchEntry coerce_batch_entry(const Value& entry, const Value& layout) {
  if (entry.is_map()) {
    const Value* id = first_present(entry, {"record_id", "id"});
    if (!id) throw ToolInputError("Each item must include record_id/id");
    const Value* from = first_present(entry, {"position", "from_position", "from_pos", "from"});
    const Value* to = first_present(entry, {"to_position", "to_pos", "target_position", "target_pos"});
    const Value* box = first_present(entry, {"to_box"});
    // Checked for maps only: in a list the source position comes before the target, so a target
    // cannot be given without one.
    if (to && !from) throw ToolInputError("Each item must include position/from_position");
    return make_entry(*id, from, to, box, layout);
  }
  if (entry.is_list()) {
    const List& items = entry.as_list();
    if (items.empty() || items.size() > 4)
      throw ToolInputError(
          "Each item must be (record_id) or (record_id, position) or (record_id, from_position, to_position[, "
          "to_box])");
    // Missing trailing elements become null pointers, which make_entry leaves unset. [5, 3, 8, 2]
    // reads as record 5, from position 3 to position 8 in box 2.
    return make_entry(items[0], items.size() > 1 ? &items[1] : nullptr, items.size() > 2 ? &items[2] : nullptr,
                      items.size() > 3 ? &items[3] : nullptr, layout);
  }
  throw ToolInputError("Each item must be tuple/list/dict");
}

// Returns nullopt when the record sits exactly where the request says; otherwise the first failing
// check decides the error code.
std::optional<FailureInfo> validate_source_slot_match(const Value* record, std::int64_t record_id,
                                                      std::int64_t from_box, std::int64_t from_position) {
  const std::string rid = std::to_string(record_id);
  FailureInfo f;
  if (!record) {
    f.error_code = std::string(error_codes::RECORD_NOT_FOUND);
    f.message = "Record ID " + rid + " not found";
    return f;
  }
  const Value& box = record->get("box");
  const Value& position = record->get("position");
  // Tested before the type check, so a record with no position gets its own code and is not
  // reported as having malformed fields.
  if (position.is_null()) {
    f.error_code = std::string(error_codes::POSITION_NOT_FOUND);
    f.message = "Record ID " + rid + " has no active position";
    return f;
  }
  if (!box.is_int() || !position.is_int()) {
    f.error_code = std::string(error_codes::VALIDATION_FAILED);
    f.message = "Record ID " + rid + " has invalid box/position fields";
    return f;
  }
  if (box.as_int() == from_box && position.as_int() == from_position) return std::nullopt;
  f.error_code = std::string(error_codes::FROM_MISMATCH);
  f.message = "Record ID " + rid + " source mismatch: requested Box " + std::to_string(from_box) + ":" +
              std::to_string(from_position) + ", current Box " + std::to_string(box.as_int()) + ":" +
              std::to_string(position.as_int());
  // Only a mismatch carries details, giving both slots as integers: a request for 2:5 on a record
  // at 2:7 has from_position 5 and current_position 7.
  f.details = vmap({{"record_id", record_id},
                    {"from_box", from_box},
                    {"from_position", from_position},
                    {"current_box", box.as_int()},
                    {"current_position", position.as_int()}});
  return f;
}

}  // namespace tundrel
