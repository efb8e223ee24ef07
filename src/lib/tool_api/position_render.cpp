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

// Only integers are positions; true/false, texts and reals stay as they are.
void render_position(Value& v, const Value& layout) {
  if (v.is_int()) v = Value(pos_to_display(v.as_int(), layout));
}

void render_list(Value& v, const Value& layout) {
  for (Value& item : v.as_list()) render_position(item, layout);
}

void walk(Value& node, const Value& layout);

void render_entry(std::string_view key, Value& value, const Value& layout) {
  if (is_position_scalar_key(key)) {
    render_position(value, layout);
  } else if (is_position_list_key(key) && value.is_list()) {
    render_list(value, layout);
  } else if (key == OCCUPANCY_KEY && value.is_map()) {
    for (auto& box : value.as_map())
      if (box.value.is_list()) render_list(box.value, layout);
  } else {
    walk(value, layout);
  }
}

void walk(Value& node, const Value& layout) {
  if (node.is_map()) {
    for (auto& e : node.as_map()) render_entry(e.key(), e.value, layout);
  } else if (node.is_list()) {
    for (Value& item : node.as_list()) walk(item, layout);
  }
}

}  // namespace

bool is_position_scalar_key(std::string_view key) { return in(POSITION_SCALAR_KEYS, key); }
bool is_position_list_key(std::string_view key) { return in(POSITION_LIST_KEYS, key); }

Value format_positions_in_payload(Value&& payload, const Value& layout) {
  static const Value kEmptyLayout = Value::make_map();
  const Value& effective = layout.is_map() ? layout : kEmptyLayout;
  Value out = std::move(payload);
  walk(out, effective);
  return out;
}

Value format_positions_in_payload(const Value& payload, const Value& layout) {
  Value copy = payload;
  return format_positions_in_payload(std::move(copy), layout);
}

Value format_positions_in_payload(FileStore& store, const Value& payload, const fs::path& yaml_path) {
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
