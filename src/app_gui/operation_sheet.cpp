/*
 * Turns a list of planned storage operations into an HTML page for printing. The grid sheet starts
 * from a state made by build_grid_state_for_print, gets its marks from
 * apply_operation_markers_to_grid and is drawn by render_grid_html above a table with one row per
 * item; without items or a grid state, the simple sheet takes its place. Values pass between these
 * steps as plain maps, so the key names are the contract. Texts are escaped as they enter the
 * markup, and apply_sheet_theme_colors runs last, over the finished page.
 */
#include "app_gui/operation_sheet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "app_gui/app_info.h"
#include "app_gui/i18n.h"
#include "app_gui/theme_colors.h"
#include "app_gui/theme_tokens.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"
#include "lib/platform/local_time.h"
#include "lib/base/helpers.h"

namespace tundrel {
namespace {

// --- Small helpers ------------------------------------------------------------

// Text of a value; null is "".


std::optional<std::int64_t> positive_int(const Value& v) {
  // Box and position numbers start at 1, so zero and negative numbers count as absent, as does a
  // value to_int cannot read.
  auto n = to_int(v);
  if (n && *n > 0) return n;
  return std::nullopt;
}

// Only a to z change; the bytes of a UTF-8 letter beyond ASCII pass through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The form in which actions are compared throughout: " Move " becomes "move", and an item without
// an action gives an empty text that matches none of them.
std::string item_action(const Value& item) { return ascii_lower(trim_text(str_or_empty(item.get("action")))); }

// "-" stands in for an empty table cell.
std::string or_dash(std::string text) { return is_blank(text) ? std::string("-") : text; }

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A CR LF pair is consumed together and gives one space, not two; a lone CR or a lone LF gives
    // one space as well.
    if (c == '\r') {
      out += ' ';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A decimal with at most three places and no trailing zeros ("7.2", "5.25").
std::string format_mm(double mm) {
  char buf[32];
  // Three places are printed first and trimmed after: 7.200 ends as 7.2, while in 10.000 the
  // trimming stops at the point, which then goes as well and leaves 10.
  std::snprintf(buf, sizeof buf, "%.3f", mm);
  std::string out(buf);
  while (!out.empty() && out.back() == '0') out.pop_back();
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Halves to even, as the rest of the program's sizes are rounded.
int round_even(double x) { return static_cast<int>(std::nearbyint(x)); }

std::string today_text() { return platform::local_today_text(); }

// A colour safe to put into a style attribute, else the fallback.
std::string safe_color(const Value& color, const std::string& fallback) {
  std::string text = trimmed_str(color);
  if (!text.empty() && parse_color(text)) {
    // Parsing alone is not enough, because the text is written into a style declaration: a
    // character such as ";" or "(" is refused even in a colour that parses. "#22c55e" passes; an
    // "rgba(...)" form gets the fallback.
    bool plain = std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#';
    });
    if (plain) return text;
  }
  return fallback;
}

// Positions of an add: the payload's (or the item's) positive positions, else the item's position.
std::vector<std::int64_t> add_positions(const Value& item) {
  std::vector<std::int64_t> out;
  const Value* list = item.find("positions");
  // The payload's list is consulted only when the item's own is missing, not a list or empty; the
  // two are never merged.
  if (!list || !list->is_list() || list->size() == 0) list = item.get("payload").find("positions");
  if (list && list->is_list()) {
    for (const Value& p : list->as_list())
      if (auto n = positive_int(p)) out.push_back(*n);
  }
  // Entries that are not positive were dropped above, so [0, -1] with position 4 gives [4].
  // Without a usable position either, the result is empty and callers must cope with that.
  if (out.empty()) {
    if (auto n = positive_int(item.get("position"))) out.push_back(*n);
  }
  return out;
}

// --- Placing records ------------------------------------------------------------

std::optional<std::int64_t> record_box(const Value& v, const Value& layout) {
  // A record with no box is not an error; it has no place in the grid, and the caller passes over
  // it.
  if (v.is_null() || (v.is_string() && is_blank(v.as_string()))) return std::nullopt;
  try {
    // The stored value is read as a display value through the layout. One that cannot be read ends
    // as "no box", so a single bad record is left out instead of stopping the whole page.
    std::int64_t box = display_to_box(v, layout);
    if (box > 0) return box;
  } catch (const TundrelError&) {
  } catch (const ValueTypeError&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> record_position(const Value& v, const Value& layout) {
  // A boolean is turned away here, before the numeric reading at the end could be asked about it.
  if (v.is_null() || v.is_bool()) return std::nullopt;
  if (v.is_string()) {
    if (is_blank(v.as_string())) return std::nullopt;
    try {
      // Only texts go through the layout's display form; a text it cannot read counts as no
      // position, like a blank one.
      std::int64_t pos = display_to_pos(v.as_string(), layout);
      if (pos > 0) return pos;
    } catch (const TundrelError&) {
    }
    return std::nullopt;
  }
  // A number is taken as the internal position itself, with no translation by the layout.
  return positive_int(v);
}

// --- Markers --------------------------------------------------------------------

using CellKey = std::pair<std::int64_t, std::int64_t>;

// What one cell is to show. apply_operation_markers_to_grid collects these by box and position
// before it touches the cells, and copies them in as plain keys.
struct Marker {
  // One of "add", "takeout", "edit", "move-source" or "move-target". The text ends up in the
  // data-operation attribute, so it must match the selectors in grid_css and the cases of
  // marker_corner_label.
  std::string type;
  // Shared by the two ends of one move and counted from 1; 0 means the mark belongs to no move and
  // is not stored in the cell.
  std::int64_t move_id = 0;
  // The label an added record will have; the other marks leave it empty.
  std::string preview_label;
};

// All three keys go together. A grid state that was marked for an earlier plan can thus be marked
// again without a stale move number or preview label surviving under the new mark.
void clear_marker(Value& cell) {
  if (!cell.is_map()) return;
  cell.erase("operation_marker");
  cell.erase("move_id");
  cell.erase("preview_label");
}

// --- Style sheet --------------------------------------------------------------

// The page style shared by both sheets. Every fixed colour the theme may
// replace lives here, never in the body, so the substitution cannot reach
// record texts.
std::string base_css() {
  // The sheet is cut into two literals so that the monospace family, a shared constant, can be
  // placed in the middle of the .mono rule; the second literal has to begin by closing that
  // declaration.
  std::string css = R"CSS(
@page { size: A4 portrait; margin: 10mm; }
* { box-sizing: border-box; }
html, body { margin: 0; }
body {
  background: #e2e8f0;
  padding: 12px;
  color: #1f2937;
  font-family: "Segoe UI", "Noto Sans", "Noto Sans CJK SC", "Microsoft YaHei", "PingFang SC", Arial, sans-serif;
  font-size: 12px;
  line-height: 1.4;
  -webkit-print-color-adjust: exact;
  print-color-adjust: exact;
}
.sheet-wrap { width: 100%; overflow: hidden; }
.sheet {
  width: 210mm;
  min-height: 297mm;
  margin: 0 auto;
  padding: 12mm;
  background: #fff;
  box-shadow: 0 4px 18px rgba(15, 23, 42, 0.18);
  transform-origin: top left;
}
.sheet-header {
  display: flex;
  justify-content: space-between;
  align-items: flex-start;
  gap: 16px;
  padding-bottom: 10px;
  margin-bottom: 12px;
  border-bottom: 2px solid #1f2937;
}
.sheet-header h1 { margin: 0 0 6px 0; font-size: 20px; color: #1f2937; }
.header-meta { color: #666; font-size: 12px; }
.header-meta strong { color: #1f2937; }
.header-meta .sep { display: inline-block; width: 18px; }
.brand { text-align: right; min-width: 52mm; }
.brand-name { font-size: 16px; font-weight: 700; color: #1f2937; letter-spacing: 0.02em; }
.brand a { color: #6b7280; font-size: 11px; text-decoration: none; }
.brand-tagline { color: #6b7280; font-size: 10px; }
.summary { display: flex; flex-wrap: wrap; gap: 8px; margin: 12px 0; }
.chip {
  padding: 4px 10px;
  border-radius: 12px;
  font-size: 12px;
  font-weight: 600;
  color: #1f2937;
  border: 1px solid #e5e7eb;
}
.chip-takeout { background: #fef3c7; }
.chip-move { background: #dbeafe; }
.chip-add { background: #ede9fe; }
.chip-edit { background: #cffafe; }
.chip-rollback { background: #f3f4f6; }
table.ops { width: 100%; border-collapse: collapse; table-layout: fixed; margin: 8px 0 14px 0; }
table.ops th {
  background: #f9fafb;
  color: #666;
  font-weight: 600;
  text-align: left;
  border: 1px solid #d1d5db;
  padding: 5px 6px;
  font-size: 11px;
}
table.ops td {
  border: 1px solid #e5e7eb;
  padding: 5px 6px;
  vertical-align: top;
  overflow-wrap: anywhere;
  word-break: break-word;
}
table.ops tr { break-inside: avoid; page-break-inside: avoid; }
table.ops thead { display: table-header-group; }
.mono { font-family: )CSS";
  css += MONO_FONT_CSS_FAMILY;
  css += R"CSS(; font-size: 11px; }
.status-blocked { color: #b91c1c; font-weight: 700; }
.muted { color: #9ca3af; }
.sheet-footer {
  display: flex;
  flex-wrap: wrap;
  gap: 14px 28px;
  margin-top: 22px;
  padding-top: 12px;
  border-top: 1px solid #e5e7eb;
  break-inside: avoid;
  page-break-inside: avoid;
}
.sign { display: flex; align-items: flex-end; gap: 6px; color: #666; }
.sign-line { display: inline-block; height: 18px; border-bottom: 1px solid #9ca3af; }
.sign-line.short { width: 200px; }
.sign-line.long { width: 400px; }
.empty-message { color: #6b7280; font-size: 14px; padding: 24px 0; }
@media print {
  body { background: none; padding: 0; }
  .sheet-wrap { height: auto !important; overflow: visible; }
  .sheet { width: auto; min-height: 0; margin: 0; padding: 0; box-shadow: none; transform: none !important; }
}
)CSS";
  return css;
}

// Style of the box drawings, added after base_css on the grid sheet only. The sizes are not fixed
// here: the variables come from the style attribute filled by grid_style_vars, with pixel sizes on
// screen and millimetre sizes under the print rule, while --record-color is set per cell by
// render_cell.
std::string grid_css() {
  return R"CSS(
.grid-section { margin: 8px 0 6px 0; }
.section-title { font-size: 14px; margin: 0 0 8px 0; color: #1f2937; }
.grid-boxes { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 10px; }
@media print and (max-width: 180mm) { .grid-boxes { grid-template-columns: minmax(0, 1fr); } }
.grid-box {
  background: #0f1a2a;
  border: 1px solid #36506d;
  border-radius: 6px;
  padding: 6px;
  break-inside: avoid;
  page-break-inside: avoid;
  min-width: 0;
}
.grid-box-header { display: flex; align-items: center; gap: 6px; margin-bottom: 5px; color: #c6dbf3; min-width: 0; }
.grid-box-title { font-weight: 700; font-size: 12px; white-space: nowrap; }
.grid-box-tag {
  flex: 1;
  min-width: 0;
  font-size: 10px;
  color: #86a0bb;
  white-space: nowrap;
  overflow: hidden;
  text-overflow: ellipsis;
}
.grid-box-badge {
  margin-left: auto;
  font-size: 10px;
  padding: 0 6px;
  border-radius: 8px;
  border: 1px solid #36506d;
  color: #c6dbf3;
}
.sheet-grid {
  --cell-size: var(--cell-px);
  --cell-gap: var(--gap-px);
  display: grid;
  grid-template-columns: repeat(var(--cols), var(--cell-size));
  grid-auto-rows: var(--cell-size);
  gap: var(--cell-gap);
  justify-content: center;
}
@media print { .sheet-grid { --cell-size: var(--cell-mm); --cell-gap: var(--gap-mm); } }
.cell {
  position: relative;
  display: flex;
  align-items: center;
  justify-content: center;
  text-align: center;
  border: 1px solid #36506d;
  border-radius: 2px;
  line-height: 1.05;
}
.cell-text {
  display: -webkit-box;
  -webkit-box-orient: vertical;
  -webkit-line-clamp: 2;
  overflow: hidden;
  overflow-wrap: anywhere;
  word-break: break-all;
  max-width: 100%;
}
.cell.occupied {
  background: #0f1a2a;
  color: #c6dbf3;
  font-size: var(--cell-font);
  border-left: 2px solid var(--record-color);
}
.cell.empty { background: #1a2a40; color: #86a0bb; font-size: var(--empty-font); }
.cell.empty .cell-text { -webkit-line-clamp: 1; }
/* A pending add shows the label the new record will have, like an occupied cell. */
.cell.empty .cell-text.add-preview { -webkit-line-clamp: 2; color: #c6dbf3; font-style: italic; font-size: var(--cell-font); }
/* Marked cells keep their text above the corner label. */
.cell[data-operation] { align-items: flex-start; padding-top: 1px; }
.marker-label {
  position: absolute;
  right: -2px;
  bottom: -2px;
  font-size: var(--marker-font);
  font-weight: 600;
  line-height: 1;
  letter-spacing: -0.05em;
  padding: 0 1px;
  border-radius: 1px;
  background: rgba(0, 0, 0, 0.7);
  font-style: normal;
  white-space: nowrap;
}
.cell[data-operation="add"] { border: 2px solid #22c55e; box-shadow: inset 0 0 0 2px rgba(34, 197, 94, 0.25); }
.cell[data-operation="add"] .marker-label { color: #22c55e; }
.cell[data-operation="takeout"] { border: 2px solid #ef4444; box-shadow: inset 0 0 0 2px rgba(239, 68, 68, 0.25); }
.cell[data-operation="takeout"] .marker-label { color: #ef4444; }
.cell[data-operation="edit"] { border: 2px solid #06b6d4; box-shadow: inset 0 0 0 2px rgba(6, 182, 212, 0.28); }
.cell[data-operation="edit"] .marker-label { color: #06b6d4; }
.cell[data-operation="move-source"] { border: 2px solid #63b3ff; box-shadow: inset 0 0 0 2px rgba(99, 179, 255, 0.2); }
.cell[data-operation="move-target"] { border: 2px solid #63b3ff; box-shadow: inset 0 0 0 2px rgba(99, 179, 255, 0.35); }
.cell[data-operation="move-source"] .marker-label, .cell[data-operation="move-target"] .marker-label { color: #63b3ff; }
)CSS";
}

// Colours of the simple sheet's action sections, from the light theme.
struct ActionInfo {
  // Compared with item_action and also used as the suffix of the CSS class, so it has to stay
  // lower case and usable as a class name.
  const char* action;
  const char* name_key;
  const char* name_default;
  // The token is looked up in the light theme by simple_css, with the fallback colour passed
  // along.
  const char* color_token;
  const char* color_fallback;
  const char* desc_key;
  const char* desc_default;
};

// The order here is the order of the sections on the simple sheet, and so also decides how its
// rows are numbered. An action without an entry gets no section.
constexpr std::array<ActionInfo, 5> ACTIONS{{
    {"takeout", tr_key("print.actionTakeout"), "TAKEOUT", "sheet-action-takeout", "#f59e0b",
     tr_key("print.actionTakeoutDesc"), "Take out from storage"},
    {"move", tr_key("print.actionMove"), "MOVE", "sheet-action-move", "#3b82f6", tr_key("print.actionMoveDesc"),
     "Relocate sample"},
    {"add", tr_key("print.actionAdd"), "ADD", "sheet-action-add", "#8b5cf6", tr_key("print.actionAddDesc"),
     "Add new sample"},
    {"edit", tr_key("print.actionEdit"), "EDIT", "sheet-action-edit", "#06b6d4", tr_key("print.actionEditDesc"),
     "Edit record fields"},
    {"rollback", tr_key("print.actionRollback"), "ROLLBACK", "sheet-action-rollback", "#6b7280",
     tr_key("print.actionRollbackDesc"), "Restore from backup"},
}};

// Style of the simple sheet's sections, added after base_css. The grey left border in the literal
// is a default that the rules appended per action replace.
std::string simple_css() {
  std::string css = R"CSS(
.action-section {
  margin: 12px 0;
  padding: 8px 10px;
  border-left: 4px solid #6b7280;
  background: #fff;
  break-inside: avoid;
  page-break-inside: avoid;
}
.section-head { display: flex; align-items: baseline; gap: 10px; margin-bottom: 4px; }
.action-badge { color: white; font-weight: 700; font-size: 12px; padding: 2px 8px; border-radius: 4px; }
.action-count { font-weight: 600; color: #1f2937; }
.action-desc { color: #6b7280; }
.sample-id { color: #6b7280; font-size: 10px; }
.cross-box { color: #dc2626; font-weight: 700; margin-left: 4px; white-space: nowrap; }
.confirm { color: #666; font-size: 11px; white-space: nowrap; }
table.ops td.done { text-align: center; }
)CSS";
  // These rules have to follow the literal: .action-section and .action-move are equally specific,
  // so the later border colour is the one that applies.
  for (const ActionInfo& a : ACTIONS) {
    const std::string color = resolve_theme_token(a.color_token, ThemeMode::Light, a.color_fallback);
    css += ".action-" + std::string(a.action) + " { border-left-color: " + color + "; }\n";
    css += ".action-" + std::string(a.action) + " .action-badge { background: " + color + "; }\n";
  }
  return css;
}

// Keeps the on-screen sheet inside the window; printing is never scaled.
constexpr const char* FIT_SCRIPT = R"JS(
(function () {
  var wrap = document.getElementById('sheet-wrap');
  var page = document.getElementById('sheet');
  function fit() {
    if (!wrap || !page) return;
    page.style.transform = '';
    wrap.style.height = '';
    var width = page.offsetWidth;
    if (!width) return;
    var scale = Math.min(1, wrap.clientWidth / width);
    page.style.transform = scale < 1 ? 'scale(' + scale + ')' : '';
    wrap.style.height = Math.ceil(page.offsetHeight * scale) + 'px';
  }
  window.addEventListener('load', fit);
  window.addEventListener('resize', fit);
  window.addEventListener('afterprint', fit);
  fit();
})();
)JS";

// --- Shared page parts ------------------------------------------------------------

struct ActionCounts {
  // The transparent comparator lets get() search with a string_view without building a string for
  // the lookup.
  std::map<std::string, std::int64_t, std::less<>> by_action;
  std::int64_t get(std::string_view action) const {
    // A search rather than operator[], which would add an entry and cannot be used on a const map;
    // an action that did not occur reads as 0.
    auto it = by_action.find(action);
    return it == by_action.end() ? 0 : it->second;
  }
};

// Every item is counted under its normalised action, unknown ones included, but render_summary
// only asks for the five it has chips for. A plan that is not a list gives zero for each of them.
ActionCounts count_actions(const Value& items) {
  ActionCounts counts;
  if (!items.is_list()) return counts;
  for (const Value& item : items.as_list()) counts.by_action[item_action(item)] += 1;
  return counts;
}

// Opens the page and leaves two nested divs open, which document_close must end. The title is
// escaped here, so callers pass it raw; the css goes in as it is, and a "</style>" inside it would
// end the block early.
std::string document_open(const std::string& title, const std::string& css) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"" + html_escape(get_language()) + "\">\n<head>\n";
  out += "<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + html_escape(title) + "</title>\n<style>" + css + "</style>\n</head>\n<body>\n";
  // FIT_SCRIPT finds both elements by these ids: it scales the inner one and sets the height of
  // the outer one.
  out += "<div class=\"sheet-wrap\" id=\"sheet-wrap\">\n<div class=\"sheet\" id=\"sheet\">\n";
  return out;
}

std::string document_close(bool with_script) {
  std::string out = "</div>\n</div>\n";
  // The script has to come after the divs, since it looks them up and calls fit() as soon as it
  // runs.
  if (with_script) out += std::string("<script>") + FIT_SCRIPT + "</script>\n";
  out += "</body>\n</html>\n";
  return out;
}

// The total is the caller's number of items, independent of the summary chips. Title and date are
// passed unescaped, because the escaping happens as they are put in.
std::string render_header(const std::string& title, std::int64_t total, const std::string& today) {
  std::string out = "<header class=\"sheet-header\">\n<div class=\"header-main\">\n";
  out += "<h1>" + html_escape(title) + "</h1>\n<div class=\"header-meta\">";
  out += html_escape(tr("print.headerDateLabel", "Date:")) + " <strong>" + html_escape(today) + "</strong>";
  out += "<span class=\"sep\"></span>";
  // The count is put into the translated text first and the finished text is escaped as a whole,
  // so markup characters in a translation are shown as text.
  out += html_escape(tr("print.headerTotalLabel", "Total:")) + " <strong>" +
         html_escape(tr("print.headerTotalOperations", "{count} operations", vmap({{"count", total}}))) +
         "</strong>";
  out += "</div>\n</div>\n<div class=\"brand\">\n<div class=\"brand-name\">" + html_escape(APP_NAME) + "</div>\n";
  // Escaped once for both uses, the href value and the visible text of the link.
  const std::string url = html_escape(PRODUCT_WEB_URL);
  out += "<a href=\"" + url + "\">" + url + "</a>\n";
  out += "<div class=\"brand-tagline\">" +
         html_escape(tr("print.brandTagline", "Intelligent sample inventory for biology labs.")) + "</div>\n";
  out += "</div>\n</header>\n";
  return out;
}

// The five chips are printed in this fixed order, also for actions with a count of 0, so the
// summary keeps the same shape from one plan to the next.
std::string render_summary(const ActionCounts& counts) {
  struct Chip {
    const char* action;
    const char* key;
    const char* fallback;
  };
  static constexpr std::array<Chip, 5> chips{{
      {"takeout", tr_key("print.summaryTakeout"), "Takeout: {count}"},
      {"move", tr_key("print.summaryMove"), "Move: {count}"},
      {"add", tr_key("print.summaryAdd"), "Add: {count}"},
      {"edit", tr_key("print.summaryEdit"), "Edit: {count}"},
      {"rollback", tr_key("print.summaryRollback"), "Rollback: {count}"},
  }};
  std::string out = "<div class=\"summary\">\n";
  for (const Chip& c : chips) {
    out += "<span class=\"chip chip-" + std::string(c.action) + "\">" +
           html_escape(tr(c.key, c.fallback, vmap({{"count", counts.get(c.action)}}))) + "</span>\n";
  }
  out += "</div>\n";
  return out;
}

// Blank lines to be filled in by hand after printing; nothing in the footer depends on the plan.
std::string render_footer() {
  std::string out = "<footer class=\"sheet-footer\">\n";
  out += "<div class=\"sign\"><span>" + html_escape(tr("print.footerCompletedBy", "Completed by:")) +
         "</span><span class=\"sign-line short\"></span></div>\n";
  out += "<div class=\"sign\"><span>" + html_escape(tr("print.footerVerifiedBy", "Verified by:")) +
         "</span><span class=\"sign-line short\"></span></div>\n";
  out += "<div class=\"sign\"><span>" + html_escape(tr("print.footerNotes", "Notes:")) +
         "</span><span class=\"sign-line long\"></span></div>\n";
  out += "</footer>\n";
  return out;
}

// --- Grid section -------------------------------------------------------------

std::string marker_corner_label(const std::string& type, const Value& move_id) {
  if (type == "add") return "ADD";
  if (type == "takeout") return "OUT";
  if (type == "edit") return "EDIT";
  // Both ends of a move carry the same number, so move 2 reads "M2-FROM" on its source and "M2-TO"
  // on its target, and the pair can be matched on paper.
  if (type == "move-source") return "M" + str_or_empty(move_id) + "-FROM";
  if (type == "move-target") return "M" + str_or_empty(move_id) + "-TO";
  // render_cell leaves the corner label out when this is empty, though the cell keeps its
  // data-operation attribute.
  return "";
}

// One grid cell as a div. The position is the text of last resort: an occupied cell shows its
// label, an empty one the label of a pending add, and either falls back to the position. The
// missing_color stands in for a record colour that safe_color refuses.
std::string render_cell(const Value& cell, const std::string& missing_color) {
  const bool occupied = truthy(cell.get("is_occupied"));
  const std::string display_pos = str_or_empty(cell.get("display_pos"));
  const std::string marker = trimmed_str(cell.get("operation_marker"));
  std::string out = "<div class=\"cell ";
  // The closing quote of the class attribute is part of these texts; further attributes are
  // appended behind it, and the tag itself is closed only after the marker attributes.
  out += occupied ? "occupied\"" : "empty\"";
  std::string text;
  bool preview = false;
  if (occupied) {
    out += " style=\"--record-color: " + html_escape(safe_color(cell.get("color"), missing_color)) + ";\"";
    text = str_or_empty(cell.get("label"));
    if (is_blank(text)) text = display_pos;
    out += " title=\"" + html_escape(display_pos + " · " + text) + "\"";
  } else {
    text = display_pos;
    const std::string label = trimmed_str(cell.get("preview_label"));
    // Only an empty cell previews an addition. If an add is aimed at an occupied slot, the label
    // of the record already there stays visible and the mark alone shows the plan.
    if (marker == "add" && !label.empty()) {
      text = label;
      preview = true;
      out += " title=\"" + html_escape(display_pos + " · " + label) + "\"";
    }
  }
  // The attributes come from the mark alone, whether the cell is occupied or not. data-move-id is
  // written for the other marks too, and is then empty.
  if (!marker.empty()) {
    out += " data-operation=\"" + html_escape(marker) + "\" data-move-id=\"" +
           html_escape(str_or_empty(cell.get("move_id"))) + "\"";
  }
  out += "><span class=\"cell-text";
  if (preview) out += " add-preview";
  out += "\">" + html_escape(text) + "</span>";
  if (!marker.empty()) {
    std::string corner = marker_corner_label(marker, cell.get("move_id"));
    if (!corner.empty()) out += "<span class=\"marker-label\">" + html_escape(corner) + "</span>";
  }
  out += "</div>";
  return out;
}

// Both size systems are sent along, millimetres for paper and pixels for the screen, and the media
// rules in grid_css pick one. The column count is taken from the geometry, not the argument, so a
// count of 0 arrives as the corrected 9.
std::string grid_style_vars(std::int64_t cols) {
  const SheetGridGeometry g = sheet_grid_geometry(cols);
  return "--cols: " + std::to_string(g.cols) + "; --cell-mm: " + format_mm(g.cell_mm) +
         "mm; --gap-mm: " + format_mm(g.gap_mm) + "mm; --cell-px: " + std::to_string(g.cell_px) +
         "px; --gap-px: " + std::to_string(g.gap_px) + "px; --cell-font: " + std::to_string(g.cell_font_px) +
         "px; --empty-font: " + std::to_string(g.empty_font_px) + "px; --marker-font: " +
         std::to_string(g.marker_font_px) + "px;";
}

// --- Rows of the grid sheet -------------------------------------------------------

std::string positions_with_rest(const Value& box, const std::vector<std::int64_t>& positions, const Value& layout) {
  // Keeps a long add from flooding its table cell: the first six positions are written out and the
  // others only counted.
  constexpr std::size_t shown = 6;
  std::vector<std::int64_t> first(positions.begin(), positions.begin() + std::min(shown, positions.size()));
  std::string text = format_box_positions_display(box, first, layout);
  if (positions.size() > shown) {
    // The remainder goes inside the closing bracket, if the formatted text has one, so that it
    // reads as part of the list. With eight positions, six are shown and ", ... +2" stands before
    // the last "]"; without a bracket it is appended.
    std::size_t close = text.rfind(']');
    std::string rest = ", ... +" + std::to_string(positions.size() - shown);
    if (close == std::string::npos)
      text += rest;
    else
      text.insert(close, rest);
  }
  return text;
}

// The order of the keys is their rank: the first that holds a text which is not blank wins, and
// the result is empty if none does.
std::string first_non_empty(const Value& payload, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string text = trimmed_str(payload.get(key));
    if (!text.empty()) return text;
  }
  return "";
}

std::string file_name_of(const std::string& path) {
  if (path.empty()) return path;
  std::string name = std::filesystem::path(path).filename().string();
  // A path that ends in a separator has an empty file name; the whole path is then more useful
  // than nothing.
  return name.empty() ? path : name;
}

// --- Simple sheet -------------------------------------------------------------

std::string simple_location(const Value& item, const std::string& action, const Value& layout) {
  // The result of this function is markup, already escaped and with an arrow entity and possibly a
  // span in it, so the caller must insert it without escaping it again.
  std::string box = trimmed_str(item.get("box"));
  const std::string box_text = "Box" + (box.empty() ? std::string("?") : box);
  auto pos_text = [&](const Value& p) { return position_display_text(p, layout); };
  if (action == "add") {
    std::vector<std::int64_t> positions = add_positions(item);
    std::string joined;
    for (std::int64_t p : positions) {
      if (!joined.empty()) joined += ", ";
      joined += pos_to_display(p, layout);
    }
    // Reached when an add has no positive position at all; the raw value of the item is then shown
    // in whatever form the display helper gives it.
    if (joined.empty()) joined = pos_text(item.get("position"));
    return html_escape(box_text + ":" + joined);
  }
  std::string out = html_escape(box_text + ":" + pos_text(item.get("position")));
  if (action == "move") {
    // Presence decides here, not content: a to_position on the item is used even if it is null,
    // and the payload is asked only when the key is absent. The box in the next line follows the
    // same rule.
    const Value& to_pos = item.contains("to_position") ? item.get("to_position") : item.get("payload").get("to_position");
    const Value& to_box_v = item.contains("to_box") ? item.get("to_box") : item.get("payload").get("to_box");
    auto from_box = positive_int(item.get("box"));
    auto to_box = positive_int(to_box_v);
    // The target box is named only when it differs from the source. A move within box 2 shows just
    // the new position after the arrow; one from box 2 to box 5 shows "Box5:" with the position
    // and the warning. A missing or unreadable target box counts as staying in the same box.
    if (to_box && to_box != from_box) {
      out += " &rarr; " + html_escape("Box" + std::to_string(*to_box) + ":" + pos_text(to_pos));
      out += "<span class=\"cross-box\">" + html_escape(tr("print.crossBoxWarning", "[CROSS-BOX]")) + "</span>";
    } else {
      out += " &rarr; " + html_escape(pos_text(to_pos));
    }
  }
  return out;
}

// A short name for the sample: the first two field values that are not blank, in the order of the
// map and joined by " / ", else the item's label, else "-".
std::string simple_sample(const Value& item) {
  const Value& fields = item.get("payload").get("fields");
  std::vector<std::string> values;
  if (fields.is_map()) {
    for (const auto& entry : fields.as_map()) {
      // Structural keys are passed over before they can use up one of the two places meant for
      // descriptive values.
      if (is_structural_field_key(entry.key())) continue;
      std::string text = trimmed_str(entry.value);
      if (text.empty()) continue;
      values.push_back(std::move(text));
      if (values.size() == 2) break;
    }
  }
  std::string sample;
  for (const std::string& v : values) sample += (sample.empty() ? "" : " / ") + v;
  if (sample.empty()) sample = trimmed_str(item.get("label"));
  return or_dash(sample);
}

}  // namespace

// --- Public ---------------------------------------------------------------------

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the "&" of an inserted entity is never escaped
      // a second time. Both kinds of quotes are covered, which makes the result usable in
      // attribute values as well as in text.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string sheet_box_title(std::string_view box_label) {
  std::string_view label = trim_text(box_label);
  // render_grid_html puts "BOX " in front of the title, so the word is taken off here: "Box 3"
  // gives "3" and the heading reads "BOX 3". A label that is only "Box" is kept, since nothing
  // would be left of it.
  if (label.size() > 3 && ascii_lower(label.substr(0, 3)) == "box") {
    std::string_view rest = trim_text(label.substr(3));
    if (!rest.empty()) return std::string(rest);
  }
  return std::string(label);
}

// Sizes for one row of cells, shared by paper and screen. The result is meant to be used as a
// whole, with its own column count, because every size in it was worked out from that count.
SheetGridGeometry sheet_grid_geometry(std::int64_t cols) {
  SheetGridGeometry g;
  // Guards the division below: a count of zero or less becomes 9.
  g.cols = cols > 0 ? cols : 9;
  // The cells share the width left after the gaps, of which there is one fewer than there are
  // columns: nine columns have eight gaps.
  double cell = (SHEET_GRID_BASELINE_MM - static_cast<double>(g.cols - 1) * SHEET_GRID_GAP_MM) /
                static_cast<double>(g.cols);
  // Limits the cell for very few or very many columns. Once a limit applies, the row no longer
  // fills the baseline width exactly; the style sheet centres it.
  g.cell_mm = std::clamp(cell, SHEET_CELL_MIN_MM, SHEET_CELL_MAX_MM);
  g.gap_mm = SHEET_GRID_GAP_MM;
  // The floors here and in the next line keep cells and gaps from shrinking to nothing after
  // rounding to whole pixels; the gap never falls below 1.
  g.cell_px = std::max(10, round_even(g.cell_mm * CSS_PX_PER_MM));
  g.gap_px = std::max(1, round_even(SHEET_GRID_GAP_MM * CSS_PX_PER_MM));
  // The text grows with the cell, but only from 6 to 8 pixels: a cell of 5 mm gives 5.8, rounded
  // to 6; one of 6.2 mm gives 7; one of 9 mm would give 10 and is held at 8.
  g.cell_font_px = std::max(6, std::min(8, round_even(g.cell_mm + 0.8)));
  // Position numbers in empty cells are kept smaller than record labels. A cell font of 8 gives 6,
  // while a cell font of 6 would give 4 and is raised to 5.
  g.empty_font_px = std::max(5, g.cell_font_px - 2);
  g.marker_font_px = std::max(4, g.cell_font_px - 2);
  return g;
}

Value build_grid_state_for_print(const Value& meta, const Value& layout, const Value& records,
                                 const std::vector<std::int64_t>& box_numbers) {
  const std::int64_t rows = get_rows(layout);
  const std::int64_t cols = get_cols(layout);
  build_color_palette(get_color_key_options(meta));
  const std::string display_key = get_display_key(meta);
  const std::string color_key = get_color_key(meta);

  // Indexing the records once by box and position spares a search for every slot. The map holds
  // pointers into the caller's list, which must stay unchanged until the cells are built.
  std::map<CellKey, const Value*> placed;
  if (records.is_list()) {
    for (const Value& record : records.as_list()) {
      if (!record.is_map()) continue;
      auto box = record_box(record.get("box"), layout);
      auto pos = record_position(record.get("position"), layout);
      // A record whose box or position cannot be read is left out of the drawing without an error.
      if (!box || !pos) continue;
      // If two records claim the same slot, the later one in the list is drawn.
      placed[{*box, *pos}] = &record;
    }
  }

  Value boxes = Value::make_list();
  const std::int64_t slots = get_total_slots(layout);
  for (std::int64_t box : box_numbers) {
    Value cells = Value::make_list();
    cells.as_list().reserve(static_cast<std::size_t>(slots));
    // Positions start at 1, and every slot gets a cell even when it is empty: the page lets cells
    // flow into columns in order, so a slot left out would shift all those after it.
    for (std::int64_t pos = 1; pos <= slots; ++pos) {
      std::string shown = pos_to_display(pos, layout);
      Value cell = vmap({{"box", box}, {"position", pos}, {"display_pos", shown}, {"is_occupied", false}});
      // Occupied cells are the empty ones with more keys added. Records in boxes that were not
      // asked for stay in the index and are never looked up.
      auto it = placed.find({box, pos});
      if (it != placed.end()) {
        const Value& record = *it->second;
        std::string label = str_or_empty(record.get(display_key));
        // A record without a display value still has to be visible as occupied, so it shows its
        // position.
        if (is_blank(label)) label = shown;
        cell.set("is_occupied", true);
        cell.set("id", record.get("id"));
        cell.set("label", label);
        cell.set("color", cell_color(str_or_empty(record.get(color_key))));
      }
      cells.push_back(std::move(cell));
    }
    boxes.push_back(vmap({{"box_number", box},
                          {"box_label", box_to_display(box, layout)},
                          {"box_tag", box_tag_text(box, layout)},
                          {"cells", std::move(cells)}}));
  }
  // display_key travels with the state because apply_operation_markers_to_grid needs it later to
  // find the label of a pending add, when the document's settings are no longer at hand.
  return vmap({{"rows", rows}, {"cols", cols}, {"boxes", std::move(boxes)}, {"display_key", display_key}});
}

Value build_grid_state_for_print(const Value& document, const std::vector<std::int64_t>& box_numbers) {
  const Value& meta = document.get("meta");
  const Value& layout = meta.get("box_layout");
  // An empty list of boxes means all boxes of the layout, not none.
  std::vector<std::int64_t> numbers = box_numbers.empty() ? get_box_numbers(layout) : box_numbers;
  return build_grid_state_for_print(meta, layout, document.get("inventory"), numbers);
}

// Works in two passes: the items are first turned into a map of marks, then the cells are visited
// and given theirs. Marks for boxes or positions that are not in the grid are simply not picked
// up. The marked state is returned, and a state that is not a map comes back unchanged.
Value apply_operation_markers_to_grid(Value grid_state, const Value& items) {
  if (!grid_state.is_map()) return grid_state;
  const std::string display_key = trimmed_str(grid_state.get("display_key"));
  // Boxes touched by the plan, each once and in ascending order; render_grid_html draws only
  // these.
  std::set<std::int64_t> active;
  // One mark per cell, so the later item wins where two meet: a takeout and then an edit at box 1,
  // position 5 leave the edit mark.
  std::map<CellKey, Marker> markers;
  std::int64_t moves = 0;

  if (items.is_list()) {
    for (const Value& item : items.as_list()) {
      const std::string action = item_action(item);
      const Value& payload = item.get("payload");
      auto box = positive_int(item.get("box"));
      auto pos = positive_int(item.get("position"));
      // Added before the action is examined, so an item with a box but no usable position, or with
      // an action that gets no mark, still brings its box onto the page.
      if (box) active.insert(*box);
      if (!box) continue;
      if (action == "add") {
        std::vector<std::int64_t> positions = add_positions(item);
        std::string label;
        // The preview uses the same field as the labels of existing records. All positions of one
        // add share it, because the item has a single set of fields.
        if (!display_key.empty()) label = trimmed_str(payload.get("fields").get(display_key));
        for (std::int64_t p : positions) markers[{*box, p}] = Marker{"add", 0, label};
      } else if ((action == "takeout" || action == "edit") && pos) {
        markers[{*box, *pos}] = Marker{action, 0, ""};
      } else if (action == "move" && pos) {
        // Numbers follow the order of the moves in the plan, and a move without a source box or
        // position does not use one up.
        const std::int64_t move_id = ++moves;
        markers[{*box, *pos}] = Marker{"move-source", move_id, ""};
        const Value& to_box_v = item.contains("to_box") ? item.get("to_box") : payload.get("to_box");
        const Value& to_pos_v =
            item.contains("to_position") ? item.get("to_position") : payload.get("to_position");
        // Without a usable target box the move stays inside its source box.
        const std::int64_t target_box = positive_int(to_box_v).value_or(*box);
        // The target box is shown even if the target position is unusable; only the mark at that
        // end is then missing.
        active.insert(target_box);
        if (auto to_pos = positive_int(to_pos_v)) markers[{target_box, *to_pos}] = Marker{"move-target", move_id, ""};
      }
    }
  }

  if (Value* boxes = grid_state.find("boxes"); boxes && boxes->is_list()) {
    for (Value& box : boxes->as_list()) {
      Value* cells = box.find("cells");
      if (!cells || !cells->is_list()) continue;
      for (Value& cell : cells->as_list()) {
        // Done for every cell, also those without a new mark, so that nothing of an earlier plan
        // remains.
        clear_marker(cell);
        auto b = positive_int(cell.get("box"));
        auto p = positive_int(cell.get("position"));
        // A cell that does not name its box takes the number of the box it is listed under.
        if (!b) b = positive_int(box.get("box_number"));
        if (!b || !p) continue;
        auto it = markers.find({*b, *p});
        if (it == markers.end()) continue;
        cell.set("operation_marker", it->second.type);
        if (it->second.move_id > 0) cell.set("move_id", it->second.move_id);
        if (!it->second.preview_label.empty()) cell.set("preview_label", it->second.preview_label);
      }
    }
  }

  Value list = Value::make_list();
  for (std::int64_t b : active) list.push_back(b);
  // Set even when it is empty. Its presence tells render_operation_sheet_with_grid that the marks
  // are already in place, and tells render_grid_html to leave out the other boxes, so an empty
  // list means that no box is drawn.
  grid_state.set("active_boxes", std::move(list));
  return grid_state;
}

// Draws the boxes of a grid state as one section, or returns an empty text when there is nothing
// to draw, so the caller can append the result without a check. A state without active_boxes shows
// all its boxes.
std::string render_grid_html(const Value& grid_state) {
  const Value& boxes = grid_state.get("boxes");
  if (!boxes.is_list() || boxes.size() == 0) return "";
  const Value* active_list = grid_state.find("active_boxes");
  std::set<std::int64_t> active;
  if (active_list && active_list->is_list())
    for (const Value& b : active_list->as_list())
      if (auto n = to_int(b)) active.insert(*n);

  // Worked out once, since all boxes share one layout; a missing column count reads as 9, the same
  // default as in sheet_grid_geometry.
  const std::string style_vars = grid_style_vars(to_int(grid_state.get("cols")).value_or(9));
  const std::string missing_color = resolve_theme_token("sheet-grid-border", ThemeMode::Light, "#8fa4ba");
  std::string body;
  for (const Value& box : boxes.as_list()) {
    auto number = to_int(box.get("box_number"));
    // Under a list of active boxes, a box without a readable number cannot be matched and is left
    // out.
    if (active_list && (!number || !active.count(*number))) continue;
    const std::string label = str_or_empty(box.get("box_label"));
    const std::string tag = str_or_empty(box.get("box_tag"));
    body += "<div class=\"grid-box\">\n<div class=\"grid-box-header\">";
    body += "<span class=\"grid-box-title\">" + html_escape("BOX " + sheet_box_title(label)) + "</span>";
    // The visible tag is put on one line to fit the narrow header, where the style may also cut it
    // off; the title attribute keeps the full text with its line breaks.
    if (!is_blank(tag)) {
      body += "<span class=\"grid-box-tag\" title=\"" + html_escape(tag) + "\">" + html_escape(one_line(tag)) +
              "</span>";
    }
    body += "<span class=\"grid-box-badge\">#" + html_escape(str_or_empty(box.get("box_number"))) + "</span>";
    body += "</div>\n<div class=\"sheet-grid\" style=\"" + style_vars + "\">\n";
    const Value& cells = box.get("cells");
    if (cells.is_list())
      for (const Value& cell : cells.as_list()) body += render_cell(cell, missing_color) + "\n";
    body += "</div>\n</div>\n";
  }
  // All boxes may have been filtered out above; the heading is then dropped too, instead of
  // standing over an empty section.
  if (body.empty()) return "";
  return "<section class=\"grid-section\">\n<h2 class=\"section-title\">" +
         html_escape(tr("print.gridSectionTitle", "Visual Guide - Box Layout")) +
         "</h2>\n<div class=\"grid-boxes\">\n" + body + "</div>\n</section>\n";
}

// Swaps the fixed colours of the style sheet for those of the light theme. Only the contents of
// style elements are changed: record texts, and the record colours in style attributes, are copied
// as they are even where they look like one of the fixed colours.
std::string apply_sheet_theme_colors(std::string_view html) {
  struct Substitution {
    std::string_view fixed;
    const char* token;
  };
  // Several fixed colours may share a token, such as the two greys of muted text. A colour used in
  // the style sheet but not listed here keeps its fixed value.
  static constexpr std::array<Substitution, 26> table{{
      {"#666", "sheet-text-muted"},
      {"#6b7280", "sheet-text-muted"},
      {"#1f2937", "sheet-text-primary"},
      {"#fff", "sheet-bg"},
      {"#9ca3af", "status-muted"},
      {"#f9fafb", "sheet-section-bg"},
      {"#f3f4f6", "sheet-chip-rollback-bg"},
      {"#e5e7eb", "sheet-border"},
      {"#d1d5db", "sheet-border"},
      {"#fef3c7", "sheet-chip-takeout-bg"},
      {"#f59e0b", "sheet-action-takeout"},
      {"#92400e", "sheet-tip-title"},
      {"#78350f", "sheet-tip-text"},
      {"#dbeafe", "sheet-chip-move-bg"},
      {"#ede9fe", "sheet-chip-add-bg"},
      {"#cffafe", "sheet-chip-edit-bg"},
      {"#0f1a2a", "sheet-grid-bg"},
      {"#36506d", "sheet-grid-border"},
      {"#c6dbf3", "sheet-grid-text"},
      {"#1a2a40", "sheet-grid-empty-bg"},
      {"#86a0bb", "sheet-grid-empty-text"},
      {"rgba(0, 0, 0, 0.7)", "sheet-grid-overlay-bg"},
      {"rgba(34, 197, 94, 0.25)", "preview-add-bg"},
      {"rgba(239, 68, 68, 0.25)", "preview-takeout-bg"},
      {"rgba(99, 179, 255, 0.2)", "preview-move-source-bg"},
      {"rgba(99, 179, 255, 0.35)", "preview-move-target-bg"},
  }};
  // Resolved once up front, not at every match; the fixed colour itself is passed as the fallback.
  std::array<std::string, table.size()> values;
  for (std::size_t i = 0; i < table.size(); ++i)
    values[i] = resolve_theme_token(table[i].token, ThemeMode::Light, table[i].fixed);

  auto is_word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  };
  // One pass, first entry wins: a replaced colour is never replaced again,
  // and "#fff" never eats the start of a longer colour.
  auto substitute = [&](std::string_view css) {
    std::string out;
    out.reserve(css.size());
    std::size_t i = 0;
    while (i < css.size()) {
      bool done = false;
      // Table entries start with "#" or with the "r" of "rgba", so the table is searched only at
      // these two characters.
      if (css[i] == '#' || css[i] == 'r') {
        for (std::size_t k = 0; k < table.size(); ++k) {
          std::string_view fixed = table[k].fixed;
          // Near the end of the text the comparison sees fewer characters than the entry has and
          // reports a difference, so no separate length check is needed.
          if (css.compare(i, fixed.size(), fixed) != 0) continue;
          std::size_t end = i + fixed.size();
          // A hex colour must end where the entry ends: "#666;" is replaced, "#6666" is not. The
          // rgba entries close with a bracket and need no such test.
          if (fixed.front() == '#' && end < css.size() && is_word(css[end])) continue;
          out += values[k];
          // Goes on behind the match, so the inserted text is not searched.
          i = end;
          done = true;
          break;
        }
      }
      if (!done) out += css[i++];
    }
    return out;
  };

  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    // A "<" in a record text was written as an entity by html_escape, so such a text cannot be
    // taken for the start of a style element.
    std::size_t open = html.find("<style", pos);
    if (open == std::string_view::npos) break;
    std::size_t content = html.find('>', open);
    if (content == std::string_view::npos) break;
    ++content;
    std::size_t close = html.find("</style>", content);
    if (close == std::string_view::npos) break;
    // Copies what lies before the style text, including the opening tag itself.
    out.append(html.substr(pos, content - pos));
    out += substitute(html.substr(content, close - content));
    // Stops in front of the closing tag, which is copied with the next stretch or with the rest at
    // the end.
    pos = close;
  }
  // Also the way out of the early breaks: with no style element left, or one that is not closed,
  // the remaining text is kept unchanged.
  out.append(html.substr(pos));
  return out;
}

// Works out a table row from the item alone. render_operation_sheet_with_grid starts from it and
// lays the window's own row over it by key, so the keys returned here must be the ones read there.
Value build_sheet_fallback_row(const Value& item, const Value& layout) {
  const std::string action = item_action(item);
  const Value& payload = item.get("payload");
  const Value& box = item.get("box");

  std::string target;
  // A rollback concerns a whole backup and not a slot, so it has no target.
  if (action == "rollback") {
    target = "-";
  } else if (action == "add") {
    target = positions_with_rest(box, add_positions(item), layout);
  } else {
    target = format_box_position_display(box, item.get("position"), layout);
    if (action == "move") {
      const Value& to_box_v = item.contains("to_box") ? item.get("to_box") : payload.get("to_box");
      const Value& to_pos_v = item.contains("to_position") ? item.get("to_position") : payload.get("to_position");
      // A target box that is not a positive number means the move stays in the box it starts from,
      // as in the marks on the grid.
      Value target_box = positive_int(to_box_v) ? to_box_v : box;
      target += " -> " + format_box_position_display(target_box, to_pos_v, layout);
    }
  }

  // Three keys may hold the date, tried in this order; "-" stands for none.
  std::string date = or_dash(first_non_empty(payload, {"date_str", "stored_at", "frozen_at"}));

  std::vector<std::string> parts;
  // A rollback has no field changes to list. It shows the event it goes back to, time before
  // action, and the backup's file name without its folders.
  if (action == "rollback") {
    const Value& event = payload.get("source_event");
    std::string source;
    for (const char* key : {"timestamp", "action"}) {
      std::string text = trimmed_str(event.get(key));
      if (!text.empty()) source += (source.empty() ? "" : " ") + text;
    }
    if (!source.empty()) parts.push_back("source=" + source);
    std::string backup = file_name_of(trimmed_str(payload.get("backup_path")));
    if (!backup.empty()) parts.push_back("backup=" + backup);
  } else if (const Value& fields = payload.get("fields"); fields.is_map()) {
    for (const auto& entry : fields.as_map()) {
      // Empty values are left out, so the column lists only fields that are given something, for
      // instance "a=1; b=2".
      if (!is_non_empty_value(entry.value)) continue;
      parts.push_back(std::string(entry.key()) + "=" + str_or_empty(entry.value));
    }
  }
  std::string changes;
  for (const std::string& p : parts) changes += (changes.empty() ? "" : "; ") + p;

  // An item without a row from the window is shown as ready and not blocked, since nothing here
  // checks whether it can be carried out.
  return vmap({{"action_norm", action},
               {"action", ascii_upper(action)},
               {"target", target},
               {"date", date},
               {"changes", or_dash(changes)},
               {"changes_detail", ""},
               {"status", tr("operations.planStatusReady", "Ready")},
               {"status_detail", ""},
               {"status_blocked", false}});
}

std::string render_operation_sheet_with_grid(const Value& items, const Value& grid_state, const Value& table_rows,
                                             const Value& layout) {
  // Without a grid state there is nothing to draw and the simple sheet lists the operations
  // instead; without items, that same call makes the page with the "nothing to display" message.
  if (!items.is_list() || items.size() == 0 || !grid_state.is_map() || grid_state.size() == 0)
    return render_operation_sheet(items, layout);

  // A state that has active_boxes was marked before and is used as it is, even if its marks were
  // made from other items than the ones passed here.
  const Value marked = grid_state.contains("active_boxes") ? grid_state : apply_operation_markers_to_grid(grid_state, items);
  const std::string today = today_text();
  const std::string title = tr("print.title", "Cryo Operation Preview & Guide") + " - " + today;
  const ActionCounts counts = count_actions(items);

  std::string css = base_css() + grid_css();
  std::string html = document_open(title, css);
  html += render_header(title, static_cast<std::int64_t>(items.size()), today);
  // May add nothing at all, when no active box is in the state; the summary then follows the
  // header directly.
  html += render_grid_html(marked);
  html += render_summary(counts);

  html += "<table class=\"ops\">\n<colgroup><col style=\"width: 18%\"><col style=\"width: 24%\">"
          "<col style=\"width: 16%\"><col style=\"width: 26%\"><col style=\"width: 16%\"></colgroup>\n<thead><tr>";
  html += "<th>" + html_escape(tr("operations.colAction", "Action")) + "</th>";
  html += "<th>" + html_escape(tr("operations.colPosition", "Target")) + "</th>";
  html += "<th>" + html_escape(tr("operations.date", "Date")) + "</th>";
  html += "<th>" + html_escape(tr("operations.colChanges", "Changes")) + "</th>";
  html += "<th>" + html_escape(tr("operations.colStatus", "Status")) + "</th>";
  html += "</tr></thead>\n<tbody>\n";
  const List& list = items.as_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    Value row = build_sheet_fallback_row(list[i], layout);
    // Rows are paired with items by index, so table_rows has to be in the order of the items. An
    // entry that is not a map leaves the row worked out from the item.
    const Value& given = table_rows.at(i);
    if (given.is_map()) {
      for (const auto& entry : given.as_map()) {
        if (entry.key() == "status_blocked") continue;
        // Only values that are not empty replace the fallback, so a partly filled row keeps the
        // worked-out target or date where it has none of its own.
        if (is_non_empty_value(entry.value)) row.set(entry.key(), entry.value);
      }
    }
    // Read from the given row directly, through truthy; the flag in the fallback row plays no part
    // in the page, which is why the loop above passes over it.
    const bool blocked = given.is_map() && truthy(given.get("status_blocked"));
    const std::string changes = or_dash(str_or_empty(row.get("changes")));
    const std::string changes_detail = str_or_empty(row.get("changes_detail"));
    const std::string status_detail = str_or_empty(row.get("status_detail"));
    html += "<tr>";
    html += "<td>" + html_escape(or_dash(str_or_empty(row.get("action")))) + "</td>";
    html += "<td class=\"mono\">" + html_escape(or_dash(str_or_empty(row.get("target")))) + "</td>";
    html += "<td>" + html_escape(or_dash(str_or_empty(row.get("date")))) + "</td>";
    html += "<td";
    // The tooltip is added only if it says more than the cell already shows.
    if (!is_blank(changes_detail) && changes_detail != changes) html += " title=\"" + html_escape(changes_detail) + "\"";
    html += ">" + html_escape(changes) + "</td>";
    html += "<td";
    if (blocked) html += " class=\"status-blocked\"";
    if (!is_blank(status_detail)) html += " title=\"" + html_escape(status_detail) + "\"";
    html += ">" + html_escape(or_dash(str_or_empty(row.get("status")))) + "</td>";
    html += "</tr>\n";
  }
  html += "</tbody>\n</table>\n";
  html += render_footer();
  // Only this sheet carries the script that fits the page to the window; the simple one is shown
  // at its natural size.
  html += document_close(true);
  // Has to be the last step, when the style text is complete inside the page.
  return apply_sheet_theme_colors(html);
}

// The sheet without drawings: one section per action, in the order of ACTIONS, with a box to tick
// and room for time and initials on every row.
std::string render_operation_sheet(const Value& items, const Value& layout) {
  const std::string today = today_text();
  const std::string fallback_title = tr("print.fallbackTitle", "Cryo Operation Sheet");
  // An empty plan gives a complete page with a message, without date, summary or footer, so the
  // caller can show the result like any other.
  if (!items.is_list() || items.size() == 0) {
    std::string html = document_open(fallback_title, base_css());
    html += "<header class=\"sheet-header\"><div class=\"header-main\"><h1>" + html_escape(fallback_title) +
            "</h1></div></header>\n";
    html += "<p class=\"empty-message\">" + html_escape(tr("print.emptyMessage", "No operations to display.")) +
            "</p>\n";
    html += document_close(false);
    return apply_sheet_theme_colors(html);
  }

  const std::string title = fallback_title + " - " + today;
  std::string html = document_open(title, base_css() + simple_css());
  html += render_header(title, static_cast<std::int64_t>(items.size()), today);
  html += render_summary(count_actions(items));

  // Declared outside the sections so that numbering runs on: after three takeouts, the first move
  // is number 4.
  std::int64_t number = 0;
  for (const ActionInfo& info : ACTIONS) {
    // Pointers into the caller's list; sorting them leaves the items and their order in the plan
    // alone.
    std::vector<const Value*> group;
    for (const Value& item : items.as_list())
      if (item_action(item) == info.action) group.push_back(&item);
    if (group.empty()) continue;
    auto sort_key = [](const Value* item) {
      // Numbers are compared as numbers, so box 2 comes before box 10. A missing or unreadable
      // value counts as 0 and goes to the front, which also applies to the position of an add that
      // has only a list of positions.
      return std::make_pair(to_int(item->get("box")).value_or(0), to_int(item->get("position")).value_or(0));
    };
    // Stable, so items with the same box and position keep the order they have in the plan.
    std::stable_sort(group.begin(), group.end(),
                     [&](const Value* a, const Value* b) { return sort_key(a) < sort_key(b); });

    html += "<section class=\"action-section action-" + std::string(info.action) + "\">\n";
    html += "<div class=\"section-head\"><span class=\"action-badge\">" +
            html_escape(tr(info.name_key, info.name_default)) + "</span>";
    html += "<span class=\"action-count\">" +
            html_escape(tr("print.actionCount", "{count} operations",
                           vmap({{"count", static_cast<std::int64_t>(group.size())}}))) +
            "</span>";
    html += "<span class=\"action-desc\">" + html_escape(tr(info.desc_key, info.desc_default)) + "</span></div>\n";
    html += "<table class=\"ops\">\n<colgroup><col style=\"width: 6%\"><col style=\"width: 7%\">"
            "<col style=\"width: 25%\"><col style=\"width: 26%\"><col style=\"width: 20%\"><col style=\"width: 16%\">"
            "</colgroup>\n<thead><tr>";
    html += "<th>" + html_escape(tr("print.colNum", "#")) + "</th>";
    html += "<th>" + html_escape(tr("print.colDone", "Done")) + "</th>";
    html += "<th>" + html_escape(tr("print.colLocation", "Location")) + "</th>";
    html += "<th>" + html_escape(tr("print.colSample", "Sample")) + "</th>";
    html += "<th>" + html_escape(tr("print.colNotes", "Notes")) + "</th>";
    html += "<th>" + html_escape(tr("print.colConfirmation", "Confirmation")) + "</th>";
    html += "</tr></thead>\n<tbody>\n";
    for (const Value* item : group) {
      ++number;
      const std::string n = std::to_string(number);
      std::string id = trimmed_str(item->get("record_id"));
      // A record that is still to be added has no id yet and shows a word in its place.
      if (id.empty()) id = tr("print.sampleIdNew", "NEW");
      html += "<tr>";
      html += "<td>" + n + "</td>";
      // The running number makes the id of each checkbox unique within the page.
      html += "<td class=\"done\"><input type=\"checkbox\" id=\"op" + n + "\"></td>";
      // Inserted without html_escape, because simple_location returns finished markup; escaping it
      // here would print the arrow and the cross-box span as text.
      html += "<td class=\"mono\">" + simple_location(*item, info.action, layout) + "</td>";
      html += "<td><div>" + html_escape(simple_sample(*item)) + "</div><div class=\"sample-id\">" +
              html_escape(tr("print.sampleIdLabel", "ID: {id}", vmap({{"id", id}}))) + "</div></td>";
      html += "<td>" + html_escape(str_or_empty(item->get("payload").get("fields").get("note"))) + "</td>";
      html += "<td class=\"confirm\"><div>" + html_escape(tr("print.confirmTime", "Time: _______")) +
              "</div><div>" + html_escape(tr("print.confirmInit", "Init: _______")) + "</div></td>";
      html += "</tr>\n";
    }
    html += "</tbody>\n</table>\n</section>\n";
  }
  html += render_footer();
  html += document_close(false);
  return apply_sheet_theme_colors(html);
}

}  // namespace tundrel
