// Positions in Tool API responses are display text ("5", or "A5" in
// alphanumeric indexing), never internal integers. Rendering always builds a
// new tree: a response may hold values taken from a cached, shared document,
// which must never change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// Keys whose value is one position.
inline constexpr std::string_view POSITION_SCALAR_KEYS[] = {
    "position",          "old_position",        "new_position",         "current_position",   "from_position",
    "to_position",       "position_before",     "position_after",       "remaining_position", "swap_old_position",
    "swap_new_position", "swap_position_before", "swap_position_after"};
// Keys whose value is a list of positions.
inline constexpr std::string_view POSITION_LIST_KEYS[] = {"positions", "empty_positions"};
// A mapping from box key to a list of positions.
inline constexpr std::string_view OCCUPANCY_KEY = "occupancy";

bool is_position_scalar_key(std::string_view key);
bool is_position_list_key(std::string_view key);

// Walks mappings and lists: an integer under a position key becomes its shown
// text for the layout; null and other values stay as they are. An empty (or
// null) layout renders plain numbers as text.
Value format_positions_in_payload(const Value& payload, const Value& layout);
// The same on a payload the caller owns and gives away.
Value format_positions_in_payload(Value&& payload, const Value& layout);

// The rendering of format_positions_in_payload for one layout, for callers
// that render many trees or build large ones: the shown text of a position is
// made once and copied after, and a tree can be rendered while it is copied.
// The layout must outlive the renderer (it is not copied).
class PositionRenderer {
 public:
  explicit PositionRenderer(const Value& layout);
  explicit PositionRenderer(const Value&& layout) = delete;

  // The shown text of one position.
  Value shown(std::int64_t position);
  // What format_positions_in_payload gives for `node`, in place.
  void render(Value& node);
  // What format_positions_in_payload gives for a copy of `node`, in one walk.
  Value rendered_copy(const Value& node);

 private:
  void render_entry(std::string_view key, Value& value);
  Value rendered_entry(std::string_view key, const Value& value);
  Value rendered_list(const Value& list);

  const Value& layout_;
  std::vector<Value> shown_;  // by position - 1; null until first asked for
};

class FileStore;

// With the `box_layout` of the document at yaml_path, loaded read-only from
// the store; a failed load renders with an empty layout.
Value format_positions_in_payload(FileStore& store, const Value& payload, const fs::path& yaml_path);

// meta.box_layout of a document, or the shared null.
const Value& document_layout(const Value& document);

}  // namespace tundrel
