// Tools that change a dataset's boxes as a whole: adding boxes, removing an
// empty one (keeping the gap or renumbering the boxes after it), a box's
// one-line tag, and the way positions are shown. Also the normalisation of
// box-layout requests shared by the write gate, the GUI and the agent.
//
// Requests are maps of the tools' own parameters:
//   tool_manage_boxes:            operation (or action), count (default 1), box, renumber_mode
//   tool_set_box_tag:             box, tag (default "")
//   tool_set_box_layout_indexing: indexing
// The calling channel, mode, backups and dry run come from the context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tool_api/error_codes.h"
#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

inline constexpr std::size_t BOX_TAG_MAX_LENGTH = 80;
inline constexpr std::string_view RENUMBER_KEEP_GAPS = "keep_gaps";
inline constexpr std::string_view RENUMBER_CONTIGUOUS = "renumber_contiguous";
// Renumbering refused because plan items staged for the dataset still name the old boxes.
using error_codes::PLAN_ITEMS_STAGED;

// --- Request normalisation ----------------------------------------------------

// "add"/"add_boxes"/"increase" -> "add", "remove"/"remove_box"/"delete" ->
// "remove" (trimmed, lower-cased); anything else nullopt.
std::optional<std::string> normalize_manage_boxes_operation(const Value& value);
// "keep_gaps"/"keep"/"gaps" and "renumber_contiguous"/"renumber"/"compact"/"reindex".
std::optional<std::string> normalize_manage_boxes_renumber_mode(const Value& value);

// An integer, or an issue {error_code, message, details}.
struct NormalizedNumber {
  std::optional<std::int64_t> value;
  Value issue;
};
// invalid_box: "box must be an integer" / "box must be >= 1" (details box).
NormalizedNumber normalize_positive_box_number(const Value& value);
// invalid_count: "count must be a positive integer" (details count).
NormalizedNumber normalize_manage_boxes_count(const Value& value);

// A normalised request, or the issue that refuses it.
struct NormalizedRequest {
  Value issue;    // null when the request is good
  Value request;  // the normalised request
  bool ok() const noexcept { return issue.is_null(); }
};
// {op, operation, renumber_mode (or null), count | box}.
NormalizedRequest normalize_manage_boxes_request(const Value& payload);
// {box, tag}: the tag trimmed ("" clears it).
NormalizedRequest normalize_box_tag_request(const Value& payload);
// {indexing}: "numeric" or "alphanumeric".
NormalizedRequest normalize_box_layout_indexing_request(const Value& payload);

// A text and, when it cannot be used, the reason.
struct NormalizedText {
  std::string value;
  std::string error;  // empty when the value is good
  bool ok() const noexcept { return error.empty(); }
};
// Null is ""; one line only; trimmed, at most BOX_TAG_MAX_LENGTH characters.
NormalizedText normalize_box_tag_value(const Value& value);
// "indexing is required" / "indexing must be one of: numeric, alphanumeric".
NormalizedText normalize_box_layout_indexing_value(const Value& value);

// Only entries whose key is one of the allowed boxes and whose tag is good
// and not empty; keys become the box number as text.
Value normalize_box_tags(const Value& mapping, const std::vector<std::int64_t>& allowed);

// --- Tools ----------------------------------------------------------------------

// How many plan items are staged for a dataset (the plan store's state). Box
// renumbering is refused while any are, since they name the old numbers.
using StagedPlanItemsProbe = std::function<std::size_t(const fs::path& yaml_path)>;

Value tool_manage_boxes(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx,
                        const StagedPlanItemsProbe& staged_plan_items = {});
Value tool_set_box_tag(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);
// Never rewrites stored positions; refuses alphanumeric for a layout whose
// rows cannot all be given letters.
Value tool_set_box_layout_indexing(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);

}  // namespace tundrel
