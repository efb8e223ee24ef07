/*
 * Walks the staged plan in order and gives each affected cell one marker, a later item replacing
 * an earlier one on the same cell. Two such maps can then be compared to find the cells to
 * repaint, and a marker's type decides its badge text and colour. Move numbers are counted afresh
 * on every build, so removing an earlier move renumbers the later ones.
 */
#include "app_gui/overview/operation_markers.h"


#include "app_gui/theme_tokens.h"
#include "lib/base/helpers.h"

namespace tundrel::overview {

namespace {

// Zero and negative numbers count as missing, as boxes and positions start at 1.
std::optional<std::int64_t> positive_int(const Value& v) {
  auto n = to_int(v);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

std::string preview_label_of(const Value& item, std::string_view display_key) {
  if (display_key.empty()) return {};
  const Value* value = item.get("payload").get("fields").find(display_key);
  if (!value || value->is_null()) return {};
  return trimmed_str(*value);
}

}  // namespace

MarkerMap build_operation_markers(const Value& plan_items, std::string_view display_key) {
  MarkerMap markers;
  if (!plan_items.is_list()) return markers;
  std::int64_t move_id = 0;
  for (const Value& item : plan_items.as_list()) {
    if (!item.is_map()) continue;
    // This applies to adds with a position list as well: without a valid box and `position` of its
    // own, the item gets no markers.
    const auto key = normalize_cell_key(item.get("box"), item.get("position"));
    if (!key) continue;
    const Value& action = item.get("action");
    if (!action.is_string()) continue;
    const std::string_view name = action.as_string();

    if (name == MARKER_ADD) {
      std::vector<std::int64_t> positions;
      const Value& listed = item.get("payload").get("positions");
      if (listed.is_list())
        for (const Value& p : listed.as_list())
          if (auto n = positive_int(p)) positions.push_back(*n);
      // Entries that are not positive integers were dropped, so [0, 4] marks only 4; if none is
      // left, the item's own position is marked.
      if (positions.empty()) positions.push_back(key->position);
      const std::string preview = preview_label_of(item, display_key);
      for (std::int64_t p : positions) markers[CellKey{key->box, p}] = OperationMarker{std::string(MARKER_ADD), 0, preview};
    } else if (name == MARKER_TAKEOUT || name == MARKER_EDIT) {
      markers[*key] = OperationMarker{std::string(name), 0, {}};
    } else if (name == "move") {
      // Both ends share the number, and a move uses one up even when its target is unusable.
      const std::int64_t id = ++move_id;
      markers[*key] = OperationMarker{std::string(MARKER_MOVE_SOURCE), id, {}};
      if (auto to_position = positive_int(item.get("to_position"))) {
        // A missing target box means a move within the source box. If the second move goes from
        // box 1, position 3 to position 8, the badges read M2F at 3 and M2T at 8. The target is
        // written last, so it wins when both ends are the same cell.
        const std::int64_t to_box = positive_int(item.get("to_box")).value_or(key->box);
        markers[CellKey{to_box, *to_position}] = OperationMarker{std::string(MARKER_MOVE_TARGET), id, {}};
      }
    }
  }
  return markers;
}

// Walks both maps side by side, which relies on their ascending key order. With keys 1, 3 before
// and 3, 4 after, 1 and 4 are reported as removed and added, and 3 only if its marker differs. The
// result is ascending without duplicates.
std::vector<CellKey> changed_marker_keys(const MarkerMap& before, const MarkerMap& after) {
  std::vector<CellKey> out;
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() || b != after.end()) {
    if (b == after.end() || (a != before.end() && a->first < b->first)) {
      out.push_back((a++)->first);
    } else if (a == before.end() || b->first < a->first) {
      out.push_back((b++)->first);
    } else {
      if (!(a->second == b->second)) out.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return out;
}

std::string marker_badge_text(const OperationMarker& marker) {
  if (marker.type == MARKER_ADD) return "ADD";
  if (marker.type == MARKER_TAKEOUT) return "OUT";
  if (marker.type == MARKER_EDIT) return "EDT";
  const bool source = marker.type == MARKER_MOVE_SOURCE;
  if (!source && marker.type != MARKER_MOVE_TARGET) return {};
  std::string text = "M";
  // A move marker without a positive number shows "?" in its place.
  text += marker.move_id > 0 ? std::to_string(marker.move_id) : std::string("?");
  text += source ? 'F' : 'T';
  return text;
}

std::string marker_color(std::string_view type, std::optional<ThemeMode> mode) {
  if (type == MARKER_ADD) return resolve_theme_token("marker-add", mode, "#22c55e");
  if (type == MARKER_TAKEOUT) return resolve_theme_token("marker-takeout", mode, "#ef4444");
  if (type == MARKER_EDIT) return resolve_theme_token("marker-edit", mode, "#06b6d4");
  // Both ends of a move share one colour; a type that matches none of these gives an empty string.
  if (type == MARKER_MOVE_SOURCE || type == MARKER_MOVE_TARGET) return resolve_theme_token("marker-move", mode, "#63b3ff");
  return {};
}

}  // namespace tundrel::overview
