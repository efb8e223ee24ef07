// The selection of the overview grid, without widgets: one active cell, a set
// of selected empty cells (all in one box) and the Shift anchor. The view
// tells it which cells are empty and which are visible, and the grid's shape.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_gui/overview/cell_key.h"

namespace tundrel::overview {

using KeySet = std::set<CellKey>;
using SlotTest = std::function<bool(const CellKey&)>;

enum Edge : unsigned { EDGE_TOP = 1, EDGE_RIGHT = 2, EDGE_BOTTOM = 4, EDGE_LEFT = 8 };
// The edges of a mask as "top,right,bottom,left" (that order, only those set); "" for none.
std::string edges_text(unsigned mask);

// Every mutating call returns the keys whose look may have changed; the view
// repaints those and no others.
class GridSelection {
 public:
  GridSelection(SlotTest is_empty, SlotTest is_visible);

  // Rows, columns and the box numbers of the grid (ascending), for edges and navigation.
  void set_shape(int rows, int cols, std::vector<std::int64_t> box_numbers);
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  const std::vector<std::int64_t>& box_numbers() const { return box_numbers_; }

  std::optional<CellKey> active() const { return active_; }
  std::optional<CellKey> anchor() const { return anchor_; }
  const KeySet& empty_keys() const { return empty_; }

  KeySet set_active(std::optional<CellKey> key);
  // Keeps the valid keys of the first valid key's box that are empty; the active
  // slot and the anchor follow from the given ones, the current ones, then the
  // greatest kept key.
  KeySet replace_empty(const std::vector<CellKey>& keys, std::optional<CellKey> anchor,
                       std::optional<CellKey> active);
  KeySet clear_empty(bool clear_anchor = true, bool clear_active = false);
  KeySet reset();
  // Drops the selected cells that are no longer empty.
  KeySet prune();

  bool is_selected(const CellKey& key) const;
  // EDGE_* bits: for a cell of the empty set, the sides facing a cell outside
  // the set or the grid, so a run of cells is outlined as one shape.
  unsigned edge_mask(const CellKey& key) const;
  // "left", "right", "up" or "down": the first visible cell that way within the
  // active cell's box, or the active cell itself at the box edge. Without a
  // visible active cell, the first visible cell of the grid.
  std::optional<CellKey> navigation_target(std::string_view direction) const;

  // Clicks on an EMPTY, visible cell. Each makes the cell active first, as a
  // click selects the cell before the modifier decides the range.
  // Shift: every visible empty cell from a same-box anchor that is still empty
  // to this one, in position order; the anchor stays. Otherwise as select_alone.
  KeySet shift_select(const CellKey& key);
  // Ctrl: toggles the cell in the current selection (a selection in another box
  // is dropped first).
  KeySet ctrl_toggle(const CellKey& key);
  // The cell alone, as anchor and active.
  KeySet select_alone(const CellKey& key);

 private:
  bool empty(const CellKey& key) const { return is_empty_ && is_empty_(key); }
  bool visible(const CellKey& key) const { return !is_visible_ || is_visible_(key); }
  bool in_grid(const CellKey& key) const;
  std::optional<CellKey> first_visible() const;

  SlotTest is_empty_;
  SlotTest is_visible_;
  int rows_ = 9;
  int cols_ = 9;
  std::vector<std::int64_t> box_numbers_;
  std::optional<CellKey> active_;
  std::optional<CellKey> anchor_;
  KeySet empty_;
};

}  // namespace tundrel::overview
