// The read and query tools: search, raw records, free positions and
// recommendations, statistics, recent additions, the takeout/move history,
// the day-by-day timeline and the audit timeline; and the schema payloads the
// local API publishes. Reads never change the document, take no lock and
// append nothing to the audit log. Documents come from read-only loads and
// are never modified; results are fresh trees with positions as shown text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr std::string_view SEARCH_MODE_VALUES[] = {"fuzzy", "exact", "keywords"};
inline constexpr std::int64_t INVENTORY_PREVIEW_LIMIT = 100;
inline constexpr std::size_t MAX_POSITION_RECOMMENDATIONS = 5;
inline constexpr std::size_t MAX_RECOMMENDATION_GROUPS_PER_BOX = 3;
inline constexpr std::int64_t DEFAULT_RECENT_RECORDS = 10;
inline constexpr std::int64_t SEARCH_NARROWING_THRESHOLD = 50;

// query, mode, max_results, case_sensitive, box, position, record_id, status, sort_by, sort_order.
Value tool_search_records(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// The overview table as a tool: the table query result, with suggestions when no row matched.
Value tool_filter_records(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// ids.
Value tool_get_raw_entries(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// box.
Value tool_list_empty_positions(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// count, box_preference, strategy.
Value tool_recommend_positions(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// box, include_inactive, full_records_for_gui.
Value tool_generate_stats(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// days, count.
Value tool_recent_stored(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// The older name of tool_recent_stored.
Value tool_recent_frozen(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// date, days, start_date, end_date, action, max_records.
Value tool_query_takeout_events(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// days, all_history.
Value tool_collect_timeline(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// limit, offset, action_filter, status_filter, start_date, end_date. Reads the
// dataset's audit log only (not the document); the unfiltered page reads only
// as far back as it needs.
Value tool_list_audit_timeline(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);

// The same text as record_search_blob, written into out (cleared first), so a
// scan over many records reuses one buffer.
void build_record_search_blob(std::string& out, const Value& record, bool case_sensitive = false);

// The public description of a document's schema; null for a non-mapping document.
Value build_inventory_dataset_schema_payload(const Value& document);
// The result shapes of the search and filter routes.
Value build_inventory_response_shapes_payload();
Value build_inventory_search_response_shape();
Value build_inventory_filter_response_shape();

}  // namespace tundrel
