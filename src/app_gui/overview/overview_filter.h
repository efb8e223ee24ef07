// Which grid cells the search field and the filter row leave visible, and the
// colour values the filter row offers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_gui/overview/overview_cells.h"
#include "app_gui/overview/overview_data.h"

namespace tundrel::overview {

struct GridFilter {
  std::string keyword;  // trimmed, lower case; "" matches every cell
  std::optional<std::int64_t> box;
  std::optional<std::string> color_value;
  bool include_empty = true;
};

GridFilter make_grid_filter(std::string_view search_text, std::optional<std::int64_t> box,
                            std::optional<std::string> color_value, bool include_empty);
// In the chosen box (if any); occupied with that colour-key value (if one is
// chosen); occupied unless empty cells are included; the keyword inside its search text.
bool cell_visible(const GridFilter& filter, const CellState& state);
// The distinct non-empty colour-key values of the records, sorted.
std::vector<std::string> color_filter_values(const OverviewData& data);

}  // namespace tundrel::overview
