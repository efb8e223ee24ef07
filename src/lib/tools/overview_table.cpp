/*
 * Turns inventory records into rows of text cells, either for export or as a projection that also
 * carries box, position, color and search text, and answers queries over that projection. Both
 * paths take their columns from export_columns and order records by box, position and id. A query
 * checks the sort column, normalizes the filters, keeps the matching rows, derives column types
 * from the kept rows, sorts by those types and cuts the page last, so counts and types describe
 * the whole match and not the page. Projection rows point into the records and query results point
 * into the projection, so the records must outlive the projection and the projection must outlive
 * the results.
 */
#include "lib/tools/overview_table.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/io/json_io.h"
#include "lib/base/helpers.h"
#include "lib/validation/validation.h"

namespace tundrel {

namespace {

// Sort key for a box, position or id that has no usable number. It puts such records after those
// with a smaller real number, so ordinary numbering must stay below it.
constexpr std::int64_t MISSING_ORDER_KEY = 1000000000;

// Fixed ASCII set, independent of the locale. The bytes of multi-byte UTF-8 characters do not
// match, so they are not split.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of white space become one blank; none at either end.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char ch : text) {
    if (is_space(static_cast<unsigned char>(ch))) {
      // A blank is owed only once something has been written, which drops leading white space. A
      // trailing run leaves the blank owed but unwritten, so "  a \t b " gives "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += ch;
  }
  return out;
}

// Date::to_string's "%04d-%02u-%02u" without the printf machinery: every
// record has a date cell, so this is on the projection's hot path.
std::string date_text(const Date& d) {
  // The buffer below has room for four year digits and two each for month and day. Wider or
  // negative parts go to the general formatter.
  if (d.year < 0 || d.year > 9999 || d.month > 99 || d.day > 99) return d.to_string();
  std::string out(10, '-');
  int y = d.year;
  // Digits are filled from the right, so short years are padded with zeros: 87 becomes "0087".
  for (int i = 3; i >= 0; --i, y /= 10) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + y % 10);
  out[5] = static_cast<char>('0' + d.month / 10);
  out[6] = static_cast<char>('0' + d.month % 10);
  out[8] = static_cast<char>('0' + d.day / 10);
  out[9] = static_cast<char>('0' + d.day % 10);
  return out;
}

// Gives the text form shared by export and projection cells. Null becomes an empty cell, and lists
// and maps become one JSON text with a blank after each separator.
std::string cell_text(const Value& v) {
  if (v.is_null()) return {};
  if (v.is_date()) return date_text(v.as_date());
  if (v.is_list() || v.is_map()) {
    JsonWriteOptions opts;
    opts.item_separator = ", ";
    opts.key_separator = ": ";
    try {
      return dump_json(v, opts);
    } catch (const JsonError&) {
      // A value the JSON writer refuses still gets a readable cell, so one odd record does not
      // abort the whole table.
      return v.debug_string();
    }
  }
  return v.text();
}

// A structural value under its legacy name, else under the canonical one.
const Value& aliased(const Value& record, std::string_view legacy, std::string_view canonical) {
  // A legacy key that is present but null counts as absent and lets the canonical one show
  // through. The result refers into the record or to the shared null, so it must not be kept
  // longer than the record.
  const Value* v = record.find(legacy);
  if (!v || v->is_null()) v = record.find(canonical);
  return v ? *v : Value::null_value();
}

// Integers are used as they are, and text or reals when to_int can read them. Null, booleans,
// lists, maps and unreadable text get the missing key and sort to the end.
std::int64_t order_key(const Value& v) {
  if (!v.is_int()) {
    if (v.is_string() || v.is_float()) {
      if (auto n = to_int(v)) return *n;
    }
    return MISSING_ORDER_KEY;
  }
  return v.as_int();
}

// Reads a position as a slot number. Text is taken as a display label and translated with the
// layout; a label the layout rejects gives nullopt instead of an error, and the projection then
// treats the record as having no position.
std::optional<std::int64_t> record_position(const Value& raw, const Value& layout) {
  if (!is_present_value(raw) || raw.is_bool()) return std::nullopt;
  if (raw.is_int()) return raw.as_int();
  if (raw.is_string()) {
    try {
      return display_to_pos(raw.as_string(), layout);
    } catch (const TundrelError&) {
      return std::nullopt;
    }
  }
  return to_int(raw);
}

// Booleans are turned away before to_int sees them, so true cannot pass for box or record 1.
std::optional<std::int64_t> int_of(const Value& v) {
  if (v.is_bool()) return std::nullopt;
  return to_int(v);
}

// A cell read as a number: true/false as 1/0, integers, reals.
std::optional<double> cell_number(std::string_view cell) {
  std::string_view t = trim_text(cell);
  if (t.empty()) return std::nullopt;
  std::string lower = ascii_lower(t);
  if (lower == "true") return 1.0;
  if (lower == "false") return 0.0;
  // Whole numbers are tried before reals. The result is a double, so integers beyond 2^53 may lose
  // their last digits in comparisons.
  if (auto n = parse_int_text(t)) return static_cast<double>(*n);
  if (auto d = to_float(Value(t))) {
    // NaN compares false with everything, so it would slip past both bounds of a number filter and
    // break the ordering that the sort needs.
    if (std::isnan(*d)) return std::nullopt;
    return *d;
  }
  return std::nullopt;
}

// A cell read as a date: "YYYY-MM-DD", optionally followed by a time.
std::optional<Date> cell_date(std::string_view cell) {
  std::string_view t = trim_text(cell);
  if (t.size() < 10) return std::nullopt;
  // An eleventh character must start a time part: "2024-03-05T10:00" is read as 2024-03-05, while
  // "2024-03-051" is refused and not cut short.
  if (t.size() > 10 && t[10] != ' ' && t[10] != 'T') return std::nullopt;
  return Date::parse(t.substr(0, 10));
}

// Used where words such as filter types, sort orders and text sort keys must compare equal despite
// case or surrounding blanks. Only ASCII letters are lowered.
std::string fold(std::string_view text) { return ascii_lower(trim_text(text)); }

}  // namespace

namespace {

Value sort_column_details(const std::string& value, const std::vector<std::string>& allowed) {
  Value list = Value::make_list();
  for (const auto& a : allowed) list.push_back(Value(a));
  return vmap({{"field", "sort_by"}, {"value", value}, {"allowed", std::move(list)}});
}

}  // namespace

// The base class is initialized first, so the message and the details are built from value and
// allowed before the members take them over by move. Reading them after the moves would give
// emptied strings.
InvalidSortColumn::InvalidSortColumn(std::string value, std::vector<std::string> allowed)
    : OverviewQueryError("sort_by must be one of: " + join_texts(allowed, ", "), sort_column_details(value, allowed)),
      value_(std::move(value)),
      allowed_(std::move(allowed)) {}

// --- Export rows --------------------------------------------------------------

std::vector<std::string> export_columns(const Value& meta, const Value& records, bool split_location) {
  std::vector<std::string> cols;
  // The split form gives box and position a column of their own; the other form joins them into
  // one location column.
  if (split_location)
    cols = {"id", "box", "position", "frozen_at"};
  else
    cols = {"id", "location", "frozen_at"};
  for (auto& key : effective_field_keys(meta, records)) {
    // The search covers the columns added so far, so a field that repeats a fixed column or an
    // earlier field is skipped and column names stay unique. thaw_events is held back here because
    // it is added as the last column.
    if (key.empty() || key == "thaw_events" || std::find(cols.begin(), cols.end(), key) != cols.end()) continue;
    cols.push_back(std::move(key));
  }
  cols.push_back("thaw_events");
  return cols;
}

// Returns indexes into the records, not records. Boxes 2, 1 and none give the order 1, 0, 2.
// Records with equal keys keep their inventory order.
std::vector<std::size_t> export_record_order(const Value& records) {
  std::vector<std::size_t> order;
  // The empty order also keeps the export builders from calling as_list on something that is not a
  // list, since their loops then do not run.
  if (!records.is_list()) return order;
  const List& list = records.as_list();
  struct Key {
    std::int64_t box, position, id;
  };
  // Keys are worked out once per record, so the comparisons below do not look up and convert
  // values again.
  std::vector<Key> keys(list.size());
  order.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    order[i] = i;
    const Value& r = list[i];
    keys[i] = {order_key(r.get("box")), order_key(r.get("position")), order_key(r.get("id"))};
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Key& x = keys[a];
    const Key& y = keys[b];
    if (x.box != y.box) return x.box < y.box;
    if (x.position != y.position) return x.position < y.position;
    return x.id < y.id;
  });
  return order;
}

// Joins the events into one cell, in the order they are stored, such as "2024-01-05 move 3->7;
// 2024-02-01 takeout". List items that are not maps are skipped, and a value that is not a list is
// shown as plain cell text.
std::string render_thaw_events(const Value& events, const Value& layout) {
  if (!events.is_list()) return events.is_null() ? std::string() : cell_text(events);
  std::vector<std::string> parts;
  for (const Value& ev : events.as_list()) {
    if (!ev.is_map()) continue;
    const std::string date = str_or_empty(ev.get("date"));
    const std::string action = str_or_empty(ev.get("action"));
    const Value& from = ev.get("from_position");
    const Value& to = ev.get("to_position");
    auto normalized = normalize_action(ev.get("action"));
    // The normalized action decides whether this is a move, but both positions must be present to
    // write the arrow. Otherwise the action is printed as recorded, not in its normalized form.
    if (normalized && *normalized == "move" && is_present_value(from) && is_present_value(to)) {
      parts.push_back(date + " move " + position_display_text(from, layout) + "->" +
                      position_display_text(to, layout));
    } else {
      parts.push_back(date + " " + action);
    }
  }
  return join_texts(parts, "; ");
}

namespace {

// The cell of one column for one record; `typed` gives the value itself where
// the column keeps values unchanged.
std::string export_cell(const Value& record, const std::string& column, const Value& layout, Value* typed) {
  if (column == "location") {
    const Value& box = record.get("box");
    const Value& pos = record.get("position");
    // A location needs both halves. With either one missing the cell stays empty instead of
    // showing half an address.
    if (!is_present_value(box) || !is_present_value(pos)) return {};
    return format_box_position_compact(box, pos, layout);
  }
  if (column == "position") return position_display_text(record.get("position"), layout, "");
  if (column == "thaw_events") return render_thaw_events(aliased(record, "thaw_events", "storage_events"), layout);
  const Value& v = column == "frozen_at" ? aliased(record, "frozen_at", "stored_at") : record.get(column);
  // The typed value is left null for null, lists and maps, which tells the caller to use the text.
  // Location, position and thaw_events have returned above, so they come out as text.
  if (typed && !v.is_null() && !v.is_list() && !v.is_map()) *typed = v;
  return cell_text(v);
}

}  // namespace

// Builds text cells only. cells[i] belongs to the record at order[i], and its entries run parallel
// to columns; code that reorders one must reorder the others.
ExportTable build_export_table(const Value& records, const Value& meta, bool split_location) {
  ExportTable table;
  table.columns = export_columns(meta, records, split_location);
  table.order = export_record_order(records);
  const Value& layout = meta.get("box_layout");
  table.cells.reserve(table.order.size());
  for (std::size_t idx : table.order) {
    const Value& record = records.as_list()[idx];
    std::vector<std::string> row;
    row.reserve(table.columns.size());
    for (const auto& col : table.columns) row.push_back(export_cell(record, col, layout, nullptr));
    table.cells.push_back(std::move(row));
  }
  return table;
}

// Same columns and order as build_export_table, but each row is a map by column name and plain
// scalars keep their type: an integer 5 stays a number here, where the table would hold "5".
Value build_export_rows(const Value& records, const Value& meta, bool split_location) {
  std::vector<std::string> columns = export_columns(meta, records, split_location);
  const Value& layout = meta.get("box_layout");
  Value rows = Value::make_list();
  for (std::size_t idx : export_record_order(records)) {
    const Value& record = records.as_list()[idx];
    Map row;
    row.reserve(columns.size());
    for (const auto& col : columns) {
      Value typed;
      std::string text = export_cell(record, col, layout, &typed);
      // A null typed value means the cell has only a text form, so a missing field becomes an
      // empty string and not null. The appended keys are distinct because export_columns drops
      // repeated names.
      row.append(col, typed.is_null() ? Value(text) : std::move(typed));
    }
    rows.push_back(Value(std::move(row)));
  }
  Value cols = Value::make_list();
  for (const auto& c : columns) cols.push_back(Value(c));
  return vmap({{"columns", std::move(cols)}, {"rows", std::move(rows)}});
}

// A document without an inventory list is treated as empty: the answer still has its columns, with
// no rows.
Value build_export_rows_from_data(const Value& document, bool split_location) {
  const Value& records = document.get("inventory");
  return build_export_rows(records.is_list() ? records : Value::make_list(), document.get("meta"), split_location);
}

// --- Projection ---------------------------------------------------------------

std::optional<std::size_t> OverviewProjection::column_index(std::string_view column) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == column) return i;
  return std::nullopt;
}

namespace {

void append_lowered(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out += text;
  // Only the part just added is lowered, and only A to Z, so the length stays the same and UTF-8
  // bytes are untouched. Keywords are lowered with the same ASCII rule in the query.
  for (std::size_t i = at; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// Needs values to be as long as columns. The id columns are left out so that a keyword such as
// "12" does not hit a record merely by its number. The projection builder applies the same rule
// inline; the two must change together.
std::string build_search_text(const std::vector<std::string>& columns, const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == "id" || columns[i] == "record_id" || values[i].empty()) continue;
    if (!out.empty()) out += ' ';
    append_lowered(out, values[i]);
  }
  return out;
}

// A key looked up in record after record. The records of one file mostly
// share their key order, so the place the key had in the previous record is
// tried first; keys of a map are unique, so a hit there is the key's entry.
struct KeyLookup {
  // A view, not a copy: the text it refers to must stay alive and unchanged while the lookup is in
  // use.
  std::string_view key;
  // The place where the key was last found. It is updated by in(), so each key needs a KeyLookup
  // of its own; sharing one between keys would make the hint useless.
  std::size_t hint = 0;
  const Value& in(const Value& record) {
    if (!record.is_map()) return Value::null_value();
    const Map& map = record.as_map();
    const auto& entries = map.entries();
    // The hint is a guess, so both its range and the key at that place are checked. A record with
    // fewer or differently ordered keys falls through to the full lookup.
    if (hint < entries.size() && entries[hint].key() == key) return entries[hint].value;
    const std::size_t at = map.index_of(key);
    // A record without the key leaves the hint alone, so one gap does not spoil the guess for the
    // records that follow.
    if (at == Map::npos) return Value::null_value();
    hint = at;
    return entries[at].value;
  }
  // A structural value under its legacy name, else under the canonical one.
  static const Value& aliased(const Value& record, KeyLookup& legacy, KeyLookup& canonical) {
    const Value& v = legacy.in(record);
    return v.is_null() ? canonical.in(record) : v;
  }
};

// How the projection reads each column, decided once rather than per cell.
enum class CellSource { Location, Position, ThawEvents, FrozenAt, Field };

}  // namespace

// Builds all rows with their cells once, so that several queries can run on the result. Rows come
// out in export order, followed by the empty slots if these are asked for.
OverviewProjection build_overview_table_projection(const Value& records, const Value& meta, const Value& layout,
                                                   bool include_empty_slots) {
  // Static so that both arms of the choice below are lasting objects of one type and list refers
  // to the caller's records without a copy. The record pointers stored in the rows depend on that;
  // pointers into a local copy would dangle on return.
  static const Value empty_list = Value::make_list();
  const Value& list = records.is_list() ? records : empty_list;
  Value meta_with_layout = meta;
  // A layout passed in replaces the one in meta for the columns and cell texts; a null one leaves
  // meta's own in use.
  if (!layout.is_null()) meta_with_layout["box_layout"] = layout;
  const Value& cell_layout = meta_with_layout.get("box_layout");

  OverviewProjection projection;
  projection.columns = export_columns(meta_with_layout, list, false);
  projection.color_key = get_color_key(meta, list);
  projection.field_types = Value::make_map();
  const Value declared = parse_custom_fields(meta);
  for (const Value& f : declared.as_list()) {
    const Value& key = f.get("key");
    // When a key is declared more than once, its first declaration gives the type.
    if (key.is_string() && !projection.field_types.contains(key.as_string()))
      projection.field_types.set(key.as_string(), Value(str_or_empty(f.get("type"))));
  }

  const std::vector<std::string>& columns = projection.columns;
  // Both vectors run parallel to columns. Anything not named in the loop below is read as an
  // ordinary field under its own column name.
  std::vector<CellSource> sources(columns.size(), CellSource::Field);
  std::vector<bool> searched(columns.size(), true);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string& col = columns[c];
    if (col == "location") sources[c] = CellSource::Location;
    else if (col == "position") sources[c] = CellSource::Position;
    else if (col == "thaw_events") sources[c] = CellSource::ThawEvents;
    else if (col == "frozen_at") sources[c] = CellSource::FrozenAt;
    searched[c] = col != "id" && col != "record_id";
  }

  // One pass over the records in their own order (the memory they live in),
  // then the rows are put in export order: reading the records in sorted
  // order touched them at random, twice.
  const List& items = list.as_list();
  const std::size_t n = items.size();
  struct OrderKey {
    std::int64_t box, position, id;
  };
  std::vector<OrderKey> keys(n);
  // keys and built are indexed by inventory place until the rows are permuted below; after that
  // only built is in export order.
  std::vector<OverviewRow> built(n);
  KeyLookup id_key{"id"}, box_key{"box"}, position_key{"position"}, color_key{projection.color_key};
  KeyLookup frozen_key{"frozen_at"}, stored_key{"stored_at"}, thaw_key{"thaw_events"}, events_key{"storage_events"};
  // One lookup per column, so every column keeps its own hint. Their keys are views into
  // projection.columns, which must not be changed while the loop runs.
  std::vector<KeyLookup> field_keys(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) field_keys[c].key = columns[c];
  for (std::size_t i = 0; i < n; ++i) {
    const Value& record = items[i];
    const Value& id = id_key.in(record);
    const Value& box = box_key.in(record);
    const Value& position = position_key.in(record);
    keys[i] = {order_key(box), order_key(position), order_key(id)};

    OverviewRow& row = built[i];
    // Paired by place in the list: the record this row was made from.
    row.record = &record;
    // A value that cannot be read as a whole number leaves the row's field unset, while the cell
    // can still show the original text. Filters, the location sort and the slot check use the
    // field, not the cell.
    if (auto v = int_of(id)) row.record_id = *v;
    if (auto v = int_of(box)) row.box = *v;
    if (auto v = record_position(position, layout)) row.position = *v;
    // A record is active exactly when its position could be read. One with no position, or with a
    // label the layout rejects, counts as taken out and is hidden unless inactive rows are asked
    // for.
    row.active = !row.position.is_null();
    row.row_kind = row.active ? "active" : "taken_out";
    row.color_value = str_or_empty(color_key.in(record));

    row.values.resize(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      std::string& cell = row.values[c];
      switch (sources[c]) {
        case CellSource::Location:
          if (is_present_value(box) && is_present_value(position))
            cell = format_box_position_compact(box, position, cell_layout);
          break;
        case CellSource::Position:
          cell = position_display_text(position, cell_layout, "");
          break;
        case CellSource::ThawEvents:
          cell = render_thaw_events(KeyLookup::aliased(record, thaw_key, events_key), cell_layout);
          break;
        case CellSource::FrozenAt:
          cell = cell_text(KeyLookup::aliased(record, frozen_key, stored_key));
          break;
        case CellSource::Field:
          cell = cell_text(field_keys[c].in(record));
          break;
      }
    }
    // Sums the searched cells plus one blank each, an upper bound for the joined text, so that it
    // is built without growing the string step by step.
    std::size_t search_size = 0;
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (searched[c]) search_size += row.values[c].size() + 1;
    row.search_text.reserve(search_size);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Same rule as build_search_text: unsearched and empty cells add neither text nor a blank.
      if (!searched[c] || row.values[c].empty()) continue;
      if (!row.search_text.empty()) row.search_text += ' ';
      append_lowered(row.search_text, row.values[c]);
    }
  }

  // The export order: by box, position, id; equal keys keep inventory order.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Must stay the same comparison as in export_record_order, or the table and the exports would
  // list the records differently. Afterwards order[k] is the inventory index of the row that
  // belongs at place k.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const OrderKey& x = keys[a];
    const OrderKey& y = keys[b];
    if (x.box != y.box) return x.box < y.box;
    if (x.position != y.position) return x.position < y.position;
    return x.id < y.id;
  });
  // Rows into that order in place, one cycle of the permutation at a time.
  for (std::size_t start = 0; start < n; ++start) {
    if (order[start] == start) continue;
    // Taking out the first row of a cycle frees its place, and each later move fills the place
    // freed before it. With order {2, 0, 1}, row 0 is held, row 2 moves to place 0, row 1 to place
    // 2, and the held row lands at place 1.
    OverviewRow held = std::move(built[start]);
    std::size_t at = start;
    while (order[at] != start) {
      const std::size_t from = order[at];
      built[at] = std::move(built[from]);
      // Marks the place as done, so the outer loop skips it when it gets there. Without the mark a
      // finished cycle would be run again and scramble the rows.
      order[at] = at;
      at = from;
    }
    built[at] = std::move(held);
    order[at] = at;
  }
  projection.rows = std::move(built);

  if (include_empty_slots) {
    std::vector<std::int64_t> boxes;
    // A layout that states its boxes decides which ones are listed. Otherwise the boxes that occur
    // in the records are used, in ascending order, and with none of those the list comes from
    // get_box_numbers.
    if (layout.contains("box_numbers") || layout.contains("box_count")) {
      boxes = get_box_numbers(layout);
    } else {
      std::set<std::int64_t> seen;
      for (const auto& row : projection.rows)
        if (row.box.is_int()) seen.insert(row.box.as_int());
      boxes.assign(seen.begin(), seen.end());
      if (boxes.empty()) boxes = get_box_numbers(layout);
    }
    // At least one slot per box, even if the layout yields zero or less.
    const std::int64_t slots = std::max<std::int64_t>(1, get_total_slots(layout));
    std::unordered_set<std::uint64_t> taken;
    // Box in the upper 32 bits, position in the lower: box 2, position 3 gives 2 * 4294967296 + 3
    // = 8589934595. Keys are unique only for numbers that pass the fits check below.
    auto slot_key = [](std::int64_t box, std::int64_t pos) {
      return (static_cast<std::uint64_t>(box) << 32) ^ static_cast<std::uint64_t>(pos);
    };
    std::set<std::pair<std::int64_t, std::int64_t>> taken_far;  // numbers that do not fit the packed key
    // A negative or larger position would spill into the bits of the box and could make a free
    // slot look taken, so such pairs go to the ordered set instead.
    auto fits = [](std::int64_t v) { return v >= 0 && v <= 0x7fffffff; };
    for (const auto& row : projection.rows) {
      // Only a row with both a box and a position occupies a slot. An active row has an integer
      // position, so as_int below is sound.
      if (!row.active || !row.box.is_int()) continue;
      const std::int64_t b = row.box.as_int(), p = row.position.as_int();
      if (fits(b) && fits(p))
        taken.insert(slot_key(b, p));
      else
        taken_far.emplace(b, p);
    }
    auto is_taken = [&](std::int64_t b, std::int64_t p) {
      return fits(b) && fits(p) ? taken.count(slot_key(b, p)) > 0 : taken_far.count({b, p}) > 0;
    };
    const auto location = projection.column_index("location");
    for (std::int64_t box : boxes) {
      // Slots are numbered from 1. Free slots are added box by box in rising position, after all
      // the record rows; a later sort by location mixes them in.
      for (std::int64_t pos = 1; pos <= slots; ++pos) {
        if (is_taken(box, pos)) continue;
        OverviewRow row;
        row.row_kind = "empty_slot";
        row.box = box;
        row.position = pos;
        // Marked active so that the default filter, which hides inactive rows, lets empty slots
        // through. Their color value is empty, so a filter on a color removes them.
        row.active = true;
        row.values.assign(projection.columns.size(), std::string());
        if (location) row.values[*location] = format_box_position_compact(box, pos, layout);
        row.search_text = build_search_text(projection.columns, row.values);
        // Adding rows may move the whole vector, so pointers to rows may be taken only after the
        // projection is finished.
        projection.rows.push_back(std::move(row));
      }
    }
  }
  return projection;
}

// --- Query steps ----------------------------------------------------------------

Value get_unique_overview_table_values(const std::vector<const OverviewRow*>& rows, const OverviewProjection& projection,
                                       std::string_view column) {
  Value out = Value::make_list();
  auto idx = projection.column_index(column);
  // An unknown column gives an empty list here, not an error.
  if (!idx) return out;
  std::map<std::string, std::int64_t> counts;
  for (const OverviewRow* row : rows) {
    const std::string& v = row->values[*idx];
    if (!v.empty()) ++counts[v];
  }
  std::vector<std::pair<std::string, std::int64_t>> items(counts.begin(), counts.end());
  // The map hands over the values in ascending order and the stable sort keeps that order for
  // equal counts. Counts a:2, b:2, c:5 come out as c, a, b.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (auto& [value, count] : items) out.push_back(vmap({{"value", value}, {"count", count}}));
  return out;
}

// Decides in three steps: fixed names first, then the declared field type, then the number of
// distinct values. The answer depends on the rows passed in, so the same column can be "text" for
// all rows and "list" for a filtered few.
std::string detect_overview_table_column_type(const std::vector<const OverviewRow*>& rows,
                                              const OverviewProjection& projection, std::string_view column) {
  if (column == "id") return "number";
  if (column == "frozen_at" || column == "stored_at") return "date";
  if (column == "location" || column == "thaw_events" || column == "storage_events") return "text";
  // Only number and date types settle the matter. A field declared with another type goes on to
  // the count below.
  if (const Value* type = projection.field_types.find(column)) {
    const std::string t = fold(type->text());
    if (t == "float" || t == "number" || t == "int") return "number";
    if (t == "date" || t == "datetime") return "date";
  }
  auto idx = projection.column_index(column);
  if (!idx) return "text";
  // Holds views into the cells, which stay put because the rows are only read here.
  std::unordered_set<std::string_view> distinct;
  for (const OverviewRow* row : rows) {
    const std::string& v = row->values[*idx];
    if (v.empty()) continue;
    distinct.insert(v);
    // The 21st distinct value ends the scan, so a column with exactly 20 is still a list and a
    // long column is not read to its end for nothing.
    if (distinct.size() > 20) return "text";
  }
  // A column with nothing but empty cells has no values to pick from and is plain text.
  return distinct.empty() ? "text" : "list";
}

// Checks the filters and rebuilds them in the fixed shape that match_overview_table_column_filter
// reads. Filters that restrict nothing are dropped, while unknown columns and malformed settings
// throw an error naming the faulty part.
Value normalize_overview_table_column_filters(const Value& column_filters, const std::vector<std::string>& columns) {
  Value out = Value::make_map();
  if (column_filters.is_null()) return out;
  if (!column_filters.is_map()) throw OverviewQueryError("column_filters must be an object keyed by column name");
  for (const auto& entry : column_filters.as_map()) {
    const std::string name(trim_text(entry.key()));
    if (name.empty()) throw OverviewQueryError("column_filters must not contain empty column names");
    if (std::find(columns.begin(), columns.end(), name) == columns.end())
      throw OverviewQueryError("Unknown filter column: " + name);
    const std::string prefix = "column_filters." + name;
    const Value& config = entry.value;
    if (!config.is_map()) throw OverviewQueryError(prefix + " must be an object");
    const std::string type = fold(str_or_empty(config.get("type")));
    if (type == "list") {
      const Value& values = config.get("values");
      if (!values.is_list()) throw OverviewQueryError(prefix + ".values must be an array");
      Value kept = Value::make_list();
      for (const Value& v : values.as_list()) {
        // Values become text because cells are text. They are neither trimmed nor lowered, since
        // the match compares them exactly.
        std::string t = str_or_empty(v);
        if (!t.empty()) kept.push_back(Value(std::move(t)));
      }
      // A list with no usable value means no filter, not a filter that nothing can pass.
      if (kept.size() == 0) continue;
      out.set(name, vmap({{"type", "list"}, {"values", std::move(kept)}}));
    } else if (type == "text") {
      std::string text = collapse_whitespace(str_or_empty(config.get("text")));
      if (text.empty()) continue;
      out.set(name, vmap({{"type", "text"}, {"text", std::move(text)}}));
    } else if (type == "number") {
      auto bound = [&](std::string_view key) -> Value {
        const Value& v = config.get(key);
        // Null or blank text leaves this side open, so a cleared input field is not an error.
        if (v.is_null() || (v.is_string() && trim_text(v.as_string()).empty())) return Value();
        std::optional<double> d;
        if (v.is_number()) d = v.as_float();
        else if (v.is_string()) d = to_float(Value(trim_text(v.as_string())));
        // Text that is not a number, and NaN, are refused here, because a NaN bound would compare
        // false with every cell and silently restrict nothing.
        if (!d || std::isnan(*d))
          throw OverviewQueryError(prefix + "." + std::string(key) + " must be numeric when provided");
        return Value(*d);
      };
      Value min = bound("min");
      Value max = bound("max");
      if (min.is_null() && max.is_null()) continue;
      out.set(name, vmap({{"type", "number"}, {"min", std::move(min)}, {"max", std::move(max)}}));
    } else if (type == "date") {
      auto bound = [&](std::string_view key) -> Value {
        std::string t = collapse_whitespace(str_or_empty(config.get(key)));
        if (t.empty()) return Value();
        // Parsing is only a check at this point. The bound is kept as text, which also lets
        // applied_filters report it as given, and the match parses it again.
        if (!Date::parse(t))
          throw OverviewQueryError(prefix + "." + std::string(key) + " must be YYYY-MM-DD when provided");
        return Value(std::move(t));
      };
      Value from = bound("from");
      Value to = bound("to");
      if (from.is_null() && to.is_null()) continue;
      out.set(name, vmap({{"type", "date"}, {"from", std::move(from)}, {"to", std::move(to)}}));
    } else {
      // A missing type ends up here too, since empty text matches none of the names above.
      throw OverviewQueryError(prefix + ".type must be one of: list, text, number, date");
    }
  }
  return out;
}

// Tests one cell against a filter in normalized form; the list branch, for one, expects values to
// be a list. A filter of unknown type lets the cell pass.
bool match_overview_table_column_filter(std::string_view cell, const Value& filter) {
  const std::string_view type = filter.get("type").is_string() ? filter.get("type").as_string() : "";
  if (type == "list") {
    for (const Value& v : filter.get("values").as_list())
      if (v.is_string() && v.as_string() == cell) return true;
    return false;
  }
  if (type == "text") {
    const std::string needle = ascii_lower(str_or_empty(filter.get("text")));
    return ascii_lower(cell).find(needle) != std::string::npos;
  }
  if (type == "number") {
    auto n = cell_number(cell);
    // A cell that is empty or not a number fails even when only one bound is set. Both bounds are
    // inclusive: min 2 and max 5 keep 2 and 5.
    if (!n) return false;
    const Value& min = filter.get("min");
    const Value& max = filter.get("max");
    if (min.is_number() && *n < min.as_float()) return false;
    if (max.is_number() && *n > max.as_float()) return false;
    return true;
  }
  if (type == "date") {
    auto d = cell_date(cell);
    // Cells without a readable date fail. A time part is ignored, so "2024-03-05 23:10" passes a
    // filter whose last day is 2024-03-05.
    if (!d) return false;
    const Value& from = filter.get("from");
    const Value& to = filter.get("to");
    if (from.is_string())
      if (auto f = Date::parse(from.as_string()); f && *d < *f) return false;
    if (to.is_string())
      if (auto t = Date::parse(to.as_string()); t && *d > *t) return false;
    return true;
  }
  return true;
}

std::vector<const OverviewRow*> filter_overview_table_rows(const OverviewProjection& projection,
                                                           const OverviewFilter& filter) {
  // Column names are turned into cell indexes once, before the row loop. Names the projection
  // lacks are passed over here; the query has already refused them during normalization.
  std::vector<std::pair<std::size_t, const Value*>> column_filters;
  if (filter.column_filters.is_map()) {
    for (const auto& e : filter.column_filters.as_map())
      if (auto idx = projection.column_index(e.key())) column_filters.emplace_back(*idx, &e.value);
  }
  std::vector<const OverviewRow*> kept;
  for (const OverviewRow& row : projection.rows) {
    // Compares the row's number, not its text, so a row whose box could not be read is dropped as
    // soon as a box is asked for.
    if (!filter.box.is_null() && !(row.box == filter.box)) continue;
    if (!filter.color_value.empty() && row.color_value != filter.color_value) continue;
    if (!filter.include_inactive && !row.active) continue;
    // search_text is in lower case, so the keyword must be lowered by the caller; one with
    // capitals would find nothing.
    if (!filter.keyword.empty() && row.search_text.find(filter.keyword) == std::string::npos) continue;
    bool ok = true;
    for (const auto& [idx, f] : column_filters) {
      if (!match_overview_table_column_filter(row.values[idx], *f)) {
        ok = false;
        break;
      }
    }
    // Keeps pointers into projection.rows in their existing order. The projection must not be
    // changed or destroyed while they are in use.
    if (ok) kept.push_back(&row);
  }
  return kept;
}

// Computes one key per row and sorts indexes by these keys, so cells are not parsed again in each
// comparison. The pointers are rearranged; the rows themselves stay where they are.
void sort_overview_table_rows(std::vector<const OverviewRow*>& rows, const OverviewProjection& projection,
                              std::string_view sort_by, std::string_view sort_order, const Value& column_types) {
  const bool desc = sort_order == "desc";
  // One key per row: numbers (location packs box and position), or folded text.
  struct Key {
    bool present = false;
    double a = 0, b = 0;
    std::string text;
  };
  const std::string type = column_types.get(sort_by).is_string() ? std::string(column_types.get(sort_by).as_string())
                                                                 : std::string("text");
  const auto idx = projection.column_index(sort_by);
  // Location, id, number and date columns compare by the numeric keys; everything else, lists
  // included, compares by folded text.
  const bool textual = sort_by != "location" && sort_by != "id" && type != "number" && type != "date";
  std::vector<Key> keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const OverviewRow& row = *rows[i];
    Key& k = keys[i];
    if (sort_by == "location") {
      // Comparing box and position as numbers puts box 2 before box 10, which the text of the
      // location cell would not guarantee. A row lacking either number counts as missing.
      if (row.box.is_int() && row.position.is_int()) {
        k.present = true;
        k.a = static_cast<double>(row.box.as_int());
        k.b = static_cast<double>(row.position.as_int());
      }
      continue;
    }
    if (!idx) continue;
    const std::string& cell = row.values[*idx];
    if (sort_by == "id" || type == "number") {
      if (auto n = cell_number(cell)) {
        k.present = true;
        k.a = *n;
      }
    } else if (type == "date") {
      if (auto d = cell_date(cell)) {
        k.present = true;
        // Packs the date into one number that orders like the date: 2024-03-05 becomes 20240305,
        // which a double holds exactly.
        k.a = d->year * 10000.0 + d->month * 100.0 + d->day;
      }
    } else {
      k.text = fold(cell);
      k.present = !k.text.empty();
    }
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto less = [&](std::size_t x, std::size_t y) {
    const Key& p = keys[x];
    const Key& q = keys[y];
    if (textual) return p.text < q.text;
    if (p.a != q.a) return p.a < q.a;
    return p.b < q.b;
  };
  // Rows without a key are moved behind the others before sorting, so they stay last in both
  // directions. Leaving them to the comparison would bring them to the front in descending order.
  auto missing_start = std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return keys[i].present; });
  // Descending order swaps the arguments instead of reversing the result, so rows with equal keys
  // keep their incoming order either way.
  if (desc)
    std::stable_sort(order.begin(), missing_start, [&](std::size_t x, std::size_t y) { return less(y, x); });
  else
    std::stable_sort(order.begin(), missing_start, less);
  std::vector<const OverviewRow*> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(rows[i]);
  rows = std::move(sorted);
}

namespace {

// A whole number given as an integer or as text; nullopt for anything else.
std::optional<std::int64_t> page_integer(const Value& v) {
  // Both 5 and "5" are accepted. Reals and booleans are refused, not rounded or converted.
  if (v.is_int()) return v.as_int();
  if (v.is_string()) return parse_int_text(trim_text(v.as_string()));
  return std::nullopt;
}

}  // namespace

OverviewPage paginate_overview_table_rows(const std::vector<const OverviewRow*>& rows, const Value& limit,
                                          const Value& offset) {
  OverviewPage page;
  if (is_present_value(offset)) {
    auto o = page_integer(offset);
    if (!o || *o < 0) throw OverviewQueryError("offset must be an integer >= 0");
    page.offset = *o;
  }
  // Blank text is taken as no limit, while zero, a negative number or other text is an error.
  if (is_present_value(limit) && !(limit.is_string() && trim_text(limit.as_string()).empty())) {
    auto l = page_integer(limit);
    if (!l || *l < 1) throw OverviewQueryError("limit must be null or an integer >= 1");
    page.limit = *l;
  }
  const std::size_t total = rows.size();
  // An offset past the end is cut back to the total, which gives an empty page and keeps the
  // iterators below in range.
  const std::size_t start = std::min<std::size_t>(total, static_cast<std::size_t>(page.offset));
  std::size_t end = total;
  // With 25 rows, offset 20 and limit 10, start is 20 and end is 25, so the page has five rows.
  if (page.limit.is_int()) end = std::min<std::size_t>(total, start + static_cast<std::size_t>(page.limit.as_int()));
  page.rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(start), rows.begin() + static_cast<std::ptrdiff_t>(end));
  // Without a limit the page reaches the end, so nothing more can follow. With 25 rows and limit
  // 10, offset 10 gives 10 + 10 < 25 and more to come, while offset 20 gives 20 + 5 and no more.
  page.has_more = page.limit.is_int() && static_cast<std::size_t>(page.offset) + page.rows.size() < total;
  return page;
}

// --- The query ----------------------------------------------------------------------

TableQueryResult query_table_projection(const OverviewProjection& projection, const Value& query) {
  TableQueryResult result;
  result.columns = projection.columns;
  result.color_key = projection.color_key;

  std::string sort_by(trim_text(str_or_empty(query.get("sort_by"))));
  if (sort_by.empty()) sort_by = "location";
  // Checked before any filtering, so a wrong column fails at once and the error can list the valid
  // ones.
  if (!projection.column_index(sort_by)) throw InvalidSortColumn(sort_by, projection.columns);

  Value column_filters = normalize_overview_table_column_filters(query.get("column_filters"), projection.columns);

  OverviewFilter filter;
  const Value& box = query.get("box");
  // Without a box in the query, filter.box stays null and all boxes pass.
  if (is_present_value(box)) {
    auto b = int_of(box);
    if (!b) throw OverviewQueryError("box must be a valid value: " + box.text());
    filter.box = *b;
  }
  filter.color_value = str_or_empty(query.get("color_value"));
  const Value& inactive = query.get("include_inactive");
  filter.include_inactive = inactive.is_bool() ? inactive.as_bool() : truthy(inactive);
  // Two forms are kept: the collapsed one is reported back in applied_filters with its capitals,
  // the lowered one is used for the search.
  const std::string keyword = collapse_whitespace(str_or_empty(query.get("keyword")));
  filter.keyword = ascii_lower(keyword);
  filter.column_filters = column_filters;

  std::vector<const OverviewRow*> kept = filter_overview_table_rows(projection, filter);
  // Taken from all matching rows before paging, so it names boxes whose rows may lie on other
  // pages. The set makes the list ascending and free of repeats.
  std::set<std::int64_t> boxes;
  for (const OverviewRow* row : kept)
    if (row->box.is_int()) boxes.insert(row->box.as_int());
  result.matched_boxes.assign(boxes.begin(), boxes.end());

  result.column_types = Value::make_map();
  // Types come from the kept rows, before sorting and paging, and the sort below uses them. The
  // type of a column is therefore the same on each page of one query.
  for (const auto& col : projection.columns)
    result.column_types.set(col, Value(detect_overview_table_column_type(kept, projection, col)));

  std::string sort_order = fold(str_or_empty(query.get("sort_order")));
  if (sort_order.empty()) sort_order = "asc";
  if (sort_order != "asc" && sort_order != "desc") throw OverviewQueryError("sort_order must be one of: asc, desc");
  sort_overview_table_rows(kept, projection, sort_by, sort_order, result.column_types);

  const Value* offset = query.find("offset");
  // An absent offset becomes 0. Paging comes after sorting, as a page cut earlier would hold the
  // wrong rows.
  OverviewPage page = paginate_overview_table_rows(kept, query.get("limit"), offset ? *offset : Value(0));
  result.total_count = static_cast<std::int64_t>(kept.size());
  result.rows = std::move(page.rows);
  result.limit = page.limit;
  result.offset = page.offset;
  result.has_more = page.has_more;

  // Reports the settings in effect, defaults filled in and filters normalized. Moving
  // column_filters is fine at this point, because the filter used above holds its own copy and
  // nothing reads the local one later.
  result.applied_filters = vmap({{"keyword", keyword},
                                 {"box", filter.box},
                                 {"color_value", filter.color_value.empty() ? Value() : Value(filter.color_value)},
                                 {"include_inactive", filter.include_inactive},
                                 {"column_filters", std::move(column_filters)},
                                 {"sort_by", sort_by},
                                 {"sort_order", sort_order},
                                 {"sort_nulls", "last"}});
  return result;
}

// Copies the cells into plain values, so the answer no longer depends on the projection that the
// result's row pointers refer to.
Value table_query_result_to_value(const TableQueryResult& result) {
  Value columns = Value::make_list();
  for (const auto& c : result.columns) columns.push_back(Value(c));
  Value rows = Value::make_list();
  rows.as_list().reserve(result.rows.size());
  for (const OverviewRow* row : result.rows) {
    Map values;
    values.reserve(result.columns.size());
    // Cells are paired with columns by index, so a row's values must be as long as the column
    // list, which the projection builder ensures.
    for (std::size_t i = 0; i < result.columns.size(); ++i) values.append(result.columns[i], Value(row->values[i]));
    rows.push_back(vmap({{"row_kind", row->row_kind},
                         {"record_id", row->record_id},
                         {"box", row->box},
                         {"position", row->position},
                         {"active", row->active},
                         {"color_value", row->color_value},
                         {"values", Value(std::move(values))}}));
  }
  Value boxes = Value::make_list();
  for (std::int64_t b : result.matched_boxes) boxes.push_back(Value(b));
  return vmap({{"columns", std::move(columns)},
               {"column_types", result.column_types},
               {"rows", std::move(rows)},
               {"color_key", result.color_key},
               {"total_count", result.total_count},
               {"display_count", static_cast<std::int64_t>(result.rows.size())},
               {"matched_boxes", std::move(boxes)},
               {"limit", result.limit},
               {"offset", result.offset},
               {"has_more", result.has_more},
               {"applied_filters", result.applied_filters}});
}

// Runs one query from start to finish. The projection lives until the answer has been converted,
// which keeps the row pointers valid. To run several queries on the same records, build the
// projection once and call query_table_projection on it.
Value query_overview_table(const Value& records, const Value& meta, const Value& layout, const Value& query,
                           bool include_empty_slots) {
  OverviewProjection projection = build_overview_table_projection(records, meta, layout, include_empty_slots);
  return table_query_result_to_value(query_table_projection(projection, query));
}

// Gives callers outside this unit the same search text rule as the empty slot rows, so rows they
// build themselves answer keywords in the same way.
std::string build_overview_row_search_text(const std::vector<std::string>& columns,
                                           const std::vector<std::string>& values) {
  return build_search_text(columns, values);
}

}  // namespace tundrel
