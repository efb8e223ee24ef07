// What one grid cell shows, computed without widgets: its labels, colour,
// tooltip and search text, the label it picks for its size, its accessible
// name, the signature that tells whether it must be repainted, and the sizes
// of cells and their fonts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_gui/overview/cell_key.h"
#include "app_gui/overview/operation_markers.h"
#include "app_gui/overview/overview_data.h"
#include "lib/base/value.h"

namespace tundrel::overview {

inline constexpr const char* NEUTRAL_CELL_COLOR = "#8A949B";
// The shorter side a cell needs before an occupied one shows its full label.
inline constexpr int FULL_LABEL_MIN_SIDE = 52;

struct CellState {
  CellKey key;
  bool is_empty = true;
  std::optional<std::int64_t> record_id;  // occupied cells: the id as an integer (0 when it has none)
  std::string position_label;  // display position ("5" or "A5")
  std::string display_label_full;  // display value, pending-add preview, or display position
  std::string display_key_value, color_key_value;  // empty cell with a pending add: the preview and ""
  std::string color;  // "#rrggbb" for occupied cells, "" for empty ones
  std::string search_text;  // lower case
  std::string tooltip;  // lines joined by "\n"; plain text, never markup
  bool occupied_font = false;  // occupied cells and empty cells with a pending-add preview
};

CellState build_cell_state(const OverviewData& data, const CellKey& key, const OperationMarker* marker);

// Empty cells always show their full label; an occupied one only when it is
// not blank and the cell's shorter side is at least FULL_LABEL_MIN_SIDE, else
// its position. Wrapped when an occupied cell shows a full label other than
// its position.
struct CellLabel {
  std::string text;
  bool wrapped = false;
  bool operator==(const CellLabel&) const = default;
};
CellLabel choose_cell_label(const CellState& state, int cell_short_side);

// The box, the display position, then the record's id and label or the word for an empty cell.
std::string cell_accessible_name(const OverviewData& data, const CellState& state);

// Two equal signatures mean the cell looks the same. The record is a copy
// compared by value (mapping key order does not count).
struct RenderSignature {
  CellKey key;
  int rows = 9, cols = 9;
  std::string indexing;
  std::string display_key, color_key;
  bool selected = false, active = false;
  unsigned edges = 0;
  std::string marker_type;
  std::int64_t move_id = 0;
  std::string preview_label;
  Value record;  // null for an empty cell
  bool operator==(const RenderSignature& other) const;
};
RenderSignature render_signature(const OverviewData& data, const CellKey& key, bool selected, bool active,
                                 unsigned edges, const OperationMarker* marker);
// Whether `signature` equals what render_signature would give for these
// arguments, without building (or copying the record for) a new one.
bool render_signature_matches(const RenderSignature& signature, const OverviewData& data, const CellKey& key,
                              bool selected, bool active, unsigned edges, const OperationMarker* marker);

// max(30, min(45, 375 / max(rows, cols))): 41 for 9 x 9, 30 for 20 x 20.
int base_cell_size(int rows, int cols);
// max(12, base x zoom, truncated).
int zoomed_cell_size(int base, double zoom);
// (occupied, empty) font pixel sizes: (max(9, 13 x zoom), max(8, 12 x zoom)), truncated.
std::pair<int, int> zoomed_font_sizes(double zoom);

// The lower case the search text and the keyword share (Unicode, not only ASCII).
std::string search_lower(std::string_view text);

}  // namespace tundrel::overview
