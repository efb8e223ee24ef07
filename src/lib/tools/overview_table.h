// The overview table: one display-ready row per record (and, for the GUI's
// table, per free slot), the column filters and types, the stable sort with
// missing values last, and paging. The same export rows feed the CSV file.
//
// Rows are paired with their records by their place in the inventory list,
// never looked up again by id: a document with duplicate or missing ids must
// not show one record's box or colour on another record's row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/value.h"
#include "lib/tool_api/error_codes.h"

namespace tundrel {

// A query input that cannot be used (invalid_tool_input); what() is the message.
class OverviewQueryError : public TundrelError {
 public:
  explicit OverviewQueryError(const std::string& message, Value details = Value())
      : TundrelError(std::string(error_codes::INVALID_TOOL_INPUT), message, std::move(details)) {}
};

// A sort column the projection lacks. details(): {field "sort_by", value, allowed}.
class InvalidSortColumn : public OverviewQueryError {
 public:
  InvalidSortColumn(std::string value, std::vector<std::string> allowed);
  const std::string& value() const noexcept { return value_; }
  const std::vector<std::string>& allowed() const noexcept { return allowed_; }

 private:
  std::string value_;
  std::vector<std::string> allowed_;
};

// --- Export rows --------------------------------------------------------------

// Records as text cells: the columns, the records' order (indices into the
// inventory list, by box, position, id) and one cell text per column per record.
struct ExportTable {
  std::vector<std::string> columns;
  std::vector<std::size_t> order;
  std::vector<std::vector<std::string>> cells;  // cells[i] belongs to records[order[i]]
};

// "id", "location" (split: "box", "position"), "frozen_at", the effective field
// keys, "thaw_events".
std::vector<std::string> export_columns(const Value& meta, const Value& records, bool split_location);
// Indices of the records ordered by box, position, id (a missing or non-integer
// value as 1000000000); equal keys keep inventory order.
std::vector<std::size_t> export_record_order(const Value& records);
ExportTable build_export_table(const Value& records, const Value& meta, bool split_location);

// {columns, rows}: one mapping of column to value per record, values as the
// record holds them (texts for location, position and thaw_events).
Value build_export_rows(const Value& records, const Value& meta, bool split_location);
Value build_export_rows_from_data(const Value& document, bool split_location);

// "<date> <action>" per event joined by "; "; a move with both positions set
// reads "<date> move <from>-><to>" with shown positions.
std::string render_thaw_events(const Value& events, const Value& layout);

// --- Projection ---------------------------------------------------------------

struct OverviewRow {
  std::string row_kind;           // "active", "taken_out" or "empty_slot"
  Value record_id;                // integer or null
  const Value* record = nullptr;  // into the records given to the projection; null for empty slots
  Value box;                      // integer or null
  Value position;                 // integer or null
  bool active = false;
  std::string color_value;
  std::vector<std::string> values;  // one per column
  std::string search_text;          // lower-cased values but id, joined by blanks
};

struct OverviewProjection {
  std::vector<std::string> columns;
  std::string color_key;
  std::vector<OverviewRow> rows;
  Value field_types;  // declared custom field key -> its type, for column types
  std::optional<std::size_t> column_index(std::string_view column) const;
};

// The records must outlive the projection (rows point into them).
OverviewProjection build_overview_table_projection(const Value& records, const Value& meta, const Value& layout,
                                                   bool include_empty_slots);

// The row's search text: its non-empty values but the id, lower-cased, joined by blanks.
std::string build_overview_row_search_text(const std::vector<std::string>& columns,
                                           const std::vector<std::string>& values);

// --- Query steps ----------------------------------------------------------------

// Each non-empty display value of the column with its count ({value, count}),
// most frequent first, then by value.
Value get_unique_overview_table_values(const std::vector<const OverviewRow*>& rows, const OverviewProjection& projection,
                                       std::string_view column);

// "list", "text", "number" or "date", judged on the given rows.
std::string detect_overview_table_column_type(const std::vector<const OverviewRow*>& rows,
                                              const OverviewProjection& projection, std::string_view column);

// Column name -> normalised filter; filters that ask for nothing are dropped.
// Throws OverviewQueryError.
Value normalize_overview_table_column_filters(const Value& column_filters, const std::vector<std::string>& columns);

bool match_overview_table_column_filter(std::string_view cell, const Value& filter);

struct OverviewFilter {
  Value box;  // integer or null
  std::string color_value;
  bool include_inactive = false;
  std::string keyword;   // collapsed and lower-cased
  Value column_filters;  // normalised
};
std::vector<const OverviewRow*> filter_overview_table_rows(const OverviewProjection& projection,
                                                           const OverviewFilter& filter);

// Stable; missing values last in both orders. sort_order "asc" or "desc".
void sort_overview_table_rows(std::vector<const OverviewRow*>& rows, const OverviewProjection& projection,
                              std::string_view sort_by, std::string_view sort_order, const Value& column_types);

struct OverviewPage {
  std::vector<const OverviewRow*> rows;
  Value limit;  // integer or null
  std::int64_t offset = 0;
  bool has_more = false;
};
// Throws OverviewQueryError for a bad limit or offset.
OverviewPage paginate_overview_table_rows(const std::vector<const OverviewRow*>& rows, const Value& limit,
                                          const Value& offset);

// --- The query ----------------------------------------------------------------------

struct TableQueryResult {
  std::vector<std::string> columns;
  Value column_types;  // column -> type
  std::vector<const OverviewRow*> rows;  // the page
  std::string color_key;
  std::int64_t total_count = 0;
  std::vector<std::int64_t> matched_boxes;
  Value limit;
  std::int64_t offset = 0;
  bool has_more = false;
  Value applied_filters;
};

// query: {keyword, box, color_value, include_inactive, column_filters, sort_by,
// sort_order, limit, offset}, each optional. Throws OverviewQueryError
// (InvalidSortColumn for the sort column).
TableQueryResult query_table_projection(const OverviewProjection& projection, const Value& query);

// The public form: rows keep only row_kind, record_id, box, position, active,
// color_value and values (a mapping of column to text).
Value table_query_result_to_value(const TableQueryResult& result);

// Projection and query in one: the public result.
Value query_overview_table(const Value& records, const Value& meta, const Value& layout, const Value& query,
                           bool include_empty_slots = false);

}  // namespace tundrel
