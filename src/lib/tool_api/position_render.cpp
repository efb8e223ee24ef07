/*
 * Turns integer positions inside a response tree into the text shown to users, choosing by key
 * name which integers are positions. One walk changes a tree in place (render with render_entry)
 * and a parallel one builds a changed copy (rendered_copy with rendered_entry and rendered_list);
 * both must treat a given key and value alike. Both take their texts from shown, which fills a
 * per-renderer cache. The free functions wrap a short-lived renderer around a single payload.
 */
#include "lib/tool_api/position_render.h"

#include <algorithm>

#include "lib/document/box_layout.h"
#include "lib/store/file_store.h"

namespace tundrel {

namespace {

template <std::size_t N>
bool in(const std::string_view (&keys)[N], std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

template <std::size_t N>
constexpr bool all_hold_position(const std::string_view (&keys)[N]) {
  // Evaluated at compile time by the static_assert below, so adding a listed key without
  // "position" in it fails the build instead of being missed by the shortcut in kind_of.
  for (std::string_view k : keys)
    if (k.find("position") == std::string_view::npos) return false;
  return true;
}
// Lets most keys (ids, boxes, field names) skip the key lists.
static_assert(all_hold_position(POSITION_SCALAR_KEYS) && all_hold_position(POSITION_LIST_KEYS));

enum class KeyKind { other, scalar, list, occupancy };

KeyKind kind_of(std::string_view key) {
  // "position" has 8 characters, so a shorter key cannot contain it and skips the search;
  // "occupancy" lacks the word and is compared separately at the end.
  if (key.size() >= 8 && key.find("position") != std::string_view::npos) {
    if (is_position_scalar_key(key)) return KeyKind::scalar;
    if (is_position_list_key(key)) return KeyKind::list;
    return KeyKind::other;
  }
  return key == OCCUPANCY_KEY ? KeyKind::occupancy : KeyKind::other;
}

const Value& effective_layout(const Value& layout) {
  // The renderer keeps a reference to what is returned here, so the fallback must be a static; a
  // local map would leave that reference dangling.
  static const Value kEmptyLayout = Value::make_map();
  return layout.is_map() ? layout : kEmptyLayout;
}

// Positions past this are shown without being remembered.
constexpr std::int64_t kMaxRememberedPosition = 4096;

}  // namespace

bool is_position_scalar_key(std::string_view key) { return in(POSITION_SCALAR_KEYS, key); }
bool is_position_list_key(std::string_view key) { return in(POSITION_LIST_KEYS, key); }

PositionRenderer::PositionRenderer(const Value& layout) : layout_(effective_layout(layout)) {}

Value PositionRenderer::shown(std::int64_t position) {
  // Out-of-range positions bypass the cache: zero or less would wrap when turned into an index,
  // and a huge number would make the vector grow to match.
  if (position < 1 || position > kMaxRememberedPosition) return Value(pos_to_display(position, layout_));
  const auto i = static_cast<std::size_t>(position - 1);
  // Position 5 uses index 4, so a first request for it grows the cache to five entries, the other
  // new ones staying null until asked for.
  if (i >= shown_.size()) shown_.resize(i + 1);
  Value& text = shown_[i];
  if (text.is_null()) text = Value(pos_to_display(position, layout_));
  return text;
}

// Only integers are positions; true/false, texts and reals stay as they are.
void PositionRenderer::render_entry(std::string_view key, Value& value) {
  // A return means the value is finished; a break means the key's expected shape was not met, and
  // the value is walked like any other by render below.
  switch (kind_of(key)) {
    case KeyKind::scalar:
      // A non-integer under a scalar key is left whole: even a map there is not searched for
      // further positions.
      if (value.is_int()) value = shown(value.as_int());
      return;
    case KeyKind::list:
      if (!value.is_list()) break;
      for (Value& item : value.as_list())
        if (item.is_int()) item = shown(item.as_int());
      return;
    case KeyKind::occupancy:
      if (!value.is_map()) break;
      for (auto& box : value.as_map())
        if (box.value.is_list())
          for (Value& item : box.value.as_list())
            if (item.is_int()) item = shown(item.as_int());
      return;
    case KeyKind::other:
      break;
  }
  render(value);
}

void PositionRenderer::render(Value& node) {
  if (node.is_map()) {
    for (auto& e : node.as_map()) render_entry(e.key(), e.value);
  } else if (node.is_list()) {
    for (Value& item : node.as_list()) render(item);
  }
}

Value PositionRenderer::rendered_list(const Value& list) {
  const List& items = list.as_list();
  List out;
  out.reserve(items.size());
  for (const Value& item : items) out.push_back(item.is_int() ? shown(item.as_int()) : item);
  return Value(std::move(out));
}

Value PositionRenderer::rendered_entry(std::string_view key, const Value& value) {
  // Mirrors the cases of render_entry, so a change to one switch needs the same change in the
  // other.
  switch (kind_of(key)) {
    case KeyKind::scalar:
      return value.is_int() ? shown(value.as_int()) : value;
    case KeyKind::list:
      if (value.is_list()) return rendered_list(value);
      break;
    case KeyKind::occupancy:
      if (value.is_map()) {
        Map out;
        out.reserve(value.size());
        for (const auto& box : value.as_map())
          out.append(box.key(), box.value.is_list() ? rendered_list(box.value) : box.value);
        return Value(std::move(out));
      }
      break;
    case KeyKind::other:
      break;
  }
  return rendered_copy(value);
}

Value PositionRenderer::rendered_copy(const Value& node) {
  if (node.is_map()) {
    const Map& entries = node.as_map();
    Map out;
    // Entries are appended straight to the underlying vector, which keeps their order and relies
    // on the source map for unique keys.
    std::vector<Map::Entry>& copied = out.entries();
    copied.reserve(entries.size());
    for (const auto& e : entries) {
      // A scalar changes only when it is an integer under a position key:
      // every other entry is copied whole, its key with it.
      if (e.value.is_scalar() && !(e.value.is_int() && kind_of(e.key()) == KeyKind::scalar))
        copied.push_back(e);
      else
        copied.emplace_back(e.key(), rendered_entry(e.key(), e.value));
    }
    return Value(std::move(out));
  }
  if (node.is_list()) {
    const List& items = node.as_list();
    List out;
    out.reserve(items.size());
    for (const Value& item : items) out.push_back(rendered_copy(item));
    return Value(std::move(out));
  }
  return node;
}

Value format_positions_in_payload(Value&& payload, const Value& layout) {
  Value out = std::move(payload);
  PositionRenderer(layout).render(out);
  return out;
}

Value format_positions_in_payload(const Value& payload, const Value& layout) {
  // Copies, because the payload may share values with a document others still read.
  return PositionRenderer(layout).rendered_copy(payload);
}

Value format_positions_in_payload(FileStore& store, const Value& payload, const fs::path& yaml_path) {
  // Holds the loaded document until the rendering is done, since the layout passed on is a
  // reference into it.
  ValuePtr document;
  try {
    document = store.load_yaml(yaml_path, READONLY);
  } catch (const std::exception&) {
    document.reset();
  }
  return format_positions_in_payload(payload, document ? document_layout(*document) : Value::null_value());
}

const Value& document_layout(const Value& document) { return document.get("meta").get("box_layout"); }

}  // namespace tundrel
