// The operation sheet: a printable HTML page of a plan for the person at the
// freezer. The grid sheet draws the touched boxes with the affected cells
// marked; the simple sheet lists the operations grouped by action. Both are
// plain text builders, so the command line and the tests render the same page
// as the operations panel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

// The product's web page linked from the sheet header; a build may set its own.
#ifndef TUNDREL_PRODUCT_URL
#define TUNDREL_PRODUCT_URL "https://tundrel.app"
#endif

namespace tundrel {

inline constexpr const char* PRODUCT_WEB_URL = TUNDREL_PRODUCT_URL;

// --- Grid state ---------------------------------------------------------------

// The grid state of a dataset: {rows, cols, boxes, display_key}, one box per
// number in `box_numbers` (display order), each {box_number, box_label,
// box_tag, cells} with a cell for every position 1 to rows x cols. Records are
// placed by their box and position (numbers or display texts); a record whose
// place cannot be read is left out, and a later record wins a shared cell.
// Rebuilds the colour palette from the colour field's options.
Value build_grid_state_for_print(const Value& meta, const Value& layout, const Value& records,
                                 const std::vector<std::int64_t>& box_numbers);
// The same from a whole document ({meta, inventory}); the layout is
// meta.box_layout and, without box numbers, every box of that layout is drawn.
Value build_grid_state_for_print(const Value& document, const std::vector<std::int64_t>& box_numbers = {});

// The grid state with the plan's markers written into its cells and
// `active_boxes` (sorted numbers of the boxes the plan touches). Markers of an
// earlier application are cleared first.
Value apply_operation_markers_to_grid(Value grid_state, const Value& items);

// --- Grid geometry ------------------------------------------------------------

inline constexpr double SHEET_GRID_GAP_MM = 0.6;
inline constexpr double SHEET_GRID_BASELINE_MM = 9 * 7.2 + 8 * SHEET_GRID_GAP_MM;  // 69.6
inline constexpr double SHEET_CELL_MIN_MM = 2.6;
inline constexpr double SHEET_CELL_MAX_MM = 8.8;
inline constexpr double CSS_PX_PER_MM = 3.7795275590551185;

// Sizes of the printed grid (mm) and of the on-screen preview (px).
struct SheetGridGeometry {
  std::int64_t cols = 9;
  double cell_mm = 7.2;
  double gap_mm = SHEET_GRID_GAP_MM;
  int cell_px = 27;
  int gap_px = 2;
  int cell_font_px = 8;
  int empty_font_px = 6;
  int marker_font_px = 6;
};
// From the column count; 9 when not positive.
SheetGridGeometry sheet_grid_geometry(std::int64_t cols);

// --- HTML ---------------------------------------------------------------------

// & < > " and ' as entities, so a text is safe in content and in quoted attributes.
std::string html_escape(std::string_view text);

// The box's name in a grid header: a label "Box 3" or "box-A" gives what
// follows "box", trimmed; any other label (or "Box" alone) stays as it is.
std::string sheet_box_title(std::string_view box_label);

// The grid section, or "" when there is nothing to draw (no boxes, or markers
// were applied and no box is active).
std::string render_grid_html(const Value& grid_state);

// The fixed colours of the page's style sheet replaced by the light theme's
// tokens. Only the <style> element is touched; record texts stay as they are.
std::string apply_sheet_theme_colors(std::string_view html);

// The grid sheet: markers, summary, the operation table (each of `table_rows`
// over a row built from its item) and signatures; a state without markers
// gets the items' markers first. With no items or no grid state (null or an
// empty mapping) it is the simple sheet. `layout` gives the position forms of
// rows built here and of the simple sheet; null is numeric.
std::string render_operation_sheet_with_grid(const Value& items, const Value& grid_state, const Value& table_rows,
                                             const Value& layout = Value());

// The simple sheet: one section per action, positions in the layout's display
// form (numeric when null). No items gives the empty page.
std::string render_operation_sheet(const Value& items, const Value& layout = Value());

// The row the table falls back to for an item without a full row model:
// {action_norm, action, target, date, changes, changes_detail, status,
// status_detail, status_blocked}.
Value build_sheet_fallback_row(const Value& item, const Value& layout = Value());

}  // namespace tundrel
