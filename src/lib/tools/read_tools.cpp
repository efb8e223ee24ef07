/*
 * Answers read-only questions about one inventory: text search, table filter, raw entries, free
 * and recommended positions, statistics, recent records, takeout events, a timeline and the audit
 * log, plus fixed descriptions of the search and filter results. The tools that read the document
 * check their parameters, load it through load_for_read, collect pointers or references into it,
 * and copy the chosen records into a result. Those pointers are good only while the loaded
 * document lives, so each result is built inside the same lambda. Positions stay internal numbers
 * during the work and are turned into their shown form at the end, except where the statistics
 * render large parts beforehand.
 */
#include "lib/tools/read_tools.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/store/audit_log.h"
#include "lib/document/box_layout.h"
#include "lib/base/errors.h"
#include "lib/document/field_definitions.h"
#include "lib/store/file_store.h"
#include "lib/document/inventory_stats.h"
#include "lib/platform/local_time.h"
#include "lib/base/helpers.h"
#include "lib/tool_api/position_render.h"
#include "lib/tool_api/record_search.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tools/overview_table.h"
#include "lib/document/storage_events.h"
#include "lib/validation/validation.h"

namespace tundrel {

namespace {

using error_codes::INVALID_TOOL_INPUT;
using error_codes::INVALID_BOX;
constexpr std::string_view VALIDATION_FAILED_TEXT = "Validation failed";

// The request's value for key, or fallback when the key is absent (a given
// null stays null: for some parameters null has its own meaning).
Value param(const Value& request, std::string_view key, Value fallback = Value()) {
  // A request that is not a map counts as one without parameters, so each caller gets its
  // fallback.
  if (request.is_map()) {
    if (const Value* v = request.find(key)) return *v;
  }
  return fallback;
}

// Record fields read as integers (a text "3" counts, as a stored file may hold one).
std::optional<std::int64_t> record_int(const Value& record, std::string_view key) {
  // A missing or unreadable field gives nullopt, which compares unequal to any wanted number. A
  // record without a box therefore drops out of a box filter instead of matching some default.
  return whole_number(record.get(key));
}

// This is the test for a record being in store: a missing or null position means taken out. The
// status filter, the inactive switch of the statistics and the slot lookup rest on it.
bool has_position(const Value& record) { return !record.get("position").is_null(); }

// --- Dates -------------------------------------------------------------------

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts the days since 1970-01-01. The year is taken to begin in March, so that a leap day
  // falls at its end and the month lengths follow one formula; January and February therefore
  // belong to the year before. For 1970-01-01 the year becomes 1969, the day of that year 306, the
  // day of the 400-year era 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division in C++ rounds toward zero, so a negative year is shifted by 399 first to get the
  // floor. Year -1 then lands in era -1 with year-of-era 399, which keeps the unsigned values
  // below from going negative.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based year. Day 0 becomes 719468, era 4, day
// 135080 of the era, year 369 of the era and day 306 of the year; that is month index 10, which
// maps to January, day 1, and the year goes from 1969 to 1970.
Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three corrections take out the leap days passed so far, so that the division by 365 does
  // not run into the next year on the last days of a leap year, a century or the whole era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  Date out;
  // January and February were counted with the year before, so they get the year back here.
  out.year = static_cast<std::int32_t>(y + (m <= 2));
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(d);
  return out;
}

// Goes through day numbers, so month ends and leap years need no case of their own: 2024-03-01
// minus 1 day is 2024-02-29.
Date add_days(Date date, std::int64_t days) {
  return civil_from_days(days_from_civil(date.year, date.month, date.day) + days);
}

// frozen_at is the older key and is read only when stored_at is missing or null. A stored_at that
// is there but does not parse gives no date; it does not fall back to frozen_at.
std::optional<Date> stored_date(const Value& record) {
  const Value& v = record.get("stored_at");
  if (!v.is_null()) return parse_date(v);
  return parse_date(record.get("frozen_at"));
}

// "YYYY-MM-DD" of an event's date, or "" when it has none.
std::string event_date_text(const Value& event) {
  const Value& d = event.get("date");
  if (d.is_null()) return "";
  // A readable date is rewritten in the fixed form, because the callers compare dates as text and
  // that order matches the calendar only for zero-padded year, month, day. A date that does not
  // parse keeps its trimmed text.
  if (auto parsed = parse_date(d)) return parsed->to_string();
  return std::string(trim_text(d.text()));
}

// --- Loading -------------------------------------------------------------------

// The document read-only, or the failure response.
std::optional<Value> load_for_read(FileStore& store, const fs::path& yaml_path, LoadedDocument& out) {
  // Nullopt means success, so callers write "if (auto failure = ...) return *failure". The
  // document is handed out through out, which the caller must keep alive as long as it uses
  // anything read from it.
  try {
    out = store.load_yaml_with_base(yaml_path, /*readonly=*/true);
  } catch (const std::exception& e) {
    return tool_failure(error_codes::LOAD_FAILED, std::string("Failed to load YAML file: ") + e.what());
  }
  const Value& doc = out.document();
  // A document that loads can still be refused here, because its box fields are ones the tools
  // cannot work with. The check comes before any layout is used, so no tool computes positions
  // from such a document.
  Value issue = unsupported_box_fields_issue(doc.get("meta"));
  if (!issue.is_null()) {
    return tool_failure(error_codes::UNSUPPORTED_BOX_FIELDS, issue.get("message").text(), issue.get("details"));
  }
  return std::nullopt;
}

// Callers can iterate the result without a check: a missing or non-list inventory reads as an
// empty list. That list is static because a reference is returned; a local one would be gone by
// the time the caller used it.
const Value& inventory_of(const Value& doc) {
  const Value& inv = doc.get("inventory");
  static const Value empty = Value::make_list();
  return inv.is_list() ? inv : empty;
}

// Wraps the result as a success and converts the positions in the whole payload in one go. Tools
// therefore put internal position numbers into their results and must not convert them beforehand.
Value success(Value result, const Value& layout) { return format_positions_in_payload(tool_success(std::move(result)), layout); }

// Asks the layout for its box numbers and does not assume they run from 1 without gaps.
bool layout_has_box(const Value& layout, std::int64_t box) {
  const std::vector<std::int64_t> boxes = get_box_numbers(layout);
  return std::find(boxes.begin(), boxes.end(), box) != boxes.end();
}

// A box given by label or number that the layout has, else the failure. The
// first message tells an unreadable value from a box the layout lacks.
std::optional<Value> read_box(const Value& raw, const Value& layout, std::int64_t& out, bool detailed_message) {
  try {
    // Reading the value and knowing the box are two checks: a label or number can be well formed
    // and still name a box the layout does not have. On failure out must not be used.
    out = display_to_box(raw, layout);
  } catch (const std::exception&) {
    return tool_failure(INVALID_BOX, detailed_message ? "box must be a valid value: " + raw.text()
                                                      : std::string(VALIDATION_FAILED_TEXT));
  }
  if (!layout_has_box(layout, out)) return tool_failure(INVALID_BOX, VALIDATION_FAILED_TEXT);
  return std::nullopt;
}

// The lenient truth reading of the statistics flags; nullopt for anything else.
std::optional<bool> lenient_bool(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_null()) return false;
  // Any number counts by its truth value, so 2 is true here, while table_flag goes by the text and
  // refuses it.
  if (v.is_number()) return truthy(v);
  const std::string s = lower_trimmed(str_or_empty(v));
  // An empty or blank text reads as false, the same as a missing flag. A word in neither list
  // gives nullopt, which the caller turns into an error rather than guessing.
  if (s.empty() || s == "off" || s == "no" || s == "n" || s == "0" || s == "false") return false;
  if (s == "y" || s == "yes" || s == "on" || s == "1" || s == "true") return true;
  return std::nullopt;
}

// Value counts by the colour key, highest first, ties in first-seen order.
// A label that is a text of the record is read where it is (the records
// outlive the counter); any other value's label is kept here.
class ColorKeyCounter {
 public:
  // Only a view of the key is kept, so the string passed in must outlive the counter.
  explicit ColorKeyCounter(std::string_view key) : key_(key) {}

  void add(const Value& record) {
    const Value* v = record.find(key_);
    std::string_view label;
    // Records that lack the key are counted together under "Unknown", so the counts add up to the
    // number of records passed to add.
    if (v == nullptr) label = "Unknown";
    else if (v->is_string()) label = v->string_unchecked();
    else label = owned_.emplace_back(v->text());
    // index_ holds the label's place in counts_, not the count itself. counts_ thus stays in
    // first-seen order, which the stable sort in counts() needs to settle ties. For red, blue,
    // blue, red the result is red 2, blue 2.
    auto [it, fresh] = index_.try_emplace(label, counts_.size());
    if (fresh) counts_.emplace_back(label, 1);
    else ++counts_[it->second].second;
  }

  Value counts() const {
    // Sorts a copy, since index_ points into counts_ by place and sorting the original would make
    // a later add raise the wrong label.
    auto sorted = counts_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Map out;
    out.reserve(sorted.size());
    for (const auto& [label, n] : sorted) out.append(label, n);
    return Value(std::move(out));
  }

 private:
  // The views here and in the two containers below own nothing. They point into the caller's key,
  // into the records or into owned_.
  std::string_view key_;
  std::vector<std::pair<std::string_view, std::int64_t>> counts_;
  std::unordered_map<std::string_view, std::size_t> index_;
  // A deque does not move its elements when it grows at the end. In a vector, growth would move
  // the strings, and the views of short ones, whose characters lie inside the string object, would
  // dangle.
  std::deque<std::string> owned_;  // stable addresses for the labels above
};

// An empty whole gives 0 instead of a division by zero, as with a layout without slots. 27 of 81
// gives about 33.3.
double percent(std::int64_t part, std::int64_t whole) {
  return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) * 100.0 : 0.0;
}

Value strings_list(std::initializer_list<std::string_view> items) {
  Value out = Value::make_list();
  for (auto s : items) out.push_back(Value(s));
  return out;
}

// The search blob of a record, as record_search_blob gives it, built into a
// reused buffer: plain ASCII text (most values) is folded in place without
// the temporary strings of the general path, which serves everything else.
void append_search_text(std::string& out, std::string_view text, bool case_sensitive) {
  // The first byte of 0x80 or above sends the whole text down the general path, because the loop
  // below folds case and separators byte by byte and would not handle multi-byte characters.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    std::string norm = normalize_search_text(Value(text), case_sensitive);
    // A text of nothing but separators adds nothing, not even the joining blank, so the blob has
    // no double blanks that a normalised query could fail to match.
    if (norm.empty()) return;
    if (!out.empty()) out += ' ';
    out += norm;
    return;
  }
  // started is set at the first character that is kept, and pending means separators were seen
  // since the last one. Separators at the start and end therefore vanish and a run in the middle
  // becomes one blank: "  A_b--C " gives "a b c", or "x a b c" when out already holds "x".
  bool started = false, pending = false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Blank, underscore, hyphen and the ASCII control characters that count as white space are one
    // and the same separator. The set must agree with normalize_search_text, which prepares the
    // query; otherwise a query could miss a text that looks equal.
    if (c == ' ' || c == '_' || c == '-' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
      pending = true;
      continue;
    }
    // The blank between two values is written only now, once this value is known to have something
    // to add.
    if (!started) {
      if (!out.empty()) out += ' ';
      started = true;
    } else if (pending) {
      out += ' ';
    }
    pending = false;
    out += (!case_sensitive && c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : ch;
  }
}

void append_search_value(std::string& out, const Value& v, bool case_sensitive) {
  // Strings and integers take the quick path, as the text of an integer is plain ASCII. Floats,
  // booleans and dates go through the general function, which decides how they read. Null, maps
  // and lists match no branch and add nothing.
  if (v.is_string()) {
    append_search_text(out, v.as_string(), case_sensitive);
  } else if (v.is_int()) {
    append_search_text(out, std::to_string(v.as_int()), case_sensitive);
  } else if (v.is_float() || v.is_bool() || v.is_date()) {
    std::string norm = normalize_search_text(v, case_sensitive);
    if (norm.empty()) return;
    if (!out.empty()) out += ' ';
    out += norm;
  }
}

}  // namespace

// Refills out with the searchable text of one record: its values in key order, normalised and
// joined by single blanks. The caller passes the same buffer for record after record, so its
// memory is reused. A record that is not a map leaves it empty.
void build_record_search_blob(std::string& out, const Value& record, bool case_sensitive) {
  out.clear();
  if (!record.is_map()) return;
  for (const auto& e : record.as_map()) {
    // Ids are kept out of the text, so that a search for "36" does not return record 36 for its
    // number alone; an id is looked up with the record_id parameter.
    if (e.key() == "id" || e.key() == "record_id") continue;
    if (e.value.is_list()) {
      // Lists are opened one level deep. Items that are maps, such as storage events, add nothing,
      // so the text of events is not searched.
      for (const Value& item : e.value.as_list()) append_search_value(out, item, case_sensitive);
    } else {
      append_search_value(out, e.value, case_sensitive);
    }
  }
}

// --- Search ----------------------------------------------------------------------

Value tool_search_records(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  // Checks every parameter first, then filters the records in one pass, sorts the matches, cuts
  // them to max_results and adds hints. Matches are held as pointers into the loaded document, and
  // only the records shown are copied.
  return run_tool_guarded("tool_search_records", [&]() -> Value {
    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);
    const Value& records = inventory_of(doc);

    const Value query_raw = param(request, "query");
    Value mode_raw = param(request, "mode", "fuzzy");
    // A null mode means the same as an absent one. The mode is compared as written, while status,
    // sort_by and sort_order are trimmed and lower-cased, so "Active" passes below but "Fuzzy" is
    // refused here.
    if (mode_raw.is_null()) mode_raw = Value("fuzzy");
    const std::string mode = mode_raw.is_string() ? std::string(mode_raw.as_string()) : mode_raw.text();
    if (std::find(std::begin(SEARCH_MODE_VALUES), std::end(SEARCH_MODE_VALUES), mode) == std::end(SEARCH_MODE_VALUES))
      return tool_failure(error_codes::INVALID_MODE, "mode must be fuzzy/exact/keywords");

    std::optional<std::int64_t> record_id;
    const Value record_id_raw = param(request, "record_id");
    // An empty value means no filter, but a value that is there and unreadable is an error.
    // Ignoring it would return records the caller meant to exclude.
    if (is_non_empty_value(record_id_raw)) {
      record_id = whole_number(record_id_raw);
      if (!record_id) return tool_failure(error_codes::INVALID_RECORD_ID, "record_id must be an integer: " + record_id_raw.text());
    }

    std::optional<std::int64_t> box;
    const Value box_raw = param(request, "box");
    if (is_non_empty_value(box_raw)) {
      std::int64_t b = 0;
      if (auto failure = read_box(box_raw, layout, b, true)) return *failure;
      box = b;
    }

    std::optional<std::int64_t> position;
    const Value position_raw = param(request, "position");
    if (is_non_empty_value(position_raw)) {
      std::int64_t p = 0;
      try {
        // The request gives the position as the layout shows it, and display_to_pos turns that
        // into the internal number the records hold. The range check that follows is on the
        // internal number.
        p = display_to_pos(trim_text(position_raw.text()), layout);
      } catch (const std::exception&) {
        return tool_failure(error_codes::INVALID_POSITION, "position must be a valid value: " + position_raw.text());
      }
      auto [low, high] = get_position_range(layout);
      if (p < low || p > high)
        return tool_failure(error_codes::INVALID_POSITION,
                            "position must be between " + std::to_string(low) + "-" + std::to_string(high));
      position = p;
    }

    std::string status = lower_trimmed(str_or_empty(param(request, "status")));
    if (status.empty()) status = "all";
    if (status != "all" && status != "active" && status != "inactive")
      return tool_failure(INVALID_TOOL_INPUT, "status must be one of: all, active, inactive");

    std::string sort_by = lower_trimmed(str_or_empty(param(request, "sort_by")));
    // frozen_at is accepted as the older name of stored_at. The replacement happens before the
    // check, so applied_filters reports stored_at.
    if (sort_by.empty() || sort_by == "frozen_at") sort_by = "stored_at";
    if (sort_by != "box" && sort_by != "position" && sort_by != "stored_at" && sort_by != "id")
      return tool_failure(INVALID_TOOL_INPUT, "sort_by must be one of: box, position, stored_at, id");

    std::string sort_order = lower_trimmed(str_or_empty(param(request, "sort_order")));
    if (sort_order.empty()) sort_order = "desc";
    if (sort_order != "asc" && sort_order != "desc")
      return tool_failure(INVALID_TOOL_INPUT, "sort_order must be one of: asc, desc");
    const bool descending = sort_order == "desc";

    const bool case_sensitive = truthy(param(request, "case_sensitive"));
    // An unreadable max_results gives nullopt and, like 0 or a negative number, means no cap.
    std::optional<std::int64_t> max_results = whole_number(param(request, "max_results"));

    // The query: white space collapsed, "*" meaning none, then the location shortcut.
    std::string text;
    if (!query_raw.is_null()) {
      const std::string raw = query_raw.text();
      // blank remembers white space that is written only once another character follows, and only
      // when text has begun. "  a \t b " becomes "a b", with nothing left at either end.
      bool blank = false;
      for (char c : raw) {
        const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (ws) {
          blank = !text.empty();
        } else {
          if (blank) text += ' ';
          blank = false;
          text += c;
        }
      }
    }
    if (trim_text(text) == "*") text.clear();
    Value query_shortcut;
    // The shortcut is tried only when neither box nor position was given, so it cannot override an
    // explicit filter. When the text reads as a location, it is cleared: from here on it acts as a
    // box and position filter and no longer as search words.
    if (!is_blank(text) && !box && !position) {
      if (auto loc = parse_search_location_shortcut(text, layout)) {
        box = loc->box;
        position = loc->position;
        query_shortcut = Value(text);
        text.clear();
      }
    }
    // The query passes through the same normalisation as the record texts, and that is what makes
    // plain substring tests below enough. A query that normalises to nothing switches text
    // matching off, so the structured filters alone decide.
    const std::string normalized = normalize_search_text(Value(text), case_sensitive);
    std::vector<std::string> keywords;
    {
      // Cuts the normalised text at its blanks and skips empty pieces. The keywords are filled in
      // every mode, because the response reports them, but only the keywords mode matches by them.
      std::size_t start = 0;
      while (start < normalized.size()) {
        std::size_t sp = normalized.find(' ', start);
        if (sp == std::string::npos) sp = normalized.size();
        if (sp > start) keywords.push_back(normalized.substr(start, sp - start));
        start = sp + 1;
      }
    }
    // Computed after the shortcut, so a location typed as a query counts as a structured filter
    // when the hints are chosen.
    const bool structured = record_id || box || position || status != "all";

    // Scope and match.
    std::vector<const Value*> matches;
    std::string blob;
    // The cheap number and status tests come before the text tests, which have to build a blob for
    // the record.
    for (const Value& r : records.as_list()) {
      if (!r.is_map()) continue;
      // The comparison is between optionals: a record whose id cannot be read holds nullopt,
      // differs from the wanted number and is skipped. Box and position work the same way.
      if (record_id && record_int(r, "id") != record_id) continue;
      if (box && record_int(r, "box") != box) continue;
      if (position && (!has_position(r) || record_int(r, "position") != position)) continue;
      if (status == "active" && !has_position(r)) continue;
      if (status == "inactive" && has_position(r)) continue;
      if (!normalized.empty()) {
        if (mode == "fuzzy") {
          // The blob joins neighbouring values with one blank, so a fuzzy query of two words can
          // match across the end of one value and the start of the next. Exact mode compares with
          // each value on its own and has no such matches.
          build_record_search_blob(blob, r, case_sensitive);
          if (blob.find(normalized) == std::string::npos) continue;
        } else if (mode == "exact") {
          const auto values = record_search_values(r, case_sensitive);
          if (std::find(values.begin(), values.end(), normalized) == values.end()) continue;
        } else {
          // A keyword holds no blank, so it lies inside one token of the blob
          // exactly when it is inside some token: no token set is needed.
          build_record_search_blob(blob, r, case_sensitive);
          bool all = true;
          for (const auto& k : keywords) {
            if (blob.find(k) == std::string::npos) {
              all = false;
              break;
            }
          }
          if (!all) continue;
        }
      }
      matches.push_back(&r);
    }

    // Sort: missing primary values last in both orders; ties by id in the same
    // direction, records without an id last.
    struct Key {
      // The value of the chosen sort field as one integer, with dates as day numbers, so a single
      // comparison serves all four fields. Nullopt marks a missing or unreadable value.
      std::optional<std::int64_t> primary;
      std::optional<std::int64_t> id;
      const Value* record;
    };
    std::vector<Key> keys;
    keys.reserve(matches.size());
    for (const Value* r : matches) {
      Key k{std::nullopt, record_int(*r, "id"), r};
      if (sort_by == "stored_at") {
        if (auto d = stored_date(*r)) k.primary = days_from_civil(d->year, d->month, d->day);
      } else if (sort_by == "position") {
        if (has_position(*r)) k.primary = record_int(*r, "position");
      } else {
        k.primary = record_int(*r, sort_by);
      }
      keys.push_back(k);
    }
    // Returns -1, 0 or 1. The test for a missing value comes before the direction is applied, and
    // that keeps missing values last in both orders. With 1 and 2 in descending order, (1 < 2) !=
    // true is false, so the result is 1 and the 2 goes first.
    auto cmp_opt = [descending](const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
      if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
      if (!a) return 0;
      if (*a == *b) return 0;
      return ((*a < *b) != descending) ? -1 : 1;
    };
    // Records equal in both the sort value and the id keep their inventory order, so the same
    // request on the same document gives the same list.
    std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
      const int c = cmp_opt(a.primary, b.primary);
      if (c != 0) return c < 0;
      return cmp_opt(a.id, b.id) < 0;
    });

    const std::int64_t total = static_cast<std::int64_t>(keys.size());
    std::size_t shown = keys.size();
    // The test for a positive cap comes before the cast to an unsigned type, where a negative
    // number would turn into a huge one. total keeps the full number of matches.
    if (max_results && *max_results > 0) shown = std::min<std::size_t>(shown, static_cast<std::size_t>(*max_results));
    Value page = Value::make_list();
    page.as_list().reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) page.push_back(*keys[i].record);

    Value suggestions = Value::make_list();
    // The hints go from the most specific case to the most general: an empty slot, then filters
    // that exclude everything, then the wording of the query. With some matches there is a hint
    // only above the narrowing threshold.
    if (total == 0) {
      if (box && position) {
        suggestions.push_back("No matching records at the specified slot; try another box/position");
      } else if (structured) {
        suggestions.push_back("Check structured filters (record_id/box/position/status)");
      } else {
        suggestions = strings_list({"Try shorter keywords, e.g. 'reporter' or '36'", "Check for spelling mistakes",
                                    "Try tokenized search with keywords mode"});
      }
    } else if (total > SEARCH_NARROWING_THRESHOLD) {
      suggestions.push_back("Too many matches; add more keywords to narrow results");
    }

    Value keyword_list = Value::make_list();
    for (const auto& k : keywords) keyword_list.push_back(Value(k));
    auto opt_value = [](const std::optional<std::int64_t>& v) { return v ? Value(*v) : Value(); };
    Value result = vmap({{"query", query_raw},
                         {"normalized_query", Value(normalized)},
                         {"keywords", std::move(keyword_list)},
                         {"mode", Value(mode)},
                         {"records", std::move(page)},
                         {"total_count", total},
                         {"display_count", static_cast<std::int64_t>(shown)},
                         {"suggestions", std::move(suggestions)},
                         {"applied_filters", vmap({{"record_id", opt_value(record_id)},
                                                   {"box", opt_value(box)},
                                                   {"position", opt_value(position)},
                                                   {"status", Value(status)},
                                                   {"sort_by", Value(sort_by)},
                                                   {"sort_order", Value(sort_order)},
                                                   {"sort_nulls", "last"},
                                                   {"query_shortcut", query_shortcut}})}});
    // This looks through the whole inventory again, not through the matches. Text, status or id
    // filters may have removed a record from the matches, but it still occupies the slot and must
    // show up here.
    if (box && position) {
      Value ids = Value::make_list();
      for (const Value& r : records.as_list()) {
        if (!r.is_map() || !has_position(r)) continue;
        if (record_int(r, "box") == box && record_int(r, "position") == position) {
          auto id = record_int(r, "id");
          // An id that is not an integer is reported as the record holds it, so the number of ids
          // still equals the number of records at the slot.
          ids.push_back(id ? Value(*id) : r.get("id"));
        }
      }
      const std::int64_t n = static_cast<std::int64_t>(ids.size());
      // Two or more records at one slot are reported as a conflict instead of one of them being
      // picked.
      result.set("slot_lookup", vmap({{"box", *box},
                                      {"position", *position},
                                      {"status", n == 0 ? "empty" : (n == 1 ? "occupied" : "conflict")},
                                      {"record_count", n},
                                      {"record_ids", std::move(ids)}}));
    }
    return success(std::move(result), layout);
  });
}

// --- Overview table filter -------------------------------------------------------

namespace {

// A true/false value as it is; anything else by its trimmed, lower-cased text.
std::optional<bool> table_flag(const Value& v) {
  // Numbers are not treated apart here as in lenient_bool: they are read by their text, so 1 and 0
  // work, while 2 matches neither list and gives nullopt.
  if (v.is_bool()) return v.as_bool();
  if (v.is_null()) return false;
  const std::string s = lower_trimmed(v.text());
  if (s.empty() || s == "off" || s == "no" || s == "n" || s == "0" || s == "false") return false;
  if (s == "y" || s == "yes" || s == "on" || s == "1" || s == "true") return true;
  return std::nullopt;
}

}  // namespace

// Resolves the box and the flag itself, fills in the defaults and leaves the filtering, sorting
// and paging to query_overview_table. That function's exceptions become failure responses here.
// Free slots are not listed, since the last argument is false.
Value tool_filter_records(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_tool_guarded("tool_filter_records", [&]() -> Value {
    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);

    Value box;
    const Value box_raw = param(request, "box");
    if (is_non_empty_value(box_raw)) {
      std::int64_t b = 0;
      if (auto failure = read_box(box_raw, layout, b, true)) return *failure;
      box = Value(b);
    }
    const auto include_inactive = table_flag(param(request, "include_inactive"));
    if (!include_inactive) return tool_failure(INVALID_TOOL_INPUT, "include_inactive must be a boolean");

    Value sort_by = param(request, "sort_by");
    // An empty sort_by falls back to "location", a column of the table when box and position are
    // not split.
    if (!is_non_empty_value(sort_by)) sort_by = Value("location");
    Value sort_order = param(request, "sort_order");
    if (!is_non_empty_value(sort_order)) sort_order = Value("asc");
    // keyword, color_value, column_filters, limit and offset are passed on unchecked; the query
    // function validates what needs it. The box is already a number or null at this point.
    Value query = vmap({{"keyword", param(request, "keyword")},
                        {"box", box},
                        {"color_value", param(request, "color_value")},
                        {"include_inactive", *include_inactive},
                        {"column_filters", param(request, "column_filters")},
                        {"sort_by", sort_by},
                        {"sort_order", sort_order},
                        {"limit", param(request, "limit")},
                        {"offset", param(request, "offset", Value(0))}});
    Value result;
    try {
      result = query_overview_table(inventory_of(doc), doc.get("meta"), layout, query, false);
    } catch (const InvalidSortColumn& e) {
      return tool_failure(INVALID_TOOL_INPUT, e.what(), e.details());
    } catch (const OverviewQueryError& e) {
      return tool_failure(INVALID_TOOL_INPUT, e.what());
    }
    // The test is on the rows of the page, not on total_count.
    if (result.get("rows").size() == 0)
      result.set("suggestions", vlist({"Try fewer filters or clear one column filter",
                                       "Check keyword spelling and current box/color filters",
                                       "Set include_inactive=true if the record may have been taken out"}));
    return success(std::move(result), layout);
  });
}

// --- Raw entries -------------------------------------------------------------------

Value tool_get_raw_entries(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  // Fetches records by id. Each wanted id goes through the whole inventory, so duplicates of an id
  // are all returned. Ids without a record are listed in missing_ids, and the call fails only when
  // no id was found.
  return run_tool_guarded("tool_get_raw_entries", [&]() -> Value {
    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);
    Value requested = param(request, "ids");
    if (requested.is_null()) requested = Value::make_list();
    // A single id given without a list is treated as a list of one.
    if (!requested.is_list()) requested = vlist({requested});

    std::vector<const Value*> found;
    std::vector<Value> missing;
    for (const Value& id : requested.as_list()) {
      bool hit = false;
      for (const Value& r : inventory_of(doc).as_list()) {
        if (r.is_map() && r.get("id") == id) {
          // Duplicates are detected by the record's address, not by its id. Asking for the same id
          // twice returns the record once, while two different records that share an id both come
          // back.
          if (std::find(found.begin(), found.end(), &r) == found.end()) found.push_back(&r);
          hit = true;
        }
      }
      if (!hit && std::find(missing.begin(), missing.end(), id) == missing.end()) missing.push_back(id);
    }
    // Values that read as numbers come first, in numeric order, and the rest follow by their text.
    // 2 therefore sorts before 10, which a plain text comparison would turn round, and both sort
    // before "a".
    auto by_number = [](const Value& a, const Value& b) {
      auto x = to_float(a), y = to_float(b);
      if (x && y) return *x < *y;
      if (x.has_value() != y.has_value()) return x.has_value();
      return a.text() < b.text();
    };
    std::stable_sort(found.begin(), found.end(),
                     [&](const Value* a, const Value* b) { return by_number(a->get("id"), b->get("id")); });
    std::stable_sort(missing.begin(), missing.end(), by_number);
    Value missing_list = Value::make_list();
    for (const Value& m : missing) missing_list.push_back(m);

    // An empty request ends here too, with nothing found and no ids to name. The failure still
    // carries missing_ids and entries, so a caller can read the same keys as on success.
    if (found.empty()) {
      std::string joined;
      for (const Value& m : missing) joined += (joined.empty() ? "" : ", ") + m.text();
      Value out = tool_failure(error_codes::NOT_FOUND, "IDs not found: " + joined);
      out.set("missing_ids", std::move(missing_list));
      out.set("entries", Value::make_list());
      return out;
    }
    Value entries = Value::make_list();
    for (const Value* r : found) entries.push_back(*r);
    return success(vmap({{"entries", std::move(entries)},
                         {"missing_ids", std::move(missing_list)},
                         {"requested_ids", requested}}),
                   layout);
  });
}

// --- Free positions and recommendations -------------------------------------------

namespace {

// Positions 1..slots of a box that no record occupies, ascending.
std::vector<std::int64_t> free_positions(const Value& occupancy, std::int64_t box, std::int64_t slots) {
  // The occupied positions go into a set, so duplicates and order do not matter. A position
  // outside 1..slots changes nothing: with 5 slots and 2, 4, 9 taken, the result is 1, 3, 5.
  std::set<std::int64_t> taken;
  const Value& occ = occupancy.get(std::to_string(box));
  if (occ.is_list())
    for (const Value& p : occ.as_list())
      if (auto n = to_int(p)) taken.insert(*n);
  std::vector<std::int64_t> out;
  for (std::int64_t p = 1; p <= slots; ++p)
    if (!taken.count(p)) out.push_back(p);
  return out;
}

// The first `count` positions of each run of consecutive numbers at least
// `count` long, at most `limit` groups.
std::vector<std::vector<std::int64_t>> consecutive_groups(const std::vector<std::int64_t>& free, std::int64_t count,
                                                          std::size_t limit) {
  // free must be ascending without duplicates, as free_positions returns it, and count must be
  // above 0. Each run gives one group, however long it is: for 1, 2, 3, 4, 5, 7, 8 and a count of
  // 2 the groups are 1, 2 and 7, 8.
  std::vector<std::vector<std::int64_t>> groups;
  std::size_t i = 0;
  while (i < free.size() && groups.size() < limit) {
    std::size_t j = i;
    while (j + 1 < free.size() && free[j + 1] == free[j] + 1) ++j;
    const std::size_t run = j - i + 1;
    if (static_cast<std::int64_t>(run) >= count)
      groups.emplace_back(free.begin() + static_cast<std::ptrdiff_t>(i),
                          free.begin() + static_cast<std::ptrdiff_t>(i + static_cast<std::size_t>(count)));
    // Continues after the whole run, not after the group taken from it, so no two groups share a
    // position or a run.
    i = j + 1;
  }
  return groups;
}

}  // namespace

Value tool_list_empty_positions(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  // Lists the free positions of one box, or of every box of the layout. The occupancy is computed
  // once for the whole inventory and then read per box, so the number of boxes adds no walks over
  // the records.
  return run_tool_guarded("tool_list_empty_positions", [&]() -> Value {
    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);
    const Value occupancy = compute_occupancy(inventory_of(doc));
    const std::int64_t slots = get_total_slots(layout);

    std::vector<std::int64_t> boxes;
    const Value box_raw = param(request, "box");
    if (is_non_empty_value(box_raw)) {
      std::int64_t b = 0;
      if (auto failure = read_box(box_raw, layout, b, false)) return *failure;
      boxes.push_back(b);
    } else {
      boxes = get_box_numbers(layout);
    }
    Value items = Value::make_list();
    for (std::int64_t b : boxes) {
      auto free = free_positions(occupancy, b, slots);
      items.push_back(vmap({{"box", std::to_string(b)},
                            {"total_slots", slots},
                            {"empty_count", static_cast<std::int64_t>(free.size())},
                            {"empty_positions", int_list(free)}}));
    }
    return success(vmap({{"boxes", std::move(items)}, {"total_slots", slots}}), layout);
  });
}

Value tool_recommend_positions(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  // Goes through the boxes and proposes places for count items. A box that has fewer free
  // positions than count is skipped, since no proposal spans two boxes. The proposals stay in box
  // order and are not sorted by score.
  return run_tool_guarded("tool_recommend_positions", [&]() -> Value {
    const auto count = whole_number(param(request, "count"));
    // Checked before the document is loaded. A count of at least 1 is also what consecutive_groups
    // and the iterator arithmetic below rely on.
    if (!count || *count <= 0) return tool_failure(error_codes::INVALID_COUNT, "count must be greater than 0");
    Value strategy_raw = param(request, "strategy", "consecutive");
    const std::string strategy = strategy_raw.is_null() ? "consecutive" : strategy_raw.text();

    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);
    const Value occupancy = compute_occupancy(inventory_of(doc));
    const std::int64_t slots = get_total_slots(layout);
    const std::int64_t cols = get_cols(layout);

    std::vector<std::int64_t> boxes;
    const Value pref = param(request, "box_preference");
    if (is_non_empty_value(pref)) {
      std::int64_t b = 0;
      if (auto failure = read_box(pref, layout, b, false)) return *failure;
      boxes.push_back(b);
    } else {
      boxes = get_box_numbers(layout);
      auto occupied = [&](std::int64_t b) {
        const Value& o = occupancy.get(std::to_string(b));
        return o.is_list() ? o.size() : 0;
      };
      // Without a preferred box, the emptiest boxes come first. The sort is stable, so boxes that
      // are equally full keep the layout's order.
      std::stable_sort(boxes.begin(), boxes.end(),
                       [&](std::int64_t a, std::int64_t b) { return occupied(a) < occupied(b); });
    }

    Value recs = Value::make_list();
    auto add = [&](std::int64_t box, const std::vector<std::int64_t>& positions, std::string_view reason,
                   std::int64_t score) {
      recs.push_back(vmap({{"box", box}, {"positions", int_list(positions)}, {"reason", reason}, {"score", score}}));
    };
    for (std::int64_t b : boxes) {
      if (recs.size() >= MAX_POSITION_RECOMMENDATIONS) break;
      const auto free = free_positions(occupancy, b, slots);
      // After this test the box has at least count free positions, so taking the first count of
      // them further down cannot run past the end.
      if (static_cast<std::int64_t>(free.size()) < *count) continue;
      std::vector<std::vector<std::int64_t>> groups;
      std::string_view reason;
      std::int64_t score = 0;
      if (strategy == "consecutive" || strategy == "any") {
        groups = consecutive_groups(free, *count, MAX_RECOMMENDATION_GROUPS_PER_BOX);
        reason = "consecutive positions";
        score = 100;
      } else if (strategy == "same_row") {
        std::map<std::int64_t, std::vector<std::int64_t>> rows;
        // Positions are numbered row by row from 1, so subtracting 1 before dividing keeps the
        // last column in its row: with 9 columns position 9 is in row 0 and position 10 in row 1.
        // The map keeps the rows in ascending order.
        for (auto p : free) rows[(p - 1) / cols].push_back(p);
        for (const auto& [row, in_row] : rows) {
          if (groups.size() >= MAX_RECOMMENDATION_GROUPS_PER_BOX) break;
          if (static_cast<std::int64_t>(in_row.size()) < *count) continue;
          auto row_groups = consecutive_groups(in_row, *count, MAX_RECOMMENDATION_GROUPS_PER_BOX - groups.size());
          // A row can have enough free places without enough of them side by side. It still serves
          // this strategy: with 1, 3, 5 free and a count of 2 it offers 1, 3.
          if (row_groups.empty())
            row_groups.emplace_back(in_row.begin(), in_row.begin() + static_cast<std::ptrdiff_t>(*count));
          for (auto& g : row_groups) groups.push_back(std::move(g));
        }
        reason = "same_row";
        score = 90;
      }
      // Reached when the strategy found no group, and also for a strategy name the branches above
      // do not know. The first free positions are offered then, with the lowest score.
      if (groups.empty()) {
        add(b, std::vector<std::int64_t>(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(*count)),
            "first_available", 50);
      } else {
        for (const auto& g : groups) add(b, g, reason, score);
      }
    }
    List& list = recs.as_list();
    // The loop checks the total only between boxes, and one box can add several groups, so the
    // list can exceed the maximum by then. The surplus at the end is cut.
    if (list.size() > MAX_POSITION_RECOMMENDATIONS) list.resize(MAX_POSITION_RECOMMENDATIONS);
    return success(vmap({{"count", *count}, {"strategy", Value(strategy)}, {"recommendations", std::move(recs)}}),
                   layout);
  });
}

// --- Statistics ------------------------------------------------------------------

namespace {

// What compute_occupancy gives, gathered record by record: the usual box
// numbers by index, any other in a map; the usual positions of a box as bits,
// so that they come out ascending and distinct without a sort.
class OccupancyTally {
 public:
  void add(const Value& record) {
    // A record without a readable box is not tallied. One with a box but no position still creates
    // the box's entry, so the box appears in the rendered occupancy with an empty list.
    auto box = to_int(record.get("box"));
    if (!box) return;
    Positions& positions = box_positions(*box);
    const Value& position = record.get("position");
    if (position.is_null()) return;
    if (auto p = to_int(position)) positions.add(*p);
  }

  // Call once, after the last add.
  void finish() {
    // The counts are set here; until then occupied() would answer 0. Positions outside the bit
    // range also get sorted and rid of duplicates at this point.
    for (auto& box : dense_)
      if (box) box->finish();
    for (auto& [box, positions] : sparse_) positions.finish();
  }

  std::int64_t occupied(std::int64_t box) const {
    const Positions* positions = find(box);
    return positions ? positions->count() : 0;
  }

  // Box number as text, in numeric order, to the positions as shown.
  Value rendered(PositionRenderer& renderer) const {
    Map out;
    out.reserve(boxes_);
    auto append = [&](std::int64_t box, const Positions& positions) {
      List shown;
      shown.reserve(static_cast<std::size_t>(positions.count()));
      positions.each([&](std::int64_t p) { shown.push_back(renderer.shown(p)); });
      out.append(std::to_string(box), Value(std::move(shown)));
    };
    // sparse_ holds the boxes below 1 and above kDenseBoxes in ascending order, and the dense ones
    // lie between the two. One iterator serves both ends: boxes 5000, -1 and 3 come out as -1, 3,
    // 5000.
    auto it = sparse_.begin();
    for (; it != sparse_.end() && it->first < 1; ++it) append(it->first, it->second);
    for (std::size_t i = 0; i < dense_.size(); ++i)
      if (dense_[i]) append(static_cast<std::int64_t>(i) + 1, *dense_[i]);
    for (; it != sparse_.end(); ++it) append(it->first, it->second);
    return Value(std::move(out));
  }

 private:
  // Bounds the vector indexed by box number, so that one record with an enormous box number costs
  // a map entry instead of a huge allocation.
  static constexpr std::int64_t kDenseBoxes = 4096;

  class Positions {
   public:
    static constexpr std::int64_t kMaxBit = 4096;
    void add(std::int64_t p) {
      // The same bound for positions: a stray large number goes to a list and does not stretch the
      // bit array.
      if (p < 1 || p > kMaxBit) {
        others_.push_back(p);
        return;
      }
      const auto i = static_cast<std::size_t>(p - 1);
      // The words grow as needed. Position 65 has index 64, which is bit 0 of word 1, so the array
      // then has two words.
      if (i / 64 >= bits_.size()) bits_.resize(i / 64 + 1);
      bits_[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    void finish() {
      // Duplicates must go before counting. Among the bits a duplicate sets the same bit again and
      // needs no such step, so in both parts two records at one position count once.
      std::sort(others_.begin(), others_.end());
      others_.erase(std::unique(others_.begin(), others_.end()), others_.end());
      count_ = static_cast<std::int64_t>(others_.size());
      for (std::uint64_t word : bits_) count_ += std::popcount(word);
    }
    std::int64_t count() const { return count_; }
    // Ascending.
    template <class F>
    void each(F&& f) const {
      auto other = others_.begin();
      // others_ is sorted by finish(), so its values below 1 come first, then the bits, then its
      // values above kMaxBit, which gives one ascending sequence.
      for (; other != others_.end() && *other < 1; ++other) f(*other);
      // word &= word - 1 clears the lowest set bit, so the inner loop runs once per position. A
      // first word with bits 0 and 2 set yields 1 and then 3, the + 1 undoing the shift made in
      // add.
      for (std::size_t w = 0; w < bits_.size(); ++w)
        for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1)
          f(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))) + 1);
      for (; other != others_.end(); ++other) f(*other);
    }

   private:
    std::vector<std::uint64_t> bits_;   // position p at bit p - 1
    std::vector<std::int64_t> others_;  // below 1 or past kMaxBit
    std::int64_t count_ = 0;
  };

  // Finds or creates the box's entry. The reference is good only until the next call, because
  // growing dense_ moves its elements.
  Positions& box_positions(std::int64_t box) {
    if (box < 1 || box > kDenseBoxes) {
      auto [it, fresh] = sparse_.try_emplace(box);
      boxes_ += fresh;
      return it->second;
    }
    const auto i = static_cast<std::size_t>(box - 1);
    if (i >= dense_.size()) dense_.resize(i + 1);
    // Resizing fills the gaps with empty optionals, so a box nobody mentioned stays different from
    // a box that has records but no positions.
    if (!dense_[i]) {
      dense_[i].emplace();
      ++boxes_;
    }
    return *dense_[i];
  }
  const Positions* find(std::int64_t box) const {
    if (box < 1 || box > kDenseBoxes) {
      auto it = sparse_.find(box);
      return it == sparse_.end() ? nullptr : &it->second;
    }
    const auto i = static_cast<std::size_t>(box - 1);
    return i < dense_.size() && dense_[i] ? &*dense_[i] : nullptr;
  }

  // An empty optional means that no record named that box, and rendered() leaves the box out.
  std::vector<std::optional<Positions>> dense_;  // by box - 1
  std::map<std::int64_t, Positions> sparse_;
  // The number of entries in both containers together, used to reserve the rendered map.
  std::size_t boxes_ = 0;
};

// The preview keys of a statistics result. When the records are shown, the
// preview's place holds null until the rest of the response is rendered.
void set_preview_keys(Value& result, bool shown) {
  // A reader can tell from inventory_omitted whether the preview is there; when it is left out,
  // the reason and the next steps are given instead.
  if (shown) {
    result.set("inventory_preview", Value());
    result.set("inventory_omitted", false);
    result.set("inventory_limit", INVENTORY_PREVIEW_LIMIT);
  } else {
    result.set("inventory_omitted", true);
    result.set("inventory_omitted_reason", "record_count_exceeds_limit");
    result.set("inventory_limit", INVENTORY_PREVIEW_LIMIT);
    result.set("next_actions", strings_list({"Call generate_stats with box=<box_id> to inspect one box.",
                                             "Use search_records with a non-empty query and structured filters "
                                             "for targeted lookup."}));
  }
}

// Copies each record with its positions already in shown form. The result must be put into the
// response after the response is rendered, or the positions would be converted a second time.
Value rendered_records(PositionRenderer& renderer, const std::vector<const Value*>& records) {
  List out;
  out.reserve(records.size());
  for (const Value* r : records) out.push_back(renderer.rendered_copy(*r));
  return Value(std::move(out));
}

// The GUI's copy of every counted record of a large dataset, made by a few
// threads while the caller walks the records for the counts. Each copy is a
// tree of its own, read from a document nobody changes meanwhile; each thread
// renders with a renderer of its own, and the parts are joined in file order.
class PreviewCopier {
 public:
  // Starts no thread for few records: started() is false, the caller copies.
  PreviewCopier(const Value& layout, const List& records, bool include_inactive, bool wanted)
      : layout_(layout), records_(records), include_inactive_(include_inactive) {
    constexpr std::size_t kPerThread = 8192;
    constexpr std::size_t kMaxThreads = 4;
    // One thread for every 8192 records, at most four and at most what the hardware reports.
    // hardware_concurrency may return 0 when it does not know, hence the minimum of 1. 20000
    // records give 2 threads if the hardware has them; below 16384 none is started.
    const std::size_t n = std::min(
        {static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency())), kMaxThreads,
         records.size() / kPerThread});
    if (!wanted || n < 2) return;
    // Both vectors get their final size before the first thread starts. Every thread writes to its
    // own element, so no lock is needed, but resizing while threads run would pull the elements
    // away from them.
    parts_.resize(n);
    failures_.resize(n);
    // A constructor that throws does not run its own destructor, and destroying a thread that was
    // not joined ends the program. So a failure to start a thread is kept in here.
    try {
      for (std::size_t part = 0; part < n; ++part) threads_.emplace_back([this, part] { copy(part); });
    } catch (...) {
      // No thread to spare: the parts without one are copied by take().
    }
  }
  // The threads hold this object's address, so it must not be copied or moved.
  PreviewCopier(const PreviewCopier&) = delete;
  PreviewCopier& operator=(const PreviewCopier&) = delete;
  // Covers the case where the caller leaves by an exception before take(): the threads still read
  // the document and write to parts_, so they must end before either goes away.
  ~PreviewCopier() { join(); }

  bool started() const { return !parts_.empty(); }

  // The copies in file order; a part's failure is thrown here.
  Value take() {
    // Threads are started in part order, so the parts from threads_.size() on are the ones without
    // a thread. The calling thread copies them while the others still run.
    for (std::size_t part = threads_.size(); part < parts_.size(); ++part) copy(part);
    join();
    // Read only after join(), when no thread can write here any more. If several parts failed, the
    // first in file order is the one thrown.
    for (const std::exception_ptr& failure : failures_)
      if (failure) std::rethrow_exception(failure);
    std::size_t total = 0;
    for (const List& part : parts_) total += part.size();
    List out;
    out.reserve(total);
    for (List& part : parts_) std::move(part.begin(), part.end(), std::back_inserter(out));
    // Leaves started() false, so the object must be asked before take(), not after it.
    parts_.clear();
    return Value(std::move(out));
  }

 private:
  void copy(std::size_t part) {
    try {
      // Each thread has a renderer of its own, so none is shared between threads.
      PositionRenderer renderer(layout_);
      const std::size_t n = records_.size(), count = parts_.size();
      List& out = parts_[part];
      out.reserve(n / count + 1);
      // Every bound is computed from the total, so neighbouring slices meet without gap or overlap
      // and the last ends at n. 20001 records in 2 parts give 0 to 10000 and 10000 to 20001.
      for (std::size_t i = n * part / count, end = n * (part + 1) / count; i < end; ++i) {
        const Value& r = records_[i];
        // The same condition as in the walk of tool_generate_stats. If the two differed, the
        // preview would not agree with record_count.
        if (r.is_map() && (include_inactive_ || has_position(r))) out.push_back(renderer.rendered_copy(r));
      }
    } catch (...) {
      // An exception that leaves a thread's function ends the program, so it is stored here and
      // thrown again by take() in the caller's thread.
      failures_[part] = std::current_exception();
    }
  }
  void join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  // References to the caller's layout and records, which must stay alive and unchanged until the
  // threads are joined.
  const Value& layout_;
  const List& records_;
  const bool include_inactive_;
  std::vector<List> parts_;
  std::vector<std::exception_ptr> failures_;
  std::vector<std::thread> threads_;
};

}  // namespace

// The large parts of the response (the occupancy, the preview of every
// record) are built with their positions already shown and put in after the
// rest is rendered: one walk over the records, one copy of each.
Value tool_generate_stats(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_tool_guarded("tool_generate_stats", [&]() -> Value {
    // The answer has two forms, one for a single box and one for the whole inventory. Both tally
    // the occupancy of every record, whatever include_inactive says; that flag decides only which
    // records are counted, coloured and shown.
    const auto include_inactive = lenient_bool(param(request, "include_inactive"));
    if (!include_inactive) return tool_failure(INVALID_TOOL_INPUT, "include_inactive must be a boolean");
    const auto full_records = lenient_bool(param(request, "full_records_for_gui"));
    if (!full_records) return tool_failure(INVALID_TOOL_INPUT, "full_records_for_gui must be a boolean");

    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& meta = doc.get("meta");
    const Value& layout = document_layout(doc);
    const Value& records = inventory_of(doc);

    std::optional<std::int64_t> box;
    const Value box_raw = param(request, "box");
    if (is_non_empty_value(box_raw)) {
      std::int64_t b = 0;
      if (auto failure = read_box(box_raw, layout, b, false)) return *failure;
      box = b;
    }

    const std::string color_key = get_color_key(meta, records);
    const std::int64_t slots = get_total_slots(layout);
    PositionRenderer renderer(layout);
    OccupancyTally tally;
    ColorKeyCounter colors(color_key);
    Value result = vmap({{"data", vmap({{"meta", meta}})}, {"meta", meta}, {"layout", layout}});
    Value occupancy;  // the global result's, rendered
    // Empty means the preview is left out because there are too many records. An empty inventory
    // gives a preview with an empty list instead.
    std::optional<Value> preview;

    if (box) {
      std::vector<const Value*> in_box;
      for (const Value& r : records.as_list()) {
        if (!r.is_map()) continue;
        tally.add(r);
        if ((*include_inactive || has_position(r)) && record_int(r, "box") == box) in_box.push_back(&r);
      }
      tally.finish();
      // Sorts records without a readable position or id behind the others.
      constexpr std::int64_t kMissing = 1000000000;
      auto key_of = [&](const Value* r, std::string_view k) {
        auto v = record_int(*r, k);
        return v ? *v : kMissing;
      };
      std::stable_sort(in_box.begin(), in_box.end(), [&](const Value* a, const Value* b) {
        auto pa = key_of(a, "position"), pb = key_of(b, "position");
        if (pa != pb) return pa < pb;
        return key_of(a, "id") < key_of(b, "id");
      });
      // Distinct positions are counted here, whereas box_record_count counts records. Two records
      // at one slot give an occupancy of 1 and a record count of 2.
      const std::int64_t occupied = tally.occupied(*box);
      for (const Value* r : in_box) colors.add(*r);
      Value counts = colors.counts();
      result.set("box", *box);
      result.set("box_total_slots", slots);
      result.set("box_occupied", occupied);
      // Records can hold positions beyond the layout's slots, which would make the difference
      // negative; it is held at 0.
      result.set("box_empty", std::max<std::int64_t>(0, slots - occupied));
      result.set("box_occupancy_rate", percent(occupied, slots));
      result.set("box_record_count", static_cast<std::int64_t>(in_box.size()));
      Value box_records = Value::make_list();
      box_records.as_list().reserve(in_box.size());
      for (const Value* r : in_box) box_records.push_back(*r);
      result.set("box_records", std::move(box_records));
      result.set("cell_lines", counts);
      result.set("field_value_counts", vmap({{"key", Value(color_key)}, {"counts", std::move(counts)}}));
      result.set("record_count", static_cast<std::int64_t>(in_box.size()));
      if (*full_records || static_cast<std::int64_t>(in_box.size()) <= INVENTORY_PREVIEW_LIMIT)
        preview = rendered_records(renderer, in_box);
    } else {
      // One walk: the occupancy of every record, and the colours and the
      // preview of the counted ones. For the GUI every counted record is
      // copied, by other threads during the walk when there are many;
      // otherwise the preview is copied afterwards, and only when it is small
      // enough to be shown.
      std::int64_t counted = 0;
      // The copier must be created before the walk, so that its threads work while this one
      // counts. If it starts none, started() is false and the copies are made here after the walk.
      PreviewCopier copier(layout, records.as_list(), *include_inactive, *full_records);
      const bool copy_here = *full_records && !copier.started();
      std::vector<const Value*> candidates;
      if (copy_here) candidates.reserve(records.size());
      for (const Value& r : records.as_list()) {
        if (!r.is_map()) continue;
        tally.add(r);
        if (!*include_inactive && !has_position(r)) continue;
        ++counted;
        colors.add(r);
        // Without the GUI flag, pointers are kept only up to the preview limit. Once the count is
        // past it the preview is not built, so the rest need not be remembered.
        if (copy_here || (!*full_records && counted <= INVENTORY_PREVIEW_LIMIT)) candidates.push_back(&r);
      }
      tally.finish();
      if (copier.started()) preview = copier.take();
      else if (*full_records || counted <= INVENTORY_PREVIEW_LIMIT) preview = rendered_records(renderer, candidates);

      // Capacity and occupied cover the boxes of the layout only. Records in a box the layout
      // lacks still show in the occupancy map, but they do not raise these totals.
      const std::int64_t capacity = get_box_count(layout) * slots;
      std::int64_t occupied = 0;
      const std::vector<std::int64_t> box_numbers = get_box_numbers(layout);
      Map box_map;
      box_map.reserve(box_numbers.size());
      for (std::int64_t b : box_numbers) {
        const std::int64_t o = tally.occupied(b);
        occupied += o;
        box_map.append(std::to_string(b), vmap({{"occupied", o},
                                                {"empty", std::max<std::int64_t>(slots - o, 0)},
                                                {"total", slots},
                                                {"rate", percent(o, slots)}}));
      }
      Value boxes(std::move(box_map));
      const std::int64_t empty = std::max<std::int64_t>(0, capacity - occupied);
      Value counts = colors.counts();
      const double rate = percent(occupied, capacity);
      occupancy = tally.rendered(renderer);
      // Holds the key's place with null until the response is rendered. The rendered map goes in
      // further down, so its positions are not converted twice.
      result.set("occupancy", Value());
      result.set("stats", vmap({{"overall", vmap({{"total_occupied", occupied},
                                                 {"total_empty", empty},
                                                 {"total_capacity", capacity},
                                                 {"occupancy_rate", rate}})},
                               {"boxes", boxes},
                               {"cell_lines", counts}}));
      result.set("total_slots", capacity);
      result.set("slots_per_box", slots);
      result.set("total_occupied", occupied);
      result.set("total_empty", empty);
      result.set("total_capacity", capacity);
      result.set("occupancy_rate", rate);
      result.set("boxes", std::move(boxes));
      result.set("cell_lines", counts);
      result.set("field_value_counts", vmap({{"key", Value(color_key)}, {"counts", std::move(counts)}}));
      result.set("record_count", counted);
    }
    result.set("include_inactive", *include_inactive);
    result.set("full_records_for_gui", *full_records);
    set_preview_keys(result, preview.has_value());

    Value response = tool_success(std::move(result));
    // From here the order matters: render first, then insert the parts that are already rendered.
    // The reference to the result is taken after the render call, which works on the response
    // itself.
    renderer.render(response);
    Value& out = response["result"];
    if (!box) out.set("occupancy", std::move(occupancy));
    if (preview) out.set("inventory_preview", std::move(*preview));
    return response;
  });
}

// --- Recent records ----------------------------------------------------------------

Value tool_recent_stored(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  // Lists the records with a readable storage date, newest first, either within a window of days
  // or up to a number of records. When days is given it decides the list, and count is not used to
  // cut it.
  return run_tool_guarded("tool_recent_stored", [&]() -> Value {
    const Value days_raw = param(request, "days");
    const Value count_raw = param(request, "count");
    std::optional<std::int64_t> days, count;
    if (is_non_empty_value(days_raw)) {
      // A negative window would lie in the future and a negative count means
      // nothing: both are refused rather than answered with an empty list.
      days = whole_number(days_raw);
      if (!days || *days < 0) return tool_failure(INVALID_TOOL_INPUT, "days must be an integer >= 0");
    }
    if (is_non_empty_value(count_raw)) {
      count = whole_number(count_raw);
      if (!count || *count < 0) return tool_failure(INVALID_TOOL_INPUT, "count must be an integer >= 0");
    }
    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);

    std::vector<std::pair<Date, const Value*>> dated;
    for (const Value& r : inventory_of(doc).as_list()) {
      if (!r.is_map()) continue;
      if (auto d = stored_date(r)) dated.emplace_back(*d, &r);
    }
    // Records stored on the same day keep their inventory order.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<const Value*> picked;
    if (days) {
      // Whole days: the first day of the window counts, whatever the hour now.
      const Date cutoff = add_days(platform::local_today(), -*days);
      for (const auto& [d, r] : dated)
        if (d >= cutoff) picked.push_back(r);
    } else {
      const std::int64_t n = count ? *count : DEFAULT_RECENT_RECORDS;
      for (std::size_t i = 0; i < dated.size() && static_cast<std::int64_t>(i) < n; ++i)
        picked.push_back(dated[i].second);
    }
    Value out = Value::make_list();
    for (const Value* r : picked) out.push_back(*r);
    const auto n = static_cast<std::int64_t>(picked.size());
    return success(vmap({{"records", std::move(out)},
                         {"count", n},
                         {"days", days ? Value(*days) : Value()},
                         {"limit", count ? Value(*count) : Value()}}),
                   layout);
  });
}

// The same tool under the older field name; parameters and result do not differ.
Value tool_recent_frozen(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return tool_recent_stored(yaml_path, request, ctx);
}

// --- Takeout and move events -------------------------------------------------------

Value tool_query_takeout_events(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_tool_guarded("tool_query_takeout_events", [&]() -> Value {
    Value action_filter;
    const Value action_raw = param(request, "action");
    if (is_non_empty_value(action_raw)) {
      // The action is brought to its normal form first, and the filter below compares with that
      // form.
      auto a = normalize_action(action_raw);
      if (!a) return tool_failure(error_codes::INVALID_ACTION, "Action must be takeout/move");
      action_filter = Value(*a);
    }
    constexpr std::string_view DATE_MESSAGE = "Invalid date format, please use YYYY-MM-DD";
    const auto days = whole_number(param(request, "days"));
    const Value start_raw = param(request, "start_date");
    const Value end_raw = param(request, "end_date");
    const Value date_raw = param(request, "date");
    std::string mode = "all";
    std::string low, high;
    Value target_dates, date_range;
    // The time limits are tried in a fixed order: days, then a range with both ends, then a single
    // date, otherwise no limit. The first that applies sets mode and the others are ignored. A
    // days value of 0 or an unreadable one counts as not given.
    if (days && *days != 0) {
      mode = "days";
      const Date today = platform::local_today();
      low = add_days(today, -*days).to_string();
      high = today.to_string();
      date_range = vmap({{"start", Value(low)}, {"end", Value(high)}});
    } else if (!start_raw.is_null() && !end_raw.is_null()) {
      mode = "range";
      auto s = normalize_date_arg(start_raw);
      auto e = normalize_date_arg(end_raw);
      if (!s || !e) return tool_failure(error_codes::INVALID_DATE, DATE_MESSAGE);
      // The limits are written in the same zero-padded form that event_date_text gives, so
      // comparing the texts compares the dates.
      low = parse_date(Value(*s))->to_string();
      high = parse_date(Value(*e))->to_string();
      date_range = vmap({{"start", Value(low)}, {"end", Value(high)}});
    } else if (!date_raw.is_null()) {
      mode = "single";
      auto d = normalize_date_arg(date_raw);
      if (!d) return tool_failure(error_codes::INVALID_DATE, DATE_MESSAGE);
      // One day is a range with equal ends, so the filter below needs no case of its own for it.
      low = high = parse_date(Value(*d))->to_string();
      target_dates = vlist({Value(low)});
    }
    // 0, which also stands for a missing or unreadable value, means no cap. The cap counts events,
    // not records.
    const std::int64_t cap = whole_number(param(request, "max_records", 0)).value_or(0);

    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);

    Value out = Value::make_list();
    std::int64_t record_count = 0, event_count = 0;
    for (const Value& r : inventory_of(doc).as_list()) {
      if (!r.is_map()) continue;
      Value kept = Value::make_list();
      const Value events = extract_events(r);
      if (events.is_list()) {
        for (const Value& ev : events.as_list()) {
          if (!action_filter.is_null() && !(ev.get("action") == action_filter)) continue;
          if (mode != "all") {
            const std::string d = event_date_text(ev);
            // An event without a date cannot be placed in time, so it appears only when no time
            // limit is set.
            if (d.empty() || d < low || d > high) continue;
          }
          kept.push_back(ev);
        }
      }
      if (kept.size() == 0) continue;
      // Counted before the cap is applied, so record_count is the number of records with matching
      // events, while display_count and event_count cover what is returned. With a cap of 5 and
      // records with 3, 4 and 2 events, the first gives 3, the second is cut to 2 and the third is
      // only counted: 3 records, 2 displayed, 5 events.
      ++record_count;
      if (cap > 0 && event_count >= cap) continue;
      if (cap > 0 && event_count + static_cast<std::int64_t>(kept.size()) > cap)
        kept.as_list().resize(static_cast<std::size_t>(cap - event_count));
      event_count += static_cast<std::int64_t>(kept.size());
      out.push_back(vmap({{"record", r}, {"events", std::move(kept)}}));
    }
    const auto display = static_cast<std::int64_t>(out.size());
    return success(vmap({{"mode", Value(mode)},
                         {"target_dates", target_dates},
                         {"date_range", date_range},
                         {"action_filter", action_filter},
                         {"records", std::move(out)},
                         {"record_count", record_count},
                         {"display_count", display},
                         {"event_count", event_count}}),
                   layout);
  });
}

// --- Timeline ---------------------------------------------------------------------

Value tool_collect_timeline(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_tool_guarded("tool_collect_timeline", [&]() -> Value {
    // Groups storage dates and events by day, newest day first. The window is 30 days when days is
    // absent; days 0, a null or all_history turns it off.
    const auto days = whole_number(param(request, "days", 30));
    const bool all_history = truthy(param(request, "all_history"));
    LoadedDocument loaded;
    if (auto failure = load_for_read(ctx.store(), yaml_path, loaded)) return *failure;
    const Value& doc = loaded.document();
    const Value& layout = document_layout(doc);

    // Left empty, the cutoff lets every date through, as no text sorts before an empty one. The
    // comparisons below therefore need no separate test for the unlimited case.
    std::string cutoff;
    if (!all_history && days && *days != 0) cutoff = add_days(platform::local_today(), -*days).to_string();

    // With std::greater the keys run from the latest date to the earliest, and sorted_dates takes
    // over this order.
    std::map<std::string, Value, std::greater<>> timeline;
    // Creates a day with its three lists on first use. It is called only when something is about
    // to be added, so active_days counts days on which something happened. Adding to a std::map
    // leaves references to its other elements valid.
    auto day = [&](const std::string& d) -> Value& {
      auto it = timeline.find(d);
      if (it == timeline.end())
        it = timeline
                 .emplace(d, vmap({{"frozen", Value::make_list()},
                                   {"takeout", Value::make_list()},
                                   {"move", Value::make_list()}}))
                 .first;
      return it->second;
    };
    std::int64_t frozen = 0, takeout = 0, move = 0;
    for (const Value& r : inventory_of(doc).as_list()) {
      if (!r.is_map()) continue;
      if (auto d = stored_date(r)) {
        const std::string text = d->to_string();
        if (text >= cutoff) {
          day(text)["frozen"].push_back(r);
          ++frozen;
        }
      }
      const Value events = extract_events(r);
      if (!events.is_list()) continue;
      for (const Value& ev : events.as_list()) {
        const std::string text = event_date_text(ev);
        if (text.empty() || text < cutoff) continue;
        // Anything that is not a move is counted as a takeout.
        const bool is_move = ev.get("action") == Value("move");
        // The event is copied before the record is attached, as the document is read-only here.
        // Each entry carries its whole record, so it can be shown without another lookup.
        Value entry = ev;
        entry.set("record", r);
        day(text)[is_move ? "move" : "takeout"].push_back(std::move(entry));
        ++(is_move ? move : takeout);
      }
    }
    Value tl = Value::make_map();
    Value dates = Value::make_list();
    for (auto& [d, v] : timeline) {
      dates.push_back(Value(d));
      tl.set(d, std::move(v));
    }
    const auto active_days = static_cast<std::int64_t>(dates.size());
    return success(vmap({{"timeline", std::move(tl)},
                         {"sorted_dates", std::move(dates)},
                         {"summary", vmap({{"active_days", active_days},
                                           {"total_ops", frozen + takeout + move},
                                           {"frozen", frozen},
                                           {"takeout", takeout},
                                           {"move", move}})}}),
                   layout);
  });
}

// --- Audit timeline ------------------------------------------------------------------

Value tool_list_audit_timeline(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  // Pages through the audit log from the newest event back. Without filters and with a limit it
  // stops as soon as the page is complete; otherwise it reads the whole log, filters, and cuts the
  // page from what is left. The inventory document itself is not loaded, so there is no layout for
  // the response.
  return run_tool_guarded("tool_list_audit_timeline", [&]() -> Value {
    // A plain value and a flag: gcc misreads an optional captured by the visitors below.
    bool has_limit = true;
    std::int64_t limit_value = 50;
    const Value limit_raw = param(request, "limit", 50);
    // Three cases: null asks for everything, an absent or blank limit keeps 50, and anything else
    // must be an integer of at least 1.
    if (limit_raw.is_null()) {
      has_limit = false;
    } else if (!(limit_raw.is_string() && is_blank(limit_raw.as_string()))) {
      auto l = whole_number(limit_raw);
      if (!l || *l < 1) return tool_failure(error_codes::INVALID_LIMIT, "limit must be null or an integer >= 1");
      limit_value = *l;
    }
    std::int64_t offset = 0;
    const Value offset_raw = param(request, "offset");
    if (is_non_empty_value(offset_raw)) {
      auto o = whole_number(offset_raw);
      if (!o || *o < 0) return tool_failure(error_codes::INVALID_OFFSET, "offset must be an integer >= 0");
      offset = *o;
    }
    // Returns a failure or nullopt, like load_for_read, and leaves out empty when no date was
    // given. An empty bound means an open end in the tests below.
    auto read_date = [](const Value& raw, std::string_view name, std::string& out) -> std::optional<Value> {
      if (raw.is_null()) return std::nullopt;
      const std::string text(trim_text(raw.text()));
      if (text.empty()) return std::nullopt;
      auto d = Date::parse(text);
      // The length check insists on the full ten characters, so a text that parses but is longer
      // or shorter is refused.
      if (!d || text.size() != 10) return tool_failure(error_codes::INVALID_DATE, std::string(name) + " must be YYYY-MM-DD");
      out = d->to_string();
      return std::nullopt;
    };
    std::string start, end;
    if (auto f = read_date(param(request, "start_date"), "start_date", start)) return *f;
    if (auto f = read_date(param(request, "end_date"), "end_date", end)) return *f;
    if (!start.empty() && !end.empty() && start > end)
      return tool_failure(error_codes::INVALID_DATE_RANGE, "start_date must be <= end_date");
    auto read_filter = [](const Value& raw) {
      std::string s = raw.is_null() ? "" : std::string(trim_text(raw.text()));
      // "all" in any case means the same as no filter, and clearing it here lets such a request
      // take the short path.
      if (ascii_lower(s) == "all") s.clear();
      return s;
    };
    const std::string action_filter = read_filter(param(request, "action_filter"));
    const std::string status_filter = read_filter(param(request, "status_filter"));
    const bool filtered = !start.empty() || !end.empty() || !action_filter.empty() || !status_filter.empty();

    // Makes a copy with the gaps filled: a blank status gets the default and a sequence number
    // that can be read becomes an integer. The filtered path calls it before the filters, so
    // filtering by the default status also finds events that had none.
    auto prepare = [](const Value& event) {
      Value e = event;
      const Value& st = e.get("status");
      if (st.is_null() || (st.is_string() && is_blank(st.as_string()))) e.set("status", DEFAULT_AUDIT_STATUS);
      if (const Value* seq = e.find("audit_seq")) {
        if (auto n = coerce_audit_seq(*seq)) e.set("audit_seq", *n);
      }
      return e;
    };

    Value items = Value::make_list();
    std::int64_t total = 0;
    try {
      if (!filtered && has_limit) {
        std::int64_t seen = 0;
        std::optional<std::int64_t> newest_seq;
        bool any_seq = false;
        bool stopped = false;
        // Saturating: a huge limit from a caller must not wrap past the offset.
        const std::int64_t want =
            limit_value > std::numeric_limits<std::int64_t>::max() - offset ? std::numeric_limits<std::int64_t>::max()
                                                                             : offset + limit_value;
        // The callback returns true to go on and false to stop. Entries that are not maps are
        // passed over without being counted, so they shift neither offset nor limit.
        for_each_audit_event_reverse(ctx.store().inventories_root(), yaml_path, [&](const Value& event) {
          if (!event.is_map()) return true;
          ++seen;
          auto seq = coerce_audit_seq(event.get("audit_seq"));
          if (seen == 1) newest_seq = seq;
          if (seq) any_seq = true;
          // With an offset of 10 and a limit of 5, want is 15 and the events seen as numbers 11 to
          // 15 are kept.
          if (seen > offset && seen <= want) items.push_back(prepare(event));
          // A full page alone does not end the reading: without any sequence number there is
          // nothing to take the total from, so the log is then read to its end and counted.
          if (seen >= want && any_seq) {
            stopped = true;
            return false;
          }
          return true;
        });
        // After an early stop the total comes from the newest event's sequence number, but is at
        // least the number of events read. With 50 events read and a newest number of 1200 it is
        // 1200. A log read to the end is counted exactly.
        total = stopped ? std::max(newest_seq.value_or(0), seen) : seen;
      } else {
        std::vector<Value> kept;
        std::optional<std::int64_t> prev_seq;
        bool rising = false;
        for_each_audit_event_reverse(ctx.store().inventories_root(), yaml_path, [&](const Value& event) {
          if (!event.is_map()) return true;
          Value e = prepare(event);
          if (auto seq = coerce_audit_seq(e.get("audit_seq"))) {
            // Reading backwards, the numbers should fall. A rise shows that the file order is not
            // the sequence order, and only then is the sort below needed. The test stands before
            // the filters, so events that are filtered out also count as evidence.
            if (prev_seq && *seq > *prev_seq) rising = true;
            prev_seq = seq;
          }
          if (!start.empty() || !end.empty()) {
            const Value& ts = e.get("timestamp");
            // The first ten characters of a timestamp are its date, which is compared as text with
            // the bounds, both ends included.
            const std::string day = ts.is_null() ? std::string() : std::string(trim_text(ts.text())).substr(0, 10);
            if (day.empty()) return true;  // a blank timestamp is no timestamp: it fails any bound
            if (!start.empty() && day < start) return true;
            if (!end.empty() && day > end) return true;
          }
          if (!action_filter.empty() && e.get("action").text() != action_filter) return true;
          if (!status_filter.empty() && e.get("status").text() != status_filter) return true;
          kept.push_back(std::move(e));
          return true;
        });
        if (rising) {
          std::stable_sort(kept.begin(), kept.end(), [](const Value& a, const Value& b) {
            // Newest first, as in the unfiltered reading. Events without a sequence number count
            // as 0 and go behind the positive ones, in the order they were read.
            return coerce_audit_seq(a.get("audit_seq")).value_or(0) > coerce_audit_seq(b.get("audit_seq")).value_or(0);
          });
        }
        total = static_cast<std::int64_t>(kept.size());
        // An offset past the end is held at the number of events, which gives an empty page while
        // total stays right.
        const std::size_t from = std::min<std::size_t>(kept.size(), static_cast<std::size_t>(offset));
        std::size_t to = kept.size();
        // The sum is unsigned and from is at most the number of events, so even the largest limit
        // does not wrap on a 64-bit platform; the minimum then brings it back to the end.
        if (has_limit) to = std::min<std::size_t>(to, from + static_cast<std::size_t>(limit_value));
        for (std::size_t i = from; i < to; ++i) items.push_back(std::move(kept[i]));
      }
    } catch (const std::exception& e) {
      return tool_failure(error_codes::LOAD_FAILED, std::string("Failed to load audit timeline: ") + e.what());
    }
    return success(vmap({{"items", std::move(items)},
                         {"total", total},
                         {"limit", has_limit ? Value(limit_value) : Value()},
                         {"offset", offset}}),
                   Value());
  });
}

// --- Public schema payloads -------------------------------------------------------------

Value build_inventory_dataset_schema_payload(const Value& document) {
  // Describes the data set for callers: the layout, the fixed fields, the custom fields and the
  // older key names. A document that is not a map gives null, while a map without a layout still
  // gives a full description with an empty box_layout.
  if (!document.is_map()) return Value();
  const Value& meta = document.get("meta");
  const Value& records = document.get("inventory");
  const Value& layout = meta.get("box_layout");
  Value custom = Value::make_list();
  const Value fields = get_effective_fields(meta, Value(), records);
  if (fields.is_list()) {
    for (const Value& f : fields.as_list()) {
      if (!f.is_map()) continue;
      Value reduced = Value::make_map();
      // Only these keys of a field definition are made public, and a key the definition lacks is
      // left out rather than set to null.
      for (std::string_view k : {"key", "label", "type", "required", "default", "options", "multiline"})
        if (const Value* v = f.find(k)) reduced.set(k, *v);
      custom.push_back(std::move(reduced));
    }
  }
  Value alias_map = vmap({{"frozen_at", "stored_at"}, {"thaw_events", "storage_events"}});
  const Value applicable = get_applicable_alias_map(meta);
  // The aliases from the metadata are set after the two fixed ones, so an entry with the same key
  // replaces the fixed one.
  if (applicable.is_map())
    for (const auto& e : applicable.as_map()) alias_map.set(e.key(), e.value);
  return vmap({{"box_layout", layout.is_map() ? layout : Value::make_map()},
               {"structural_fields",
                vlist({vmap({{"key", "id"}, {"type", "integer"}}), vmap({{"key", "box"}, {"type", "integer"}}),
                       vmap({{"key", "position"}, {"type", "integer-or-null"}, {"nullable", true}}),
                       vmap({{"key", "stored_at"}, {"type", "date-string"}, {"format", "YYYY-MM-DD"}}),
                       vmap({{"key", "storage_events"}, {"type", "array<object>"}})})},
               {"custom_fields", std::move(custom)},
               {"display_key", Value(get_display_key(meta, records))},
               {"color_key", Value(get_color_key(meta, records))},
               {"alias_map", std::move(alias_map)}});
}

namespace {

Value field(std::string_view name, std::string_view type, std::string_view description, bool optional = false) {
  Value f = vmap({{"name", name}, {"type", type}, {"description", description}});
  // The key is there only for fields that can be missing from a response, so its absence means the
  // field is required.
  if (optional) f.set("optional", true);
  return f;
}

}  // namespace

// A hand-written description of what tool_search_records returns. Nothing ties the two together,
// so a key added to or renamed in that result must be changed here as well. Positions are listed
// as strings because the response carries their shown form, although the tool works with integers.
Value build_inventory_search_response_shape() {
  Value fields = vlist({
      field("query", "string-or-null", "The query text as requested."),
      field("normalized_query", "string", "The query after separator normalisation."),
      field("keywords", "array<string>", "The tokens of the normalised query."),
      field("mode", "string", "The search mode used."),
      field("records", "array<object>", "The matching records of this page."),
      field("total_count", "integer", "All matches before the result cap."),
      field("display_count", "integer", "The records returned."),
      field("suggestions", "array<string>", "Hints for a better query."),
      field("applied_filters", "object", "The structured filters and sort in force."),
      field("slot_lookup", "object", "Who holds the slot when box and position are both known.", true),
  });
  Value applied = vlist({
      field("record_id", "integer-or-null", "The record id filter."),
      field("box", "integer-or-null", "The box filter."),
      field("position", "string-or-null", "The position filter as shown."),
      field("status", "string", "all, active or inactive."),
      field("sort_by", "string", "The sort field."),
      field("sort_order", "string", "asc or desc."),
      field("sort_nulls", "string", "Where missing values sort; always last."),
      field("query_shortcut", "string-or-null", "The box:position text read as a location."),
  });
  Value slot = vlist({
      field("box", "integer", "The box looked up."),
      field("position", "string", "The position looked up, as shown."),
      field("status", "string", "empty, occupied or conflict."),
      field("record_count", "integer", "Records at the slot."),
      field("record_ids", "array<integer>", "Their ids."),
  });
  return vmap({{"route", "GET /api/v1/inventory/search"},
               {"notes", strings_list({"records[] returns raw inventory record objects from the current dataset.",
                                       "Legacy alias keys may still appear in records[]; use dataset_schema.alias_map "
                                       "to interpret them.",
                                       "Search text treats space, hyphen, and underscore as equivalent separators.",
                                       "Record identity is excluded from text matching; pass record_id for ID lookup.",
                                       "fuzzy = separator-normalized substring match; keywords = separator-normalized "
                                       "AND-token match; exact = separator-normalized scalar equality."})},
               {"result_fields", std::move(fields)},
               {"nested_objects", vmap({{"applied_filters", std::move(applied)}, {"slot_lookup", std::move(slot)}})}});
}

// The same kind of description for tool_filter_records, to be kept in step with
// table_query_result_to_value. suggestions is optional because the tool adds it only when the page
// has no rows.
Value build_inventory_filter_response_shape() {
  Value fields = vlist({
      field("columns", "array<string>", "The table columns in order."),
      field("column_types", "object<string,string>", "Each column's type."),
      field("rows", "array<object>", "The overview rows of this page."),
      field("color_key", "string", "The field that colours rows."),
      field("total_count", "integer", "All matching rows."),
      field("display_count", "integer", "The rows returned."),
      field("matched_boxes", "array<integer>", "The boxes of the matching rows, sorted."),
      field("limit", "integer-or-null", "The page size asked for."),
      field("offset", "integer", "The first row of the page."),
      field("has_more", "boolean", "Whether rows follow this page."),
      field("applied_filters", "object", "The filters and sort in force."),
      field("suggestions", "array<string>", "Hints when no row matched.", true),
  });
  Value rows = vlist({
      field("row_kind", "string", "The kind of row."),
      field("record_id", "integer-or-null", "The record of the row."),
      field("box", "integer", "The row's box."),
      field("position", "string-or-null", "The row's position, as shown."),
      field("active", "boolean", "Whether the record is in the store."),
      field("color_value", "string-or-null", "The row's value of the colour field."),
      field("values", "object", "Display values keyed by column."),
  });
  Value applied = vlist({
      field("keyword", "string-or-null", "The keyword filter."),
      field("box", "integer-or-null", "The box filter."),
      field("color_value", "string-or-null", "The colour value filter."),
      field("include_inactive", "boolean", "Whether taken-out records are included."),
      field("column_filters", "object-or-null", "The per-column filters."),
      field("sort_by", "string", "The sort column."),
      field("sort_order", "string", "asc or desc."),
      field("sort_nulls", "string", "Where missing values sort; always last."),
  });
  return vmap({{"route", "GET /api/v1/inventory/filter"},
               {"notes", strings_list({"rows[] returns Overview-table rows, not raw inventory records.",
                                       "rows[].values is a display-ready map keyed by columns[].",
                                       "column_types maps each column to one of list/text/number/date."})},
               {"result_fields", std::move(fields)},
               {"nested_objects", vmap({{"rows[]", std::move(rows)}, {"applied_filters", std::move(applied)}})}});
}

Value build_inventory_response_shapes_payload() {
  return vmap({{"inventory_search", build_inventory_search_response_shape()},
               {"inventory_filter", build_inventory_filter_response_shape()}});
}

}  // namespace tundrel
