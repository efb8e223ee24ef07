/*
 * Applies the record rules to single records and to whole inventories, and finds ids and slots
 * that several records share. The path is the same throughout: StructuralKeys picks the needed
 * keys out of a record in one walk, check_record tests them against a RecordRules, and
 * CrossRecordIndex collects ids and slots that are turned into messages after the walk. Conflicts
 * between a canonical key and its legacy name replace all other findings of a run over an
 * inventory. InventoryRecheck keeps the gathered keys between runs, so its owner must call
 * record_changed after each edit of a record and before the next validate.
 */
#include "lib/validation/validation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/document/record_walk.h"
#include "lib/platform/local_time.h"
#include "lib/paths/runtime_config.h"
#include "lib/document/schema_aliases.h"
#include "lib/base/text_utils.h"

namespace tundrel {

namespace {

constexpr std::string_view kDateExpected = "YYYY-MM-DD";
// A range longer than this is written "low-high" even where every box is listed.
constexpr std::int64_t kMaxListedRange = 10'000;

// A static object, because check_document_head stores the address of the meta it picked; a
// temporary would be gone by the time the callers read it.
const Value& empty_map() {
  static const Value m = Value::make_map();
  return m;
}

std::string range_text(std::int64_t low, std::int64_t high) {
  return std::to_string(low) + "-" + std::to_string(high);
}

std::string id_text(const Value& record) {
  const Value& id = record.get("id");
  return id.is_null() ? std::string("N/A") : id.text();
}

// The index counts from 0 and the label from 1, so index 4 is labelled as record 5. Without an
// index the record is named by its id alone, or "N/A" when it has none.
std::string label_of(const Value& record, std::optional<std::size_t> index) {
  if (index) return record_label(*index + 1, record);
  return "Record (id=" + id_text(record) + ")";
}

// Compares a key already known to be as long as the literal: a constant-size
// comparison the compiler turns into a few loads, not a library call.
template <std::size_t N>
inline bool same_text(std::string_view k, const char (&literal)[N]) {
  // Compares the literal without its terminating zero: for "id" N is 3 and two bytes are read. A
  // shorter key would be read past its end, so the length must be checked first.
  return std::memcmp(k.data(), literal, N - 1) == 0;
}

// The structural keys of a record, found in one walk over its entries.
struct StructuralKeys {
  // A null pointer means the key is absent, which is different from a key holding a null value.
  // The pointers lead into the record and are valid only as long as it is not changed.
  const Value* id = nullptr;
  const Value* box = nullptr;
  const Value* position = nullptr;
  const Value* stored_at = nullptr;
  const Value* frozen_at = nullptr;
  const Value* storage_events = nullptr;
  const Value* thaw_events = nullptr;

  explicit StructuralKeys(const Value& record) {
    // For anything but a mapping all pointers stay null, so the later checks see a record without
    // keys.
    if (!record.is_map()) return;
    for (const auto& e : record.as_map()) {
      const std::string_view k = e.key();
      const Value* v = &e.value;
      // Switching on the length keeps the walk to about one comparison per key.
      switch (k.size()) {
        case 2:
          if (same_text(k, "id")) id = v;
          break;
        case 3:
          if (same_text(k, "box")) box = v;
          break;
        case 8:
          if (same_text(k, "position")) position = v;
          break;
        case 9:
          if (same_text(k, "stored_at")) {
            stored_at = v;
          } else if (same_text(k, "frozen_at")) {
            frozen_at = v;
          }
          break;
        case 11:
          if (same_text(k, "thaw_events")) thaw_events = v;
          break;
        case 14:
          if (same_text(k, "storage_events")) storage_events = v;
          break;
        default:
          break;
      }
    }
  }

  // What a canonical copy would hold under the canonical key: the canonical
  // value when present, else the legacy one when its key exists, else whatever
  // the canonical key holds (nullptr: no key at all).
  static const Value* effective(const Value* canonical, const Value* legacy) {
    // A canonical value that is not present gives way to the legacy one even if that is empty too.
    // With stored_at null and frozen_at holding a date, the date is what the record rules check.
    if (canonical && is_present_value(*canonical)) return canonical;
    return legacy ? legacy : canonical;
  }
  const Value* stored() const { return effective(stored_at, frozen_at); }
  const Value* events() const { return effective(storage_events, thaw_events); }
};

// Two names holding loosely equal values are no conflict, so a record that carries the same date
// under both names passes.
bool conflicting(const Value* canonical, const Value* legacy) {
  return canonical && legacy && is_present_value(*canonical) && is_present_value(*legacy) &&
         !loosely_equal(*canonical, *legacy);
}

void alias_conflicts(const Value& record, const StructuralKeys& keys, std::optional<std::size_t> index,
                     std::vector<std::string>& out) {
  auto report = [&](std::string_view canonical, std::string_view legacy) {
    out.push_back(label_of(record, index) + ": conflicting structural aliases '" + std::string(canonical) +
                  "' and legacy '" + std::string(legacy) + "'");
  };
  // The pairs are tested independently, so one record can add two lines.
  if (conflicting(keys.stored_at, keys.frozen_at)) report("stored_at", "frozen_at");
  if (conflicting(keys.storage_events, keys.thaw_events)) report("storage_events", "thaw_events");
}

// For callers that have not walked the record yet. Anything but a mapping is passed over here,
// since it has no aliases to compare.
void alias_conflicts(const Value& record, std::optional<std::size_t> index, std::vector<std::string>& out) {
  if (record.is_map()) alias_conflicts(record, StructuralKeys(record), index, out);
}

bool is_true_int(const Value* v) { return v && v->is_int(); }

// Within an event's positions true and false count as 1 and 0.
std::optional<std::int64_t> event_position_int(const Value& v) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  return std::nullopt;
}

std::optional<std::string_view> run_normalizer(const RecordRules& rules, const Value& action) {
  // Rules without a normalizer of their own use normalize_action. Nullopt means the action is not
  // known under these rules.
  return rules.action_normalizer ? rules.action_normalizer(action) : normalize_action(action);
}

// Builds messages for one record, creating its label only when one is needed.
class RecordReporter {
 public:
  RecordReporter(const Value& record, std::optional<std::size_t> index, ValidationResult& out)
      : record_(record), index_(index), out_(out) {}

  const std::string& label() {
    // An empty string marks a label not built yet. Records without findings thus never pay for
    // composing one.
    if (label_.empty()) label_ = label_of(record_, index_);
    return label_;
  }

  // record_id, record_index, box, position.
  Value record_detail(std::string_view rule, std::string_view field) const {
    Value d = Value::make_map();
    Map& m = d.as_map();
    // Six entries are added here at most, and the callers append up to two more, "value" and
    // "expected", so eight places avoid growing the map.
    m.reserve(8);
    m.append("rule", Value(rule));
    m.append("field", Value(field));
    m.append("record_id", record_.get("id"));
    // This index counts from 0, unlike the number in the message text: "Record #5" has
    // record_index 4.
    if (index_) m.append("record_index", static_cast<std::int64_t>(*index_));
    m.append("box", record_.get("box"));
    m.append("position", record_.get("position"));
    return d;
  }

  // record_id, box, position, field storage_events and (from 1) event_index.
  Value event_detail(std::string_view rule, std::optional<std::size_t> event_index) const {
    Value d = Value::make_map();
    Map& m = d.as_map();
    m.reserve(8);
    m.append("rule", Value(rule));
    m.append("field", Value("storage_events"));
    m.append("record_id", record_.get("id"));
    m.append("box", record_.get("box"));
    m.append("position", record_.get("position"));
    if (event_index) m.append("event_index", static_cast<std::int64_t>(*event_index));
    return d;
  }

  Value option_detail(std::string_view rule, std::string_view field) const {
    Value d = Value::make_map();
    Map& m = d.as_map();
    // Five entries here plus "value" and "expected" make seven. The record index is not part of
    // this detail.
    m.reserve(7);
    m.append("rule", Value(rule));
    m.append("field", Value(field));
    m.append("record_id", record_.get("id"));
    m.append("box", record_.get("box"));
    m.append("position", record_.get("position"));
    return d;
  }

  void error(std::string text, Value detail) { out_.add_error(std::move(text), std::move(detail)); }
  void warning(std::string text, Value detail) { out_.add_warning(std::move(text), std::move(detail)); }

 private:
  // Both the record and the result are held by reference, so a reporter must not outlive either of
  // them.
  const Value& record_;
  std::optional<std::size_t> index_;
  ValidationResult& out_;
  std::string label_;
};

// Takes the detail by value and returns it, so calls can be nested to add several keys; the inner
// call's key comes first.
Value with(Value detail, std::string_view key, Value v) {
  detail.as_map().append(key, std::move(v));
  return detail;
}

// Expects a list, which the caller has tested. A bad action or date does not stop the other checks
// of the same event; a wrong shape or unusable positions do, as there is nothing further to read.
void check_events(const Value& events, const RecordRules& rules, RecordReporter& rep) {
  const std::string group = structural_field_label("storage_events");
  const auto [low, high] = rules.position_range;
  const List& list = events.as_list();
  // Shared by all events to reuse its memory and cleared for each one, since a position may occur
  // again in another event.
  std::vector<std::int64_t> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Value& ev = list[i];
    const std::size_t n = i + 1;
    // Built on demand, because composing the label and number for each sound event would be wasted
    // work. Events are numbered from 1 in the text and in event_index alike.
    auto prefix = [&] { return rep.label() + ": " + group + "[" + std::to_string(n) + "]"; };
    if (!ev.is_map()) {
      rep.error(prefix() + " must be an object", rep.event_detail("invalid_event_shape", n));
      continue;
    }
    const Value& action = ev.get("action");
    if (!run_normalizer(rules, action)) {
      rep.error(prefix() + " has invalid action", with(rep.event_detail("invalid_event_action", n), "value", action));
    }
    const Value& date = ev.get("date");
    // The date is compared with today only after it parsed; an event dated today passes. The
    // future test can be switched off by the rules.
    if (auto d = parse_date(date); !d) {
      Value detail = with(rep.event_detail("invalid_event_date", n), "value", date);
      rep.error(prefix() + " has invalid date", with(std::move(detail), "expected", Value(kDateExpected)));
    } else if (rules.check_future_events && *d > rules.today) {
      rep.error(prefix() + " date " + date.text() + " is in the future",
                with(rep.event_detail("event_date_in_future", n), "value", date));
    }
    const Value& positions = ev.get("positions");
    // A bare integer or boolean is handled as a list of one: the loop below runs once and reads
    // the value itself, so 5 is checked just like [5].
    const Value* items = &positions;
    std::size_t count = 1;
    bool single = false;
    if (positions.is_int() || positions.is_bool()) {
      single = true;
    } else if (positions.is_list() && positions.size() > 0) {
      count = positions.size();
    } else {
      rep.error(prefix() + " positions must be a non-empty list",
                with(rep.event_detail("invalid_event_positions", n), "value", positions));
      continue;
    }
    seen.clear();
    for (std::size_t k = 0; k < count; ++k) {
      const Value& item = single ? *items : positions.as_list()[k];
      auto p = event_position_int(item);
      if (!p) {
        rep.error(prefix() + " position " + item.text() + " must be an integer",
                  with(rep.event_detail("invalid_event_position_type", n), "value", item));
        continue;
      }
      // A position out of range is not added to those seen, so repeating it gives the range error
      // twice and no duplicate error.
      if (*p < low || *p > high) {
        Value detail = with(rep.event_detail("event_position_out_of_range", n), "value", Value(*p));
        rep.error(prefix() + " position " + std::to_string(*p) + " out of range (" + range_text(low, high) + ")",
                  with(std::move(detail), "expected", Value(range_text(low, high))));
        continue;
      }
      // Values are compared after conversion, so [1, true] reports position 1 as a duplicate. The
      // linear search suits the short lists an event holds.
      if (std::find(seen.begin(), seen.end(), *p) != seen.end()) {
        rep.error(prefix() + " duplicate position " + std::to_string(*p),
                  with(rep.event_detail("duplicate_event_position", n), "value", Value(*p)));
        continue;
      }
      seen.push_back(*p);
    }
  }
}

// Looks for one event whose action normalises to "takeout". Malformed events are skipped here,
// because check_events reports them.
bool has_takeout_event(const Value* events, const RecordRules& rules) {
  if (!events || !events->is_list()) return false;
  for (const Value& ev : events->as_list()) {
    if (!ev.is_map()) continue;
    auto action = run_normalizer(rules, ev.get("action"));
    if (action && *action == "takeout") return true;
  }
  return false;
}

// strict_required repeats the required fields without options that are also in
// rules.required_keys, so that check_blank_required can test them for blank text.
struct SteadyRules {
  RecordRules rules;
  std::vector<std::string> strict_required;
};

SteadyRules steady_state_rules(const Value* layout, const Value& meta, const Value& records) {
  SteadyRules out;
  RecordRules& r = out.rules;
  // Without a layout the configured position range applies, just as layout_box_numbers falls back
  // to the configured boxes for a null pointer.
  r.position_range = layout ? get_position_range(*layout) : runtime_config().position_range;
  BoxNumbers boxes = layout_box_numbers(layout);
  // The rule text is taken before the numbers are moved into the test. The test owns them, since
  // the rules are used after this function has returned.
  r.box_rule = boxes.rule_text();
  r.box_test = [boxes = std::move(boxes)](std::int64_t b) { return boxes.contains(b); };
  r.today = platform::local_today();
  if (meta.is_map()) {
    // The effective fields may depend on the records, so all of them are passed even when only a
    // few will be checked.
    const Value fields = get_effective_fields(meta, Value(), records, "runtime");
    for (const Value& f : fields.as_list()) {
      const Value& key = f.get("key");
      if (!key.is_string()) continue;
      // Only a real boolean true makes a field required here; any other kind counts as false.
      const bool required = f.get("required").is_bool() && f.get("required").as_bool();
      const Value& options = f.get("options");
      // A field with options goes to option_fields, where findings are warnings. Without options,
      // a required field becomes strict and its absence is an error.
      if (options.is_list() && options.size() > 0) {
        std::vector<std::string> texts;
        texts.reserve(options.size());
        for (const Value& o : options.as_list()) texts.push_back(o.text());
        r.option_fields.emplace_back(std::string(key.as_string()), required, std::move(texts));
      } else if (required) {
        out.strict_required.emplace_back(key.as_string());
      }
    }
  }
  // Sorted so that errors come in the same order whatever the order of the field definitions.
  std::sort(out.strict_required.begin(), out.strict_required.end());
  r.required_keys = {"id", "box", "stored_at"};
  r.required_keys.insert(r.required_keys.end(), out.strict_required.begin(), out.strict_required.end());
  return out;
}

void check_blank_required(const Value& record, std::optional<std::size_t> index, const SteadyRules& steady,
                          ValidationResult& out) {
  RecordReporter rep(record, index, out);
  for (const auto& key : steady.strict_required) {
    const Value* v = record.find(key);
    // Missing and null values are left out, because check_record has already reported them as
    // missing. A text of blanks only passes that test and is caught here.
    if (v && v->is_string() && is_blank(v->as_string())) {
      rep.error(rep.label() + ": '" + key + "' must be a non-empty string",
                with(rep.record_detail("required_empty_string", key), "value", *v));
    }
  }
}

// The changed-ids filter: integers by value, anything else by equality.
class IdFilter {
 public:
  explicit IdFilter(const Value& ids) {
    // Null ids are dropped, so a record without an id is never selected by the filter.
    auto add = [&](const Value& id) {
      if (id.is_null()) return;
      if (id.is_int()) {
        ints_.push_back(id.as_int());
      } else {
        others_.push_back(id);
      }
    };
    if (ids.is_list()) {
      for (const Value& id : ids.as_list()) add(id);
    } else {
      add(ids);
    }
    // contains() searches these numbers by halving, which needs them in ascending order.
    std::sort(ints_.begin(), ints_.end());
  }
  bool contains(const Value& id) const {
    if (id.is_null()) return false;
    // An integer id is looked up among the integers alone, so a filter holding the text "5" does
    // not select the record with id 5.
    if (id.is_int()) return std::binary_search(ints_.begin(), ints_.end(), id.as_int());
    return std::find(others_.begin(), others_.end(), id) != others_.end();
  }
  const std::vector<std::int64_t>& ints() const noexcept { return ints_; }
  // Tells InventoryRecheck that its index by integer id cannot answer for this filter.
  bool has_others() const noexcept { return !others_.empty(); }

 private:
  std::vector<std::int64_t> ints_;
  std::vector<Value> others_;
};

std::optional<Date> parse_date_text(std::string_view t) {
  // YYYY-M[M]-D[D]
  if (t.size() < 8 || t.size() > 10) return std::nullopt;
  // The read position is shared by the steps below and moves on with each of them, so their order
  // is the order of the date's parts.
  std::size_t i = 0;
  // Reads digits up to the maximum and reports whether the minimum was reached. For "2024-1-5" the
  // month stops at the second hyphen after one digit, which is enough.
  auto number = [&](std::size_t min_digits, std::size_t max_digits, int& out) {
    std::size_t start = i;
    out = 0;
    while (i < t.size() && i - start < max_digits && t[i] >= '0' && t[i] <= '9') out = out * 10 + (t[i++] - '0');
    return i - start >= min_digits;
  };
  int y = 0, m = 0, d = 0;
  if (!number(4, 4, y) || i >= t.size() || t[i++] != '-') return std::nullopt;
  // In "2024-001-5" the month takes "00" and the next character is a digit instead of a hyphen, so
  // the text is refused.
  if (!number(1, 2, m) || i >= t.size() || t[i++] != '-') return std::nullopt;
  // The day must end exactly at the end of the text; a trailing blank or a time is refused.
  if (!number(1, 2, d) || i != t.size()) return std::nullopt;
  // The digits alone would let through a month 13 or a 30 February. Past this test both numbers
  // fit the eight-bit members of Date.
  if (!is_valid_calendar_date(y, m, d)) return std::nullopt;
  return Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
}

// Repeats found by sorting (value, record index) pairs: each later record of a
// group pairs with the group's first, reported in record order.
template <typename Key>
void collect_repeats(std::vector<std::pair<Key, std::size_t>>& items,
                     std::vector<std::pair<std::size_t, std::size_t>>& repeats) {
  // Pairs sort by key and then by record index, so the first of each group is the earliest record.
  // Ids 3 at record 1 and 7 at records 0, 2 and 4 give the pairs (2, 0) and (4, 0).
  std::sort(items.begin(), items.end());
  for (std::size_t i = 1; i < items.size(); ++i) {
    std::size_t first = i - 1;
    // When this loop stops, the current item opens the next group. The outer loop steps past it,
    // and it becomes "first" in the next round.
    while (i < items.size() && items[i].first == items[first].first) {
      repeats.emplace_back(items[i].second, items[first].second);
      ++i;
    }
  }
}

// Ids and occupied slots of the records, gathered during the walk over them.
class CrossRecordIndex {
 public:
  explicit CrossRecordIndex(std::size_t records) {
    // Room for one id and one slot per record, the largest number the walk can add to either list.
    int_ids_.reserve(records);
    slots_.reserve(records);
  }

  // Null ids are not collected, so several records without an id do not count as duplicates of one
  // another.
  void add(const StructuralKeys& keys, std::size_t index) {
    if (keys.id && !keys.id->is_null()) {
      // Integers apart (the usual case, sorted cheaply); other ids by kind and form.
      if (keys.id->is_int()) {
        add_int_id(keys.id->as_int(), index);
      } else {
        add_other_id(other_id_key(*keys.id), index);
      }
    }
    // Both values must be integers to make a slot. A record that was taken out has a null position
    // and therefore conflicts with nothing.
    if (keys.box && keys.position && keys.box->is_int() && keys.position->is_int())
      add_slot(keys.box->as_int(), keys.position->as_int(), index);
  }
  // The three adders take keys that are already extracted; InventoryRecheck uses them to refill an
  // index without reading the records again.
  void add_int_id(std::int64_t id, std::size_t index) { int_ids_.emplace_back(id, index); }
  void add_other_id(std::string key, std::size_t index) { other_ids_.emplace_back(std::move(key), index); }
  void add_slot(std::int64_t box, std::int64_t position, std::size_t index) {
    // Slots must be added in ascending record order, because dense_slot_conflicts relies on it for
    // the order inside a conflict.
    slots_.push_back({box, position, index});
  }

  // Ids that are not integers are told apart by kind and form.
  static std::string other_id_key(const Value& id) {
    // The kind in front keeps ids of different kinds apart even when their printed forms are the
    // same.
    return std::string(kind_name(id.kind())) + ":" + id.debug_string();
  }

  // (this record, first record with the same id), in record order.
  std::vector<std::pair<std::size_t, std::size_t>> repeated_ids() {
    std::vector<std::pair<std::size_t, std::size_t>> repeats;
    // Sorting is done in place, which is why this method is not const. Only integers get the
    // shortcut; other ids are always sorted.
    if (!int_ids_increase()) collect_repeats(int_ids_, repeats);
    collect_repeats(other_ids_, repeats);
    // Merges the two groups of ids into one list ordered by the later record.
    std::sort(repeats.begin(), repeats.end());
    return repeats;
  }

  // Shared slots, in the order the slots first occur.
  std::vector<PositionConflict> position_conflicts() {
    std::vector<PositionConflict> out;
    // The table method refuses before it writes anything, so the sort below starts with an empty
    // list.
    if (dense_slot_conflicts(out)) return out;
    // Sorting brings equal slots together and, within a slot, puts the records in ascending order.
    std::sort(slots_.begin(), slots_.end());
    for (std::size_t i = 0; i < slots_.size();) {
      // From i up to, but not including, j lie the records of one slot; a group of one is no
      // conflict.
      std::size_t j = i + 1;
      while (j < slots_.size() && slots_[j].box == slots_[i].box && slots_[j].position == slots_[i].position) ++j;
      if (j - i > 1) {
        PositionConflict c{slots_[i].box, slots_[i].position, {}};
        for (std::size_t k = i; k < j; ++k) c.record_indexes.push_back(slots_[k].index);
        out.push_back(std::move(c));
      }
      i = j;
    }
    // The sort by box has lost the record order. A record has one slot, so no two conflicts begin
    // with the same record and the order is definite.
    std::sort(out.begin(), out.end(), [](const PositionConflict& a, const PositionConflict& b) {
      return a.record_indexes.front() < b.record_indexes.front();
    });
    return out;
  }

 private:
  // Records are usually kept in id order: ids that only go up repeat none,
  // and no sort is needed to see it.
  bool int_ids_increase() const {
    for (std::size_t i = 1; i < int_ids_.size(); ++i)
      if (int_ids_[i].first <= int_ids_[i - 1].first) return false;
    return true;
  }

  // The same conflicts as the sort below, found through a table of the boxes
  // and positions in use when that table is small (it is for any real layout).
  bool dense_slot_conflicts(std::vector<PositionConflict>& out) const {
    if (slots_.empty()) return true;
    // The table covers only the span between the lowest and highest values found, so numbers that
    // start high cost no extra room.
    std::int64_t box_lo = slots_[0].box, box_hi = box_lo, pos_lo = slots_[0].position, pos_hi = pos_lo;
    for (const Slot& s : slots_) {
      box_lo = std::min(box_lo, s.box);
      box_hi = std::max(box_hi, s.box);
      pos_lo = std::min(pos_lo, s.position);
      pos_hi = std::max(pos_hi, s.position);
    }
    // The table may grow with the number of records: 100 slots allow 8 * 100 + 4096 = 4896 cells.
    // Ten boxes of 81 positions need 810 and fit, while a single stray box number of a million
    // sends the work to the sort.
    const std::uint64_t limit = 8 * static_cast<std::uint64_t>(slots_.size()) + 4096;
    // Subtracting as unsigned avoids signed overflow when the values lie far apart. If they span
    // the whole 64-bit range, adding 1 wraps to 0, which the test below catches.
    const std::uint64_t boxes = static_cast<std::uint64_t>(box_hi) - static_cast<std::uint64_t>(box_lo) + 1;
    const std::uint64_t positions = static_cast<std::uint64_t>(pos_hi) - static_cast<std::uint64_t>(pos_lo) + 1;
    // Each factor is held to the limit before the product is formed, so huge spans are turned away
    // without being multiplied.
    if (boxes == 0 || positions == 0 || boxes > limit || positions > limit || boxes * positions > limit) return false;
    constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    // Record places are stored in 32 bits and the highest value marks a free cell, so no real
    // place may reach it.
    if (slots_.size() >= kFree) return false;
    // For each slot: the first record in it, then (once shared) its conflict.
    std::vector<std::uint32_t> first(static_cast<std::size_t>(boxes * positions), kFree);
    std::vector<std::uint32_t> conflict_of(first.size(), kFree);
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      const Slot& s = slots_[k];
      // Cells run through all positions of one box before the next. With lowest box 1, lowest
      // position 1 and 81 positions, box 2 position 5 is cell 1 * 81 + 4 = 85.
      const std::size_t cell = static_cast<std::size_t>(static_cast<std::uint64_t>(s.box - box_lo) * positions +
                                                        static_cast<std::uint64_t>(s.position - pos_lo));
      if (first[cell] == kFree) {
        // Stores the place in slots_, not the record index, which can be larger because records
        // without a slot are skipped.
        first[cell] = static_cast<std::uint32_t>(k);
        continue;
      }
      // The second record in a cell opens the conflict with the first one's index, and further
      // ones only add themselves: records 0, 3 and 5 in one slot give one conflict listing 0, 3,
      // 5.
      if (conflict_of[cell] == kFree) {
        conflict_of[cell] = static_cast<std::uint32_t>(out.size());
        out.push_back(PositionConflict{s.box, s.position, {slots_[first[cell]].index}});
      }
      out[conflict_of[cell]].record_indexes.push_back(s.index);
    }
    // Slots were added in record order, so each conflict lists its records in
    // order and the conflicts come by their first record, as the sort gives.
    std::sort(out.begin(), out.end(), [](const PositionConflict& a, const PositionConflict& b) {
      return a.record_indexes.front() < b.record_indexes.front();
    });
    return true;
  }

  struct Slot {
    std::int64_t box;
    std::int64_t position;
    std::size_t index;
    // The record index decides last, so equal slots stand next to each other in record order.
    bool operator<(const Slot& o) const noexcept {
      if (box != o.box) return box < o.box;
      if (position != o.position) return position < o.position;
      return index < o.index;
    }
  };
  std::vector<std::pair<std::int64_t, std::size_t>> int_ids_;
  std::vector<std::pair<std::string, std::size_t>> other_ids_;
  std::vector<Slot> slots_;
};

// Writes one message per repeat: three records with the same id give two messages, both naming the
// first record. The index must have been filled from these same records.
std::vector<ValidationMessage> duplicate_id_messages(const List& records, CrossRecordIndex& cross) {
  std::vector<ValidationMessage> out;
  for (const auto& [i, first] : cross.repeated_ids()) {
    const Value& id = records[i].get("id");
    Value detail = vmap({{"rule", "duplicate_id"},
                         {"field", "id"},
                         {"value", id},
                         {"record_id", id},
                         {"record_index", static_cast<std::int64_t>(i)},
                         {"previous_record_index", static_cast<std::int64_t>(first)}});
    std::string text = "Duplicate ID " + id.text();
    // The text counts from 1 and the detail from 0, so the pair (4, 1) reads "Record #2 and Record
    // #5" while record_index is 4.
    text.append(": Record #").append(std::to_string(first + 1)).append(" and Record #").append(std::to_string(i + 1));
    out.push_back({std::move(text), std::move(detail)});
  }
  return out;
}

std::string conflict_records_text(const List& records, const PositionConflict& conflict) {
  std::string out;
  for (std::size_t k = 0; k < conflict.record_indexes.size(); ++k) {
    const std::size_t i = conflict.record_indexes[k];
    if (k) out.append(", ");
    // Records are numbered from 1 here too; one without an id is shown with "N/A".
    out.append("#").append(std::to_string(i + 1)).append(" (id=").append(id_text(records.at(i))).append(")");
  }
  return out;
}

std::vector<ValidationMessage> position_conflict_messages(const List& records,
                                                          const std::vector<PositionConflict>& conflicts) {
  std::vector<ValidationMessage> out;
  for (const PositionConflict& c : conflicts) {
    // One message covers all records of a slot, and this list names each of them with its id and
    // its index from 0.
    Value entries = Value::make_list();
    for (std::size_t i : c.record_indexes)
      entries.push_back(vmap({{"record_id", records[i].get("id")}, {"record_index", static_cast<std::int64_t>(i)}}));
    Value detail = vmap({{"rule", "position_conflict"},
                         {"field", "position"},
                         {"box", c.box},
                         {"position", c.position},
                         {"entries", std::move(entries)},
                         {"conflict_scope", "single_source"}});
    out.push_back({"Position conflict: Box " + std::to_string(c.box) + " Position " + std::to_string(c.position) +
                       " is occupied by multiple records: " + conflict_records_text(records, c),
                   std::move(detail)});
  }
  return out;
}

}  // namespace

// --- ValidationResult --------------------------------------------------------

void ValidationResult::add_error(std::string text, Value detail) {
  errors.push_back({std::move(text), std::move(detail)});
}

void ValidationResult::add_warning(std::string text, Value detail) {
  warnings.push_back({std::move(text), std::move(detail)});
}

void ValidationResult::append(ValidationResult&& other) {
  for (auto& m : other.errors) errors.push_back(std::move(m));
  for (auto& m : other.warnings) warnings.push_back(std::move(m));
  // The moved-from messages are cleared, so the other result is left empty rather than full of
  // hollow entries.
  other.errors.clear();
  other.warnings.clear();
}

std::vector<std::string> message_texts(const std::vector<ValidationMessage>& messages) {
  std::vector<std::string> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m.text);
  return out;
}

// --- Actions, dates, boxes, positions ---------------------------------------

std::optional<Date> parse_date(const Value& value) {
  // A value that is already a date is taken as it is; text has to match the form exactly, and
  // other kinds give nullopt.
  if (value.is_date()) return value.as_date();
  if (value.is_string()) return parse_date_text(value.as_string());
  return std::nullopt;
}

bool validate_date(const Value& value) { return parse_date(value).has_value(); }

std::optional<std::string> normalize_date_arg(const Value& value) {
  // Null, blank text, "today" in any letter case and its Chinese form all stand for the local date
  // of this moment.
  if (value.is_null()) return platform::local_today_text();
  if (value.is_string()) {
    // The trimmed text serves only this word test. A date with blanks around it goes on untrimmed
    // and is refused below.
    std::string_view t = trim_text(value.as_string());
    if (t.empty() || ascii_lower(t) == "today" || t == "今天") return platform::local_today_text();
  }
  if (!validate_date(value)) return std::nullopt;
  // Gives back the value's own text instead of one rebuilt from the parsed date.
  return value.text();
}

bool validate_box(const Value& box, const Value& layout) {
  // Booleans are turned away before to_int has a chance to convert them to a number.
  if (box.is_bool()) return false;
  auto n = to_int(box);
  if (!n) return false;
  return layout_box_numbers(layout.is_null() ? nullptr : &layout).contains(*n);
}

bool validate_position(const Value& position, const Value& layout) {
  // Stricter than validate_box: no conversion is tried, so a position given as text is refused.
  if (!position.is_int()) return false;
  const auto [low, high] = layout.is_null() ? runtime_config().position_range : get_position_range(layout);
  const std::int64_t p = position.as_int();
  return p >= low && p <= high;
}

// A range with high below low is the form layout_box_numbers uses for "no boxes".
bool BoxNumbers::empty() const noexcept { return is_range ? high < low : numbers.empty(); }

bool BoxNumbers::contains(std::int64_t box) const noexcept {
  if (is_range) return box >= low && box <= high;
  // The search needs the numbers in ascending order, which layout_box_numbers takes care of.
  return std::binary_search(numbers.begin(), numbers.end(), box);
}

// Writes the shortest form: [3, 4, 5, 6] spans 6 - 3 = 3, one less than its count of 4, and
// becomes "3-6". For [1, 2, 5] the span is 4 and not 2, so the numbers are listed.
std::string BoxNumbers::rule_text() const {
  if (empty()) return "N/A";
  if (is_range) return low == high ? std::to_string(low) : range_text(low, high);
  if (numbers.size() == 1) return std::to_string(numbers.front());
  // Distinct and ascending, so no gaps means the span equals the count.
  if (numbers.back() - numbers.front() == static_cast<std::int64_t>(numbers.size()) - 1)
    return range_text(numbers.front(), numbers.back());
  return joined();
}

std::string BoxNumbers::joined() const {
  std::string out;
  if (is_range) {
    if (high < low) return out;
    // Boxes 1 to 10000 differ by 9999 and are still listed one by one; from 10001 boxes on the
    // short form keeps the text from growing without bound.
    if (high - low >= kMaxListedRange) return range_text(low, high);
    for (std::int64_t b = low; b <= high; ++b) {
      if (b != low) out += ',';
      out += std::to_string(b);
    }
    return out;
  }
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(numbers[i]);
  }
  return out;
}

// The first usable source wins: the listed numbers, then box_count as the range from 1, then the
// configured range. Unusable list items are dropped silently, as reporting them is the work of the
// import check.
BoxNumbers layout_box_numbers(const Value* layout) {
  BoxNumbers out;
  if (!layout) {
    out.is_range = true;
    std::tie(out.low, out.high) = runtime_config().box_range;
    // The configured range is clamped like a range from the layout, since joined() and the checks
    // must cope with either.
    out.high = clamp_box_range_high(out.low, out.high);
    return out;
  }
  const Value& listed = layout->get("box_numbers");
  if (listed.is_list()) {
    for (const Value& item : listed.as_list()) {
      auto n = to_int(item);
      if (n && *n >= 1) out.numbers.push_back(*n);
    }
    std::sort(out.numbers.begin(), out.numbers.end());
    // unique() removes only neighbouring repeats and so depends on the sort before it. rule_text()
    // in turn needs the numbers to be distinct.
    out.numbers.erase(std::unique(out.numbers.begin(), out.numbers.end()), out.numbers.end());
    // A list without a single usable number does not mean "no boxes"; the search goes on to
    // box_count.
    if (!out.numbers.empty()) return out;
  }
  out.is_range = true;
  const Value* count = layout->find("box_count");
  if (count && !count->is_null()) {
    auto n = to_int(*count);
    out.low = 1;
    // A count that is given but unusable yields 1 to 0, an empty range, and not the configured
    // one. Under the steady-state rules every box is then out of range.
    out.high = n && *n > 0 ? clamp_box_range_high(1, *n) : 0;
  } else {
    std::tie(out.low, out.high) = runtime_config().box_range;
    out.high = clamp_box_range_high(out.low, out.high);
  }
  return out;
}

std::string box_rule_text(const Value& layout) {
  return layout_box_numbers(layout.is_null() ? nullptr : &layout).rule_text();
}

// --- Option fields -----------------------------------------------------------

OptionField::OptionField(std::string key_in, bool required_in, std::vector<std::string> options_in)
    : key(std::move(key_in)), required(required_in), options(std::move(options_in)), sorted_(options) {
  // The sorted copy serves allows(), while options keeps the configured order for the messages and
  // the expected list.
  std::sort(sorted_.begin(), sorted_.end());
  expected = Value::make_list();
  for (const auto& o : options) expected.push_back(Value(o));
  // The text is prepared once per field because the same rule serves all records. Seven options
  // are shown as the first five and " ... total 7".
  for (std::size_t i = 0; i < options.size() && i < 5; ++i) {
    if (i) summary += ", ";
    summary += options[i];
  }
  if (options.size() > 5) summary += " ... total " + std::to_string(options.size());
}

bool OptionField::allows(std::string_view value) const {
  // The comparison is exact, including letter case, and the caller trims the value. Comparing
  // views avoids building a string for each record.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), value,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return it != sorted_.end() && *it == value;
}

// --- Record rules ------------------------------------------------------------

namespace {

// Expects a mapping and the keys taken from that same record. Most checks go on after a finding,
// so one record can collect several errors.
void check_record(const Value& record, const StructuralKeys& keys, std::optional<std::size_t> index,
                  const RecordRules& rules, ValidationResult& out) {
  RecordReporter rep(record, index, out);
  const Value* id = keys.id;
  const Value* box = keys.box;
  const Value* position = keys.position;
  const Value* stored = keys.stored();
  const Value* events = keys.events();

  for (const auto& key : rules.required_keys) {
    // The structural keys come from the earlier walk. For stored_at this is the effective value,
    // so a record with only the legacy frozen_at is not reported as missing it.
    const Value* v = key == "stored_at" ? stored : key == "id" ? id : key == "box" ? box : record.find(key);
    if (!v || v->is_null()) {
      rep.error(rep.label() + ": missing required field '" + key + "'", rep.record_detail("missing_required", key));
    }
  }

  // A missing id fails here as well, so where the rules also require it the record gets two
  // errors, one for the absence and one for the kind.
  if (!(is_true_int(id) && id->as_int() > 0)) {
    rep.error(rep.label() + ": 'id' must be a positive integer",
              with(rep.record_detail("invalid_id", "id"), "value", id ? *id : Value()));
  }

  // Absence and null are left to the required-key loop; this block judges only a value that is
  // there. Rules without a box test check the kind alone.
  if (box && !box->is_null()) {
    if (!box->is_int()) {
      rep.error(rep.label() + ": 'box' must be an integer", with(rep.record_detail("invalid_box", "box"), "value", *box));
    } else if (rules.box_test && !rules.box_test(box->as_int())) {
      Value detail = with(rep.record_detail("box_out_of_range", "box"), "value", *box);
      rep.error(rep.label() + ": 'box' out of range (" + rules.box_rule + ")",
                with(std::move(detail), "expected", Value(rules.box_rule)));
    }
  }

  const auto [low, high] = rules.position_range;
  // A missing position and a null one are treated alike: the record must then have a takeout in
  // its history to explain why it has no place.
  if (position && !position->is_null()) {
    if (!position->is_int()) {
      rep.error(rep.label() + ": 'position' must be an integer",
                with(rep.record_detail("invalid_position", "position"), "value", *position));
    } else if (position->as_int() < low || position->as_int() > high) {
      Value detail = with(rep.record_detail("position_out_of_range", "position"), "value", *position);
      rep.error(rep.label() + ": 'position' " + position->text() + " out of range (" + range_text(low, high) + ")",
                with(std::move(detail), "expected", Value(range_text(low, high))));
    }
  } else if (!has_takeout_event(events, rules)) {
    rep.error(rep.label() + ": 'position' is null but no takeout history found",
              rep.record_detail("position_null_without_takeout", "position"));
  }

  if (stored && !stored->is_null()) {
    // The comparison uses the parsed date, so days are compared as days and not as text. A record
    // stored today passes.
    if (auto d = parse_date(*stored); !d) {
      Value detail = with(rep.record_detail("invalid_date", "stored_at"), "value", *stored);
      rep.error(rep.label() + ": 'stored_at' must be YYYY-MM-DD",
                with(std::move(detail), "expected", Value(kDateExpected)));
    } else if (*d > rules.today) {
      rep.error(rep.label() + ": stored date " + stored->text() + " is in the future",
                with(rep.record_detail("date_in_future", "stored_at"), "value", *stored));
    }
  }

  // A record without any history is valid at this point; the takeout rule above has already dealt
  // with the case where history is needed.
  if (events && !events->is_null()) {
    if (!events->is_list()) {
      // The finding is about the list as a whole, so the detail carries no event index.
      rep.error(rep.label() + ": '" + structural_field_label("storage_events") + "' must be a list",
                rep.event_detail("invalid_storage_events", std::nullopt));
    } else {
      check_events(*events, rules, rep);
    }
  }

  // The findings in this loop are all warnings, so a field with options can never make a record
  // invalid by itself.
  for (const OptionField& f : rules.option_fields) {
    const Value* v = record.find(f.key);
    if (!v) {
      rep.warning(rep.label() + ": missing '" + f.key + "' (legacy-compatible warning)",
                  rep.option_detail("option_field_missing", f.key));
      continue;
    }
    if (!v->is_null() && !v->is_string()) {
      rep.warning(rep.label() + ": '" + f.key + "' is not a string (legacy-compatible warning)",
                  with(rep.option_detail("option_field_not_string", f.key), "value", *v));
      continue;
    }
    // Null counts as blank text. Blanks around a value are ignored, so " A " is looked up as "A".
    std::string_view text = v->is_null() ? std::string_view() : trim_text(v->as_string());
    if (text.empty()) {
      if (f.required) {
        rep.warning(rep.label() + ": '" + f.key + "' is empty while required=true (legacy-compatible warning)",
                    with(rep.option_detail("option_field_empty_required", f.key), "value", *v));
      }
      continue;
    }
    if (!f.allows(text)) {
      Value detail = with(rep.option_detail("option_field_not_in_options", f.key), "value", Value(text));
      rep.warning(rep.label() + ": '" + f.key + "' not in configured options (" + f.summary +
                      ") (legacy-compatible warning)",
                  with(std::move(detail), "expected", f.expected));
    }
  }
}

}  // namespace

// Runs the field rules alone. It does not test for conflicting aliases, so a caller that cares
// must do this before.
void validate_record_fields(const Value& record, std::optional<std::size_t> index, const RecordRules& rules,
                            ValidationResult& out) {
  check_record(record, StructuralKeys(record), index, rules, out);
}

ValidationResult validate_record(const Value& record, std::optional<std::size_t> index, const Value& layout,
                                 const Value& meta, const Value& records) {
  ValidationResult out;
  if (!record.is_map()) {
    out.add_error(index ? "Record #" + std::to_string(*index + 1) + ": must be an object"
                        : std::string("Record: must be an object"));
    return out;
  }
  std::vector<std::string> conflicts;
  // With two different values under a canonical and a legacy name it is unclear which one to
  // judge, so the conflicts are returned alone and the field rules are not run.
  alias_conflicts(record, index, conflicts);
  if (!conflicts.empty()) {
    for (auto& c : conflicts) out.add_error(std::move(c));
    return out;
  }
  // A layout that is not a mapping is treated as none, and the configured ranges apply.
  const SteadyRules steady = steady_state_rules(layout.is_map() ? &layout : nullptr, meta, records);
  validate_record_fields(record, index, steady.rules, out);
  // Must use the same rules as the call before it, so that a required field is reported either as
  // missing or as blank.
  check_blank_required(record, index, steady, out);
  return out;
}

namespace {

// What the checks of a whole document stand on once its root has passed.
struct DocumentHead {
  // The pointers lead into the checked document, or for meta possibly to the shared empty mapping,
  // so the document must stay alive and unchanged while they are used.
  const Value* inventory = nullptr;
  const Value* meta = nullptr;
  const Value* layout = nullptr;  // null: the configured ranges
};

// The checks before the records. Nullopt when they end the validation (the
// result is then in out).
std::optional<DocumentHead> check_document_head(const Value& document, ValidationResult& out) {
  if (!document.is_map()) {
    out.add_error("YAML root must be an object");
    return std::nullopt;
  }
  const Value& inventory = document.get("inventory");
  if (!inventory.is_list()) {
    // No records, so no alias conflicts to report first.
    out.add_error("'inventory' must be a list");
    return std::nullopt;
  }
  // A missing or malformed meta is no error in this mode; it is read as empty, and the checks go
  // on with the configured ranges.
  const Value& meta = document.get("meta").is_map() ? document.get("meta") : empty_map();
  if (meta.contains("box_fields")) {
    // Alias conflicts take precedence here as well: the message about box_fields appears only when
    // there are none.
    std::vector<std::string> conflicts = structural_alias_conflicts(inventory);
    if (conflicts.empty()) conflicts.emplace_back(unsupported_box_fields_issue(meta).get("message").as_string());
    for (auto& c : conflicts) out.add_error(std::move(c));
    return std::nullopt;
  }
  const Value& layout_value = meta.get("box_layout");
  const Value* layout = layout_value.is_map() ? &layout_value : nullptr;
  if (layout) {
    const Value& indexing = layout->get("indexing");
    const bool given = !indexing.is_null() && !(indexing.is_string() && is_blank(indexing.as_string()));
    // An error in the layout's indexing is recorded but does not end the run; the records are
    // still checked.
    if (given && !is_valid_box_layout_indexing(indexing))
      out.add_error("meta.box_layout.indexing must be 'numeric' or 'alphanumeric'");
    if (auto issue = alphanumeric_layout_issue(*layout)) out.add_error(*issue);
  }
  return DocumentHead{&inventory, &meta, layout};
}

}  // namespace

// changed_ids narrows only the field rules. Ids and slots are gathered from all records, because a
// changed record can collide with one that was not touched.
ValidationResult validate_inventory(const Value& document, const Value& changed_ids) {
  ValidationResult out;
  const std::optional<DocumentHead> head = check_document_head(document, out);
  if (!head) return out;
  const Value& inventory = *head->inventory;
  const Value& meta = *head->meta;
  const Value* layout = head->layout;

  // One walk over the records does the alias check, the record rules and the
  // gathering for the checks across records; alias conflicts, when there are
  // any, replace everything else.
  const SteadyRules steady = steady_state_rules(layout, meta, inventory);
  const bool filtered = !changed_ids.is_null();
  // Without a filter this object stays empty and is not consulted.
  const IdFilter filter(filtered ? changed_ids : Value());
  const List& records = inventory.as_list();
  CrossRecordIndex cross(records.size());
  std::vector<std::string> conflicts;
  for (std::size_t i = 0; i < records.size(); ++i) {
    prefetch_records_ahead(records, i);
    const Value& rec = records[i];
    if (!rec.is_map()) {
      // Reported even when a filter is set, since such an entry has no id the filter could name.
      out.add_error("Record #" + std::to_string(i + 1) + ": must be an object");
      continue;
    }
    const StructuralKeys keys(rec);
    alias_conflicts(rec, keys, i, conflicts);
    // After the first conflict the walk goes on only to find further ones; whatever else it
    // gathered would be thrown away below.
    if (!conflicts.empty()) continue;
    // Must come before the filter test, or records outside the filter would be missing from the
    // duplicate and slot checks.
    cross.add(keys, i);
    if (filtered && !filter.contains(keys.id ? *keys.id : Value())) continue;
    check_record(rec, keys, i, steady.rules, out);
    check_blank_required(rec, i, steady, out);
  }
  if (!conflicts.empty()) {
    // A fresh result drops the errors added so far, including those about the layout and about
    // entries that are not objects.
    ValidationResult only;
    for (auto& c : conflicts) only.add_error(std::move(c));
    return only;
  }
  for (auto& m : duplicate_id_messages(records, cross)) out.errors.push_back(std::move(m));
  for (auto& m : position_conflict_messages(records, cross.position_conflicts())) out.errors.push_back(std::move(m));
  return out;
}

// Finds the changed records by comparing both lists place by place, and applies the field rules to
// those. Nullopt means that no verdict was reached and is not a pass; it is returned when ids
// cannot tell the changed records from the rest. An insertion shifts the later records, which then
// count as changed.
std::optional<ValidationResult> validate_inventory_changed_from(const Value& document, const List& before) {
  ValidationResult out;
  const std::optional<DocumentHead> head = check_document_head(document, out);
  if (!head) return out;
  const SteadyRules steady = steady_state_rules(head->layout, *head->meta, *head->inventory);
  const List& records = head->inventory->as_list();
  CrossRecordIndex cross(records.size());
  std::vector<std::string> conflicts;
  bool unnamed_change = false;  // a changed record no integer id names
  for (std::size_t i = 0; i < records.size(); ++i) {
    prefetch_records_ahead(records, i);
    prefetch_records_ahead(before, i);
    const Value& rec = records[i];
    // The record is compared and, while it is at hand, walked for the checks.
    const bool changed = !(i < before.size() && rec.identical(before[i]));
    if (!rec.is_map()) {
      // Remembered separately, because the entry has no id and skips the id test further down.
      unnamed_change = unnamed_change || changed;
      out.add_error("Record #" + std::to_string(i + 1) + ": must be an object");
      continue;
    }
    // A null, missing or non-integer id cannot name this record to a filter by integer ids, so the
    // answer will be nullopt unless aliases conflict.
    if (changed && !rec.get("id").is_int()) unnamed_change = true;
    const StructuralKeys keys(rec);
    alias_conflicts(rec, keys, i, conflicts);
    if (!conflicts.empty()) continue;
    // Unchanged records are gathered too, so a slot shared by a changed and an unchanged record is
    // found.
    cross.add(keys, i);
    if (!changed) continue;
    check_record(rec, keys, i, steady.rules, out);
    check_blank_required(rec, i, steady, out);
  }
  if (!conflicts.empty()) {
    ValidationResult only;
    for (auto& c : conflicts) only.add_error(std::move(c));
    return only;
  }
  // Ids name the records to check: they must name the changed ones and no other.
  if (unnamed_change || !cross.repeated_ids().empty()) return std::nullopt;
  // No messages about duplicate ids are needed at this point, as any repeat has already led to
  // nullopt.
  for (auto& m : position_conflict_messages(records, cross.position_conflicts())) out.errors.push_back(std::move(m));
  return out;
}

// --- Across records ----------------------------------------------------------

std::vector<std::string> structural_alias_conflicts(const Value& records) {
  std::vector<std::string> out;
  if (!records.is_list()) return out;
  const List& list = records.as_list();
  // Entries that are not mappings add nothing but still count, so the labels keep the numbers of
  // the list.
  for (std::size_t i = 0; i < list.size(); ++i) alias_conflicts(list[i], i, out);
  return out;
}

std::vector<ValidationMessage> check_duplicate_ids(const Value& records) {
  if (!records.is_list()) return {};
  const List& list = records.as_list();
  // Skipped entries leave gaps in the indexes gathered, not shifts: the index stays the place in
  // the list.
  CrossRecordIndex cross(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].is_map()) cross.add(StructuralKeys(list[i]), i);
  return duplicate_id_messages(list, cross);
}

std::vector<PositionConflict> find_position_conflicts(const Value& records) {
  if (!records.is_list()) return {};
  const List& list = records.as_list();
  CrossRecordIndex cross(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].is_map()) cross.add(StructuralKeys(list[i]), i);
  // Returns the slots with their record indexes, so a caller can word its own message, as the
  // import check does.
  return cross.position_conflicts();
}

std::string describe_conflict_records(const Value& records, const PositionConflict& conflict) {
  // Must get the list in which the conflict was found, since the conflict stores places and not
  // records.
  return records.is_list() ? conflict_records_text(records.as_list(), conflict) : std::string();
}

std::vector<ValidationMessage> check_position_conflicts(const Value& records) {
  if (!records.is_list()) return {};
  return position_conflict_messages(records.as_list(), find_position_conflicts(records));
}

// --- Checking again after a few records changed --------------------------------

struct InventoryRecheck::State {
  // What the checks across records need of one record.
  struct Keys {
    // Tells which of the two id stores holds the record, so that forget() removes it from the
    // right one. "none" covers null and missing ids.
    enum class Id : std::uint8_t { none, integer, other };
    std::int64_t id = 0;
    std::int64_t box = 0;
    std::int64_t position = 0;
    Id id_kind = Id::none;
    // Set when box and position were both integers; otherwise the two numbers above carry no
    // meaning.
    bool slot = false;
    bool map = false;
    bool alias_conflict = false;
  };
  struct SlotHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& s) const noexcept {
      return std::hash<std::int64_t>()(s.first * 1'000'003 + s.second);
    }
  };

  // Held by reference, so the document must outlive the recheck object.
  const Value& document;
  const List* records = nullptr;  // as indexed; null when the document has no record list
  std::vector<Keys> keys;
  std::unordered_map<std::size_t, std::string> other_ids;  // record index -> other_id_key
  // Every id and slot with the records holding it, and how many of them are held more than once.
  std::unordered_multimap<std::int64_t, std::size_t> by_int_id;
  std::map<std::string, std::size_t> other_id_count;
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::size_t, SlotHash> slot_count;
  // These three count ids and slots, not records: three records with id 7 add 1. All of them at
  // zero means that nothing is shared anywhere.
  std::size_t repeated_int_ids = 0;
  std::size_t repeated_other_ids = 0;
  std::size_t shared_slots = 0;
  std::set<std::size_t> non_maps;
  std::set<std::size_t> conflicting;  // records with structural alias conflicts

  explicit State(const Value& doc) : document(doc) {
    // Without a record list the state stays empty and records stays null, which makes validate()
    // fall back to the full check.
    if (!doc.is_map() || !doc.get("inventory").is_list()) return;
    records = &doc.get("inventory").as_list();
    keys.resize(records->size());
    by_int_id.reserve(records->size());
    slot_count.reserve(records->size());
    for (std::size_t i = 0; i < records->size(); ++i) {
      prefetch_records_ahead(*records, i);
      index(i);
    }
  }

  // Adds one record to all stores. A place indexed before must go through forget() first, or it
  // would be counted twice.
  void index(std::size_t i) {
    const Value& rec = (*records)[i];
    Keys k;
    k.map = rec.is_map();
    if (!k.map) {
      non_maps.insert(i);
    } else {
      const StructuralKeys found(rec);
      std::vector<std::string> conflicts;
      alias_conflicts(rec, found, i, conflicts);
      k.alias_conflict = !conflicts.empty();
      if (k.alias_conflict) conflicting.insert(i);
      if (found.id && !found.id->is_null()) {
        if (found.id->is_int()) {
          k.id_kind = Keys::Id::integer;
          k.id = found.id->as_int();
          auto [first, last] = by_int_id.equal_range(k.id);
          // Looked up before the new entry goes in: exactly one earlier holder means the id
          // becomes a repeated one now. With two or more it was already counted.
          if (first != last && std::next(first) == last) ++repeated_int_ids;
          by_int_id.emplace(k.id, i);
        } else {
          k.id_kind = Keys::Id::other;
          std::string key = CrossRecordIndex::other_id_key(*found.id);
          // Same rule by count: only the step from one holder to two makes a new repeated id.
          if (++other_id_count[key] == 2) ++repeated_other_ids;
          other_ids[i] = std::move(key);
        }
      }
      if (found.box && found.position && found.box->is_int() && found.position->is_int()) {
        k.slot = true;
        k.box = found.box->as_int();
        k.position = found.position->as_int();
        if (++slot_count[{k.box, k.position}] == 2) ++shared_slots;
      }
    }
    keys[i] = k;
  }

  // Works from the stored keys and not from the record, which already has its new content when
  // this runs. That is why the keys have to be kept at all.
  void forget(std::size_t i) {
    const Keys& k = keys[i];
    non_maps.erase(i);
    conflicting.erase(i);
    if (k.id_kind == Keys::Id::integer) {
      auto [first, last] = by_int_id.equal_range(k.id);
      for (auto it = first; it != last; ++it) {
        // Several records may share the id, so the entry is picked by its place. The loop must end
        // after the removal, because erase() makes the iterator invalid.
        if (it->second != i) continue;
        by_int_id.erase(it);
        break;
      }
      auto [rest, end] = by_int_id.equal_range(k.id);
      // One holder left means the step was from two to one and the id is no longer repeated. From
      // three to two it still is, and from one to none it never was.
      if (rest != end && std::next(rest) == end) --repeated_int_ids;
    } else if (k.id_kind == Keys::Id::other) {
      auto it = other_id_count.find(other_ids.at(i));
      if (--it->second == 1) --repeated_other_ids;
      // Entries that reach zero are removed, so the map does not collect ids that no record has
      // any more.
      if (it->second == 0) other_id_count.erase(it);
      other_ids.erase(i);
    }
    if (k.slot) {
      auto it = slot_count.find({k.box, k.position});
      if (--it->second == 1) --shared_slots;
      if (it->second == 0) slot_count.erase(it);
    }
    // Comes last, because the reference read throughout this function points at this very element.
    keys[i] = Keys{};
  }

  // The index as the walk over every record would have gathered it.
  CrossRecordIndex cross_index() const {
    // Goes through the places in ascending order, which CrossRecordIndex needs, and leaves out
    // entries that are not mappings, as the full walk does.
    CrossRecordIndex cross(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Keys& k = keys[i];
      if (!k.map) continue;
      if (k.id_kind == Keys::Id::integer) cross.add_int_id(k.id, i);
      if (k.id_kind == Keys::Id::other) cross.add_other_id(other_ids.at(i), i);
      if (k.slot) cross.add_slot(k.box, k.position, i);
    }
    return cross;
  }
};

InventoryRecheck::InventoryRecheck(const Value& document) : state_(std::make_unique<State>(document)) {}

// Defined here, where State is a complete type, as destroying the unique_ptr requires.
InventoryRecheck::~InventoryRecheck() = default;

// To be called after the record at this place has its new content. It serves edits in place; a
// list that grew or shrank is noticed by validate() through its size.
void InventoryRecheck::record_changed(std::size_t index) {
  State& s = *state_;
  if (!s.records || index >= s.keys.size()) return;
  // The order matters: the old keys have to leave the counts before the new ones are added and
  // overwrite them.
  s.forget(index);
  s.index(index);
}

// Gives the errors of validate_inventory for the same filter while reading only the named records.
// It can see an edit only if record_changed was called for it.
ValidationResult InventoryRecheck::validate(const Value& changed_ids) const {
  const State& s = *state_;
  const Value& document = s.document;
  // Only a filtered check of the same record list is done from the index.
  const bool same_records = s.records && document.is_map() && document.get("inventory").is_list() &&
                            &document.get("inventory").as_list() == s.records && s.records->size() == s.keys.size();
  // Without a filter all records must be checked anyway, and with a different list the index no
  // longer fits; both cases go to the full walk.
  if (!same_records || changed_ids.is_null()) return validate_inventory(document, changed_ids);
  const IdFilter filter(changed_ids);
  // Only integer ids can be looked up in the index, so one other id in the filter is enough to
  // choose the full walk.
  if (filter.has_others()) return validate_inventory(document, changed_ids);

  ValidationResult out;
  const std::optional<DocumentHead> head = check_document_head(document, out);
  if (!head) return out;
  const List& records = *s.records;

  if (!s.conflicting.empty()) {
    // As in the full walk, conflicts from any record, named by the filter or not, replace
    // everything found so far.
    ValidationResult only;
    std::vector<std::string> conflicts;
    // The set is ordered, so the conflicts come in record order. The texts are composed anew from
    // the records, since the index keeps only their places.
    for (std::size_t i : s.conflicting) alias_conflicts(records[i], StructuralKeys(records[i]), i, conflicts);
    for (auto& c : conflicts) only.add_error(std::move(c));
    return only;
  }

  // The records the whole walk reports on, in their order: those that are not
  // objects and those the filter names.
  std::set<std::size_t> reported = s.non_maps;
  for (std::int64_t id : filter.ints()) {
    // An id without a record gives an empty range and is passed over; a repeated id brings in all
    // of its holders.
    auto [first, last] = s.by_int_id.equal_range(id);
    for (auto it = first; it != last; ++it) reported.insert(it->second);
  }
  const SteadyRules steady = steady_state_rules(head->layout, *head->meta, *head->inventory);
  for (std::size_t i : reported) {
    const Value& rec = records[i];
    if (!rec.is_map()) {
      out.add_error("Record #" + std::to_string(i + 1) + ": must be an object");
      continue;
    }
    check_record(rec, StructuralKeys(rec), i, steady.rules, out);
    check_blank_required(rec, i, steady, out);
  }

  // The counters settle the usual case without going through the records. Only when something is
  // shared is the index rebuilt to word the messages.
  if (s.repeated_int_ids > 0 || s.repeated_other_ids > 0 || s.shared_slots > 0) {
    CrossRecordIndex cross = s.cross_index();
    for (auto& m : duplicate_id_messages(records, cross)) out.errors.push_back(std::move(m));
    for (auto& m : position_conflict_messages(records, cross.position_conflicts())) out.errors.push_back(std::move(m));
  }
  return out;
}

// --- Summaries and details ---------------------------------------------------

std::string format_validation_errors(const std::vector<std::string>& messages, std::string_view prefix) {
  std::string out(prefix);
  constexpr std::size_t kShown = 6;
  for (std::size_t i = 0; i < messages.size() && i < kShown; ++i) {
    out += "\n- ";
    out += messages[i];
  }
  if (messages.size() > kShown) out += "\n- ... and " + std::to_string(messages.size() - kShown) + " more";
  return out;
}

std::string format_validation_errors(const std::vector<ValidationMessage>& messages, std::string_view prefix) {
  return format_validation_errors(message_texts(messages), prefix);
}

Value extract_error_details(const std::vector<ValidationMessage>& messages) {
  Value out = Value::make_list();
  for (const auto& m : messages) {
    // Works on a copy, so the messages keep their details. A message without a detail mapping
    // still yields an entry, holding the text alone, and the list matches the messages one to one.
    Value d = m.detail.is_map() ? m.detail : Value::make_map();
    d.set("message", Value(m.text));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tundrel
