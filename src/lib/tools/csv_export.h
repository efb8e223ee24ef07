// The inventory as a CSV file: UTF-8 with a byte-order mark, standard quoting,
// CR LF line ends, box and position in columns of their own. Cells that a
// spreadsheet would run as a formula are written as text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/tool_api/tool_context.h"
#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// A text cell beginning with = + - @, a tab or a carriage return that is not a
// plain number gets a leading apostrophe; "-5" and "+1.5e3" stay as they are.
std::string csv_formula_guard(std::string_view cell);
// Standard quoting: quoted (with doubled quotes) when the cell holds a comma,
// a quote, CR or LF.
std::string csv_quote(std::string_view cell);

// Writes the document's records to output_path (made absolute; nothing else is
// written, no directory created) and gives {path, count, columns}. The file is
// replaced atomically, so a failed export leaves an earlier file whole.
// Throws on any error.
Value export_inventory_to_csv(const Value& document, const fs::path& output_path);

// request: {output_path}. Failures: invalid_output_path (before loading),
// load_failed, unsupported_box_fields, export_failed.
Value tool_export_inventory_csv(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx);

}  // namespace tundrel
