// The marks staged plan items leave on grid cells, their badges and colours.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_gui/overview/cell_key.h"
#include "app_gui/theme_colors.h"
#include "lib/base/value.h"

namespace tundrel::overview {

inline constexpr std::string_view MARKER_ADD = "add";
inline constexpr std::string_view MARKER_TAKEOUT = "takeout";
inline constexpr std::string_view MARKER_EDIT = "edit";
inline constexpr std::string_view MARKER_MOVE_SOURCE = "move-source";
inline constexpr std::string_view MARKER_MOVE_TARGET = "move-target";

struct OperationMarker {
  std::string type;  // one of the MARKER_* names
  std::int64_t move_id = 0;  // shared by the source and target of one move; 0 when none
  std::string preview_label;  // adds: the text the new record will show
  bool operator==(const OperationMarker&) const = default;
};

using MarkerMap = std::map<CellKey, OperationMarker>;

// The markers of a list of plan items, walked in plan order: a later item
// overwrites an earlier one on the same cell. Items that are not mappings or
// whose box or position is not a positive integer are skipped.
MarkerMap build_operation_markers(const Value& plan_items, std::string_view display_key);
// The keys whose marker differs between the two maps (added, removed or changed), ascending.
std::vector<CellKey> changed_marker_keys(const MarkerMap& before, const MarkerMap& after);
// "ADD", "OUT", "EDT", "M<id>F", "M<id>T" ("?" for a missing id); "" for anything else.
std::string marker_badge_text(const OperationMarker& marker);
// The theme colour of a marker type, or its fixed fallback; "" for an unknown type.
std::string marker_color(std::string_view type, std::optional<ThemeMode> mode = std::nullopt);

}  // namespace tundrel::overview
