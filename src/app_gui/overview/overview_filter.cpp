/*
 * Turns the search text and filter choices into one normalised GridFilter, tests cells against it,
 * and collects the colour values to offer. The keyword is lower-cased once, when the filter is
 * made, and the cell test is a plain substring search, so matching without regard to case relies
 * on CellState::search_text being lower case already.
 */
#include "app_gui/overview/overview_filter.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "lib/base/helpers.h"

namespace tundrel::overview {

GridFilter make_grid_filter(std::string_view search_text, std::optional<std::int64_t> box,
                            std::optional<std::string> color_value, bool include_empty) {
  return GridFilter{search_lower(trim_text(search_text)), box, std::move(color_value), include_empty};
}

bool cell_visible(const GridFilter& filter, const CellState& state) {
  if (filter.box && state.key.box != *filter.box) return false;
  // An empty cell fails a chosen colour even when include_empty is true.
  if (filter.color_value && (state.is_empty || state.color_key_value != *filter.color_value)) return false;
  if (!filter.include_empty && state.is_empty) return false;
  return filter.keyword.empty() || state.search_text.find(filter.keyword) != std::string::npos;
}

std::vector<std::string> color_filter_values(const OverviewData& data) {
  std::vector<std::string> out;
  if (!data.records || data.color_key.empty()) return out;
  // A few distinct values among many records: collect texts in place, copy each once.
  std::unordered_set<std::string_view> seen_texts;
  for (const Value& record : *data.records) {
    if (!record.is_map()) continue;
    const Value* v = record.find(data.color_key);
    if (!v) continue;
    if (v->is_string()) {
      const std::string_view text = v->as_string();
      // The set holds views into the records' own strings, so the records must not change during
      // the loop.
      if (!text.empty() && seen_texts.insert(text).second) out.emplace_back(text);
      continue;
    }
    // Other types give a temporary text that no view may outlive, so these go in unchecked; the
    // sort and unique below remove their repeats.
    std::string text = str_or_empty(*v);
    if (!text.empty()) out.push_back(std::move(text));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tundrel::overview
