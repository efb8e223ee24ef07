/*
 * Keeps the active cell, the Shift anchor and the set of selected empty cells consistent; clicks
 * and pruning pass their new set through replace_empty. Changes collect the affected keys before
 * the old state is overwritten and add the new ones afterwards, so the caller can repaint both.
 * Positions count row by row from 1, so edges and navigation depend on the shape given to
 * set_shape. Emptiness is asked from the callback at the time of a call, so prune has to run after
 * the answers change.
 */
#include "app_gui/overview/grid_selection.h"

#include <algorithm>
#include <utility>

namespace tundrel::overview {

namespace {

void merge(KeySet& into, const KeySet& from) { into.insert(from.begin(), from.end()); }

void add(KeySet& into, const std::optional<CellKey>& key) {
  if (key) into.insert(*key);
}

bool holds(const KeySet& set, const std::optional<CellKey>& key) { return key && set.count(*key) > 0; }

}  // namespace

std::string edges_text(unsigned mask) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {EDGE_TOP, "top"}, {EDGE_RIGHT, "right"}, {EDGE_BOTTOM, "bottom"}, {EDGE_LEFT, "left"}};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (!(mask & bit)) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

GridSelection::GridSelection(SlotTest is_empty, SlotTest is_visible)
    : is_empty_(std::move(is_empty)), is_visible_(std::move(is_visible)) {}

void GridSelection::set_shape(int rows, int cols, std::vector<std::int64_t> box_numbers) {
  // At least one row and one column, since positions are divided by cols_ elsewhere.
  rows_ = std::max(1, rows);
  cols_ = std::max(1, cols);
  std::sort(box_numbers.begin(), box_numbers.end());
  box_numbers.erase(std::unique(box_numbers.begin(), box_numbers.end()), box_numbers.end());
  box_numbers_ = std::move(box_numbers);
}

bool GridSelection::in_grid(const CellKey& key) const {
  // Widened before multiplying so that the product cannot overflow int. The box search relies on
  // the sort in set_shape.
  return key.position >= 1 && key.position <= static_cast<std::int64_t>(rows_) * cols_ &&
         std::binary_search(box_numbers_.begin(), box_numbers_.end(), key.box);
}

KeySet GridSelection::set_active(std::optional<CellKey> key) {
  KeySet changed;
  if (key == active_) return changed;
  add(changed, active_);
  add(changed, key);
  active_ = key;
  return changed;
}

KeySet GridSelection::replace_empty(const std::vector<CellKey>& keys, std::optional<CellKey> anchor,
                                    std::optional<CellKey> active) {
  // Cells that leave the selection need a repaint too, so the old set and active cell are recorded
  // before they are replaced.
  KeySet changed = empty_;
  add(changed, active_);

  KeySet kept;
  std::optional<std::int64_t> box;
  for (const CellKey& k : keys) {
    if (k.box <= 0 || k.position <= 0) continue;
    // The first valid key fixes the box even if its own cell is not empty. From (1,0), (2,3),
    // (1,4) the first is invalid, box 2 is chosen and (1,4) is dropped.
    if (!box) box = k.box;
    if (k.box == *box && empty(k)) kept.insert(k);
  }

  // When nothing is kept, both the active cell and the anchor end up unset, even if the active
  // cell was an occupied one.
  std::optional<CellKey> new_active;
  if (holds(kept, active))
    new_active = active;
  else if (holds(kept, active_))
    new_active = active_;
  else if (!kept.empty())
    new_active = *kept.rbegin();

  std::optional<CellKey> new_anchor;
  if (holds(kept, anchor))
    new_anchor = anchor;
  else if (holds(kept, anchor_))
    new_anchor = anchor_;
  else
    new_anchor = new_active;

  empty_ = std::move(kept);
  active_ = new_active;
  anchor_ = new_anchor;
  merge(changed, empty_);
  add(changed, active_);
  return changed;
}

KeySet GridSelection::clear_empty(bool clear_anchor, bool clear_active) {
  KeySet changed = std::move(empty_);
  // A moved-from set has unspecified contents, so it is emptied explicitly.
  empty_.clear();
  // The active cell's look depends on whether the set is empty.
  add(changed, active_);
  if (clear_anchor) anchor_.reset();
  if (clear_active) active_.reset();
  return changed;
}

KeySet GridSelection::reset() { return clear_empty(true, true); }

KeySet GridSelection::prune() {
  std::vector<CellKey> remaining;
  remaining.reserve(empty_.size());
  for (const CellKey& k : empty_)
    if (empty(k)) remaining.push_back(k);

  if (!remaining.empty()) {
    const KeySet before = empty_;
    const std::optional<CellKey> active_before = active_;
    // With no preferences passed, the current active cell and anchor survive if they are still
    // kept. If 3, 4, 5 were selected with 4 active and 4 gets filled, 5 becomes active.
    KeySet changed = replace_empty(remaining, std::nullopt, std::nullopt);
    // Pruning runs after every load and filter pass: report nothing when nothing moved.
    if (empty_ == before && active_ == active_before) return {};
    return changed;
  }

  KeySet changed;
  // The active cell stays when the whole selection was filled, so a cell that just became occupied
  // remains selected.
  if (!empty_.empty()) changed = clear_empty(false, false);
  // Dropping the anchor adds no key to the result, because neither is_selected nor edge_mask reads
  // it.
  if (anchor_ && !empty(*anchor_)) anchor_.reset();
  return changed;
}

bool GridSelection::is_selected(const CellKey& key) const {
  if (empty_.count(key)) return true;
  // An occupied active cell shows as selected beside a set of empty cells; an empty one outside
  // the set does so only while the set has no cells.
  return active_ == key && (!empty(key) || empty_.empty());
}

unsigned GridSelection::edge_mask(const CellKey& key) const {
  if (!empty_.count(key)) return is_selected(key) ? (EDGE_TOP | EDGE_RIGHT | EDGE_BOTTOM | EDGE_LEFT) : 0u;
  const std::int64_t row = (key.position - 1) / cols_;
  const std::int64_t col = (key.position - 1) % cols_;
  auto outside = [&](std::int64_t r, std::int64_t c) {
    // The column test stops wrapping between rows: with 9 columns, position 10 is row 1, column 0,
    // and its left neighbour would otherwise compute to position 9, the end of the row above.
    if (r < 0 || r >= rows_ || c < 0 || c >= cols_) return true;
    return empty_.count(CellKey{key.box, r * cols_ + c + 1}) == 0;
  };
  unsigned mask = 0;
  if (outside(row - 1, col)) mask |= EDGE_TOP;
  if (outside(row, col + 1)) mask |= EDGE_RIGHT;
  if (outside(row + 1, col)) mask |= EDGE_BOTTOM;
  if (outside(row, col - 1)) mask |= EDGE_LEFT;
  return mask;
}

std::optional<CellKey> GridSelection::first_visible() const {
  const std::int64_t slots = static_cast<std::int64_t>(rows_) * cols_;
  for (std::int64_t box : box_numbers_)
    for (std::int64_t p = 1; p <= slots; ++p)
      if (visible(CellKey{box, p})) return CellKey{box, p};
  return std::nullopt;
}

std::optional<CellKey> GridSelection::navigation_target(std::string_view direction) const {
  int d_row = 0, d_col = 0;
  if (direction == "left")
    d_col = -1;
  else if (direction == "right")
    d_col = 1;
  else if (direction == "up")
    d_row = -1;
  else if (direction == "down")
    d_row = 1;
  else
    return std::nullopt;

  if (!active_ || !in_grid(*active_) || !visible(*active_)) return first_visible();
  const CellKey from = *active_;
  std::int64_t row = (from.position - 1) / cols_;
  std::int64_t col = (from.position - 1) % cols_;
  while (true) {
    row += d_row;
    col += d_col;
    // Returns the starting cell, not the last one tried, so hidden cells up to the edge leave the
    // active cell where it was.
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return from;
    // Back from row and column to a position: with 9 columns, "down" from 12 (row 1, column 2)
    // tries 21.
    const CellKey k{from.box, row * cols_ + col + 1};
    if (visible(k)) return k;
  }
}

KeySet GridSelection::shift_select(const CellKey& key) {
  KeySet changed = set_active(key);
  // An anchor that has been filled or lies in another box cannot start a range, so the click then
  // selects one cell.
  if (anchor_ && anchor_->box == key.box && empty(*anchor_)) {
    const CellKey anchor = *anchor_;
    const std::int64_t lo = std::min(anchor.position, key.position);
    const std::int64_t hi = std::max(anchor.position, key.position);
    std::vector<CellKey> range;
    range.reserve(static_cast<std::size_t>(hi - lo + 1));
    for (std::int64_t p = lo; p <= hi; ++p) {
      const CellKey k{key.box, p};
      // Gaps are left out rather than ending the range: from anchor 3 to 7 with 5 occupied, 3, 4,
      // 6 and 7 are selected.
      if (visible(k) && empty(k)) range.push_back(k);
    }
    merge(changed, replace_empty(range, anchor, key));
    // The anchor stays where the range started, even when a filter hides it.
    anchor_ = anchor;
    return changed;
  }
  merge(changed, select_alone(key));
  return changed;
}

KeySet GridSelection::ctrl_toggle(const CellKey& key) {
  KeySet changed = set_active(key);
  KeySet current = empty_;
  // The set never spans boxes, so its first key tells the box of all of them.
  if (!current.empty() && current.begin()->box != key.box) current.clear();
  if (current.erase(key)) {
    if (anchor_ == key) anchor_.reset();
    // set_active has just made the removed cell active, and as it is no longer kept, the greatest
    // remaining key takes over: Ctrl on 5 in {2, 5, 8} leaves {2, 8} with 8 active. Removing the
    // last cell leaves no active cell.
    merge(changed, replace_empty(std::vector<CellKey>(current.begin(), current.end()), anchor_, std::nullopt));
    return changed;
  }
  current.insert(key);
  std::optional<CellKey> anchor = anchor_;
  if (!anchor || anchor->box != key.box) anchor = key;
  merge(changed, replace_empty(std::vector<CellKey>(current.begin(), current.end()), anchor, key));
  return changed;
}

KeySet GridSelection::select_alone(const CellKey& key) {
  KeySet changed = set_active(key);
  merge(changed, replace_empty({key}, key, key));
  return changed;
}

}  // namespace tundrel::overview
