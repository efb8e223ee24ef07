/*
 * Works out what a grid cell displays as plain values, and compares signatures to tell whether it
 * must be painted again. build_cell_state looks the key up with OverviewData::record_at and then
 * takes one of two paths: a record supplies label, colour, tooltip and search text, while an empty
 * cell uses its position or the preview of a pending add. The resulting CellState feeds
 * choose_cell_label and cell_accessible_name. render_signature gathers the inputs behind a cell's
 * look, and render_signature_matches tests a stored signature against the current ones. The
 * records OverviewData points to must still be alive during these calls.
 */
#include "app_gui/overview/overview_cells.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "app_gui/i18n.h"
#include "app_gui/theme_colors.h"
#include "lib/base/helpers.h"
#include "lib/document/box_layout.h"
#include "lib/document/field_definitions.h"

namespace tundrel::overview {

namespace {

// A record's value as it is shown: "" for absent and null.
std::string value_text(const Value& record, std::string_view key) {
  if (key.empty()) return {};
  const Value* v = record.find(key);
  return v ? str_or_empty(*v) : std::string();
}

using FieldLabels = std::vector<std::pair<std::string, std::string>>;

// The first match wins, and a key without a label stands for itself. The result is a view into
// labels or key, so it must not outlive either.
std::string_view label_in(const FieldLabels& labels, std::string_view key) {
  for (const auto& [k, label] : labels)
    if (k == key) return label;
  return key;
}

void append_part(std::string& out, std::string_view part) {
  // Skipping empty parts keeps double blanks out of the search text.
  if (part.empty()) return;
  if (!out.empty()) out += ' ';
  out += part;
}

// Unlike append_part this writes the line even for an empty value, so callers filter or substitute
// "-" first.
void append_line(std::string& out, std::string_view label, std::string_view value) {
  if (!out.empty()) out += '\n';
  out += label;
  out += ": ";
  out += value;
}

void fill_occupied(CellState& s, const OverviewData& data, const Value& record) {
  s.is_empty = false;
  s.occupied_font = true;
  const Value& id = record.get("id");
  // An id that does not read as an integer becomes 0 here, while the tooltip below shows the id's
  // own text.
  s.record_id = to_int(id).value_or(0);

  s.display_key_value = value_text(record, data.display_key);
  s.color_key_value = value_text(record, data.color_key);
  // Only an empty value falls back to the position here. A value made of blanks is kept, and
  // choose_cell_label replaces it with the position later.
  s.display_label_full = s.display_key_value.empty() ? s.position_label : s.display_key_value;
  s.color = s.color_key_value.empty() ? std::string(NEUTRAL_CELL_COLOR) : cell_color(s.color_key_value);

  // The compact form "box:position" with the position already shown above.
  const std::string compact = box_identity_label(s.key.box, data.layout) + ":" + s.position_label;
  const Value& date = record_date(record);
  const std::string date_text = str_or_empty(date);

  // Data put together by hand may carry the definitions without their labels.
  FieldLabels derived;
  // derived must live as long as labels, which may refer to it.
  if (data.field_labels.empty() && data.effective_fields.size() > 0) derived = field_labels_of(data.effective_fields);
  const FieldLabels& labels = derived.empty() ? data.field_labels : derived;

  std::string& tip = s.tooltip;
  tip.reserve(128);
  const std::string id_text = str_or_empty(id);
  append_line(tip, t("overview.tooltipId"), is_blank(id_text) ? std::string("-") : id_text);
  append_line(tip, t("overview.tooltipPos"), compact);
  if (!s.display_key_value.empty()) append_line(tip, label_in(labels, data.display_key), s.display_key_value);
  // When one field serves as both display and colour key, it gets a single line.
  if (!s.color_key_value.empty() && data.color_key != data.display_key)
    append_line(tip, label_in(labels, data.color_key), s.color_key_value);
  for (const auto& [key, label] : labels) {
    if (key == data.display_key || key == data.color_key) continue;
    const std::string value = value_text(record, key);
    if (is_blank(value)) continue;
    append_line(tip, label, value);
  }
  append_line(tip, t("overview.tooltipDate"), date_text.empty() ? std::string("-") : date_text);

  std::string search;
  search.reserve(64);
  append_part(search, std::to_string(s.key.box));
  append_part(search, std::to_string(s.key.position));
  append_part(search, compact);
  append_part(search, s.position_label);
  append_part(search, date_text);
  // Walks the record itself rather than the labels, so values of fields without a definition can
  // be found too. The box and position were added above in both raw and display form.
  if (record.is_map())
    for (const auto& entry : record.as_map()) {
      const std::string_view key = entry.key();
      if (key == "id" || is_structural_field_key(key)) continue;
      append_part(search, str_or_empty(entry.value));
    }
  s.search_text = search_lower(search);
}

void fill_empty(CellState& s, const OverviewData& data, const OperationMarker* marker) {
  // Only an add marker changes an empty cell's text; other marker types leave it showing its
  // position.
  const std::string preview = marker && marker->type == MARKER_ADD ? marker->preview_label : std::string();
  s.occupied_font = !preview.empty();
  s.display_label_full = preview.empty() ? s.position_label : preview;
  s.display_key_value = preview;
  s.tooltip = t("overview.emptyCellTooltip",
                vmap({{"box", box_to_display(s.key.box, data.layout)}, {"position", s.position_label}}));

  // These words are fixed English, not translated. Box 2, position 5 with the label "A5" and no
  // preview gives "empty box 2 position 5 a5".
  std::string search = "empty";
  append_part(search, "box " + std::to_string(s.key.box));
  append_part(search, "position " + std::to_string(s.key.position));
  append_part(search, s.position_label);
  append_part(search, preview);
  s.search_text = search_lower(search);
}

}  // namespace

std::string search_lower(std::string_view text) {
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
  // there and pass as ASCII.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_lower(text);
  const QByteArray lowered = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toUtf8();
  return std::string(lowered.constData(), static_cast<std::size_t>(lowered.size()));
}

CellState build_cell_state(const OverviewData& data, const CellKey& key, const OperationMarker* marker) {
  CellState s;
  s.key = key;
  // Must be set before either fill function runs, since both read it for labels and search text.
  s.position_label = pos_to_display(key.position, data.layout);
  if (const Value* record = data.record_at(key))
    fill_occupied(s, data, *record);
  else
    fill_empty(s, data, marker);
  return s;
}

CellLabel choose_cell_label(const CellState& state, int cell_short_side) {
  if (state.is_empty) return CellLabel{state.display_label_full, false};
  // With the limit of 52, a cell of 51 shows its position and one of 52 its full label.
  const bool full = !is_blank(state.display_label_full) && cell_short_side >= FULL_LABEL_MIN_SIDE;
  if (!full) return CellLabel{state.position_label, false};
  return CellLabel{state.display_label_full, state.display_label_full != state.position_label};
}

std::string cell_accessible_name(const OverviewData& data, const CellState& state) {
  const std::string box = box_to_display(state.key.box, data.layout);
  if (state.is_empty) return t("overview.cellAccessibleEmpty", vmap({{"box", box}, {"position", state.position_label}}));
  const std::string id = state.record_id ? std::to_string(*state.record_id) : std::string("-");
  std::string name = t("overview.cellAccessibleRecord",
                       vmap({{"box", box}, {"position", state.position_label}, {"id", id},
                             {"label", state.display_key_value}}));
  // No display value leaves a trailing blank where the label would be.
  const std::string_view trimmed = trim_text(name);
  // Copied out because the view does not own its text and name ends with this function.
  return std::string(trimmed);
}

namespace {

// A reloaded record almost always lists its keys in the same order: compare in
// order first and only then regardless of order.
bool same_record(const Value& a, const Value& b) { return a.identical(b) || a == b; }

}  // namespace

// The record comes last, so a difference in the cheaper fields spares the deep comparison.
bool RenderSignature::operator==(const RenderSignature& o) const {
  return key == o.key && rows == o.rows && cols == o.cols && selected == o.selected && active == o.active &&
         edges == o.edges && move_id == o.move_id && indexing == o.indexing && display_key == o.display_key &&
         color_key == o.color_key && marker_type == o.marker_type && preview_label == o.preview_label &&
         same_record(record, o.record);
}

RenderSignature render_signature(const OverviewData& data, const CellKey& key, bool selected, bool active,
                                 unsigned edges, const OperationMarker* marker) {
  RenderSignature sig;
  sig.key = key;
  sig.rows = data.rows;
  sig.cols = data.cols;
  sig.indexing = data.indexing;
  sig.display_key = data.display_key;
  sig.color_key = data.color_key;
  sig.selected = selected;
  sig.active = active;
  sig.edges = edges;
  // Without a marker the three fields keep their defaults, "", 0 and "", which
  // render_signature_matches relies on.
  if (marker) {
    sig.marker_type = marker->type;
    sig.move_id = marker->move_id;
    sig.preview_label = marker->preview_label;
  }
  if (const Value* record = data.record_at(key)) sig.record = *record;
  return sig;
}

// Must test the same fields as RenderSignature::operator==. A field added to the signature has to
// be added in both places and in render_signature, or a changed cell could pass as unchanged.
bool render_signature_matches(const RenderSignature& sig, const OverviewData& data, const CellKey& key,
                              bool selected, bool active, unsigned edges, const OperationMarker* marker) {
  if (sig.key != key || sig.rows != data.rows || sig.cols != data.cols || sig.selected != selected ||
      sig.active != active || sig.edges != edges)
    return false;
  if (sig.indexing != data.indexing || sig.display_key != data.display_key || sig.color_key != data.color_key)
    return false;
  if (marker) {
    if (sig.marker_type != marker->type || sig.move_id != marker->move_id || sig.preview_label != marker->preview_label)
      return false;
  } else if (!sig.marker_type.empty() || sig.move_id != 0 || !sig.preview_label.empty()) {
    return false;
  }
  const Value* record = data.record_at(key);
  // A null stored record stands for an empty cell, so a cell that has just been emptied or filled
  // does not match.
  return record ? same_record(sig.record, *record) : sig.record.is_null();
}

int base_cell_size(int rows, int cols) {
  // The 1 keeps the division below from dividing by zero when both counts are 0.
  const int longest = std::max({rows, cols, 1});
  // Integer division, then the limits: 5 x 5 gives 75, cut to 45; 10 x 10 gives 37.
  return std::max(30, std::min(45, 375 / longest));
}

int zoomed_cell_size(int base, double zoom) {
  // Base 41 at zoom 1.5 gives 61.5, so 61; at zoom 0.25 it gives 10 and is raised to 12.
  return std::max(12, static_cast<int>(std::trunc(static_cast<double>(base) * zoom)));
}

std::pair<int, int> zoomed_font_sizes(double zoom) {
  // Each size has its own floor: zoom 1.5 gives 19 and 18, zoom 0.5 gives 6 and 6, raised to 9 and
  // 8.
  return {std::max(9, static_cast<int>(std::trunc(13.0 * zoom))), std::max(8, static_cast<int>(std::trunc(12.0 * zoom)))};
}

}  // namespace tundrel::overview
