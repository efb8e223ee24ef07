/*
 * Turns a document's inventory into CSV text and puts it in a file. The tool entry point refuses
 * an empty path or one inside the datasets folder before it loads anything, then loads the
 * document read-only, checks its box fields and hands it to the exporter. The exporter builds the
 * table, joins it into one string in memory and writes that in a single atomic step. Each cell,
 * header cells included, passes through the formula guard and then the quoting.
 */
#include "lib/tools/csv_export.h"

#include <cstdio>

#include "lib/paths/app_storage.h"
#include "lib/document/field_definitions.h"
#include "lib/store/file_store.h"
#include "lib/platform/atomic_file.h"
#include "lib/base/text_utils.h"
#include "lib/tool_api/tool_response.h"
#include "lib/tools/overview_table.h"

namespace tundrel {

namespace {

// Compares with the ASCII digits directly, so the bytes of a UTF-8 character are fine here;
// std::isdigit does not allow negative char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [+-] digits [. digits] [e [+-] digits], or with the digits after the point only.
bool is_plain_number(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  // Digits on either side of the point count together: "5." and ".5" pass, while "-" and "+." have
  // none and fail.
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Anything left over makes it no number: "-5-3" stops at the second minus, so the guard treats
  // it as a possible formula.
  return i == t.size();
}

void append_row(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    // The guard must see the raw first character, so it runs before the quoting, which may put a
    // quote in front. "=A1,B1" becomes "'=A1,B1" with the apostrophe and is then quoted for its
    // comma.
    out += csv_quote(csv_formula_guard(cells[i]));
  }
  out += "\r\n";
}

}  // namespace

std::string csv_formula_guard(std::string_view cell) {
  if (cell.empty()) return std::string();
  const char c = cell.front();
  const bool risky = c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
  if (!risky || is_plain_number(cell)) return std::string(cell);
  std::string out;
  out.reserve(cell.size() + 1);
  out += '\'';
  out.append(cell);
  return out;
}

std::string csv_quote(std::string_view cell) {
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(cell);
  std::string out;
  out.reserve(cell.size() + 2);
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Value export_inventory_to_csv(const Value& document, const fs::path& output_path) {
  const fs::path target = fs::absolute(output_path).lexically_normal();
  static const Value empty_list = Value::make_list();
  const Value& inv = document.get("inventory");
  // An inventory that is missing or not a list is exported as one without records. The static list
  // keeps the reference valid for the whole call.
  const Value& records = inv.is_list() ? inv : empty_list;
  ExportTable table = build_export_table(records, document.get("meta"), true);

  std::string out = "\xEF\xBB\xBF";
  append_row(out, table.columns);
  for (const auto& row : table.cells) append_row(out, row);
  platform::atomic_write_file(target, out);

  Value columns = Value::make_list();
  for (const auto& c : table.columns) columns.push_back(Value(c));
  // The count is of data rows; the header row is not in it.
  return vmap({{"path", target.string()},
               {"count", static_cast<std::int64_t>(table.cells.size())},
               {"columns", std::move(columns)}});
}

Value tool_export_inventory_csv(const fs::path& yaml_path, const Value& request, const ToolCallContext& ctx) {
  return run_tool_guarded("tool_export_inventory_csv", [&]() -> Value {
    const Value& raw = request.get("output_path");
    const std::string output = raw.is_string() ? std::string(trim_text(raw.as_string())) : std::string();
    if (output.empty()) return tool_failure(error_codes::INVALID_OUTPUT_PATH, "CSV output path is required");
    // The datasets' own folder holds inventory files, backups and audit logs: a
    // CSV written there could replace one of them.
    const fs::path inventories = resolve_path(fs::absolute(yaml_path)).parent_path().parent_path();
    // Both paths are made absolute and resolved in the same way before they are compared, so a
    // relative output path is judged by its full form. With the dataset at
    // /data/sets/a/inventory.yaml the refused folder is /data/sets, which also covers the
    // neighbouring datasets.
    const fs::path target = resolve_path(fs::absolute(fs::path(output)));
    if (!inventories.empty() && path_is_within(target, inventories))
      return tool_failure(error_codes::INVALID_OUTPUT_PATH, "CSV output path must not lie inside the datasets folder (" +
                                                     inventories.string() + "): " + target.string());

    ValuePtr doc;
    try {
      doc = ctx.store().load_yaml(yaml_path, READONLY);
    } catch (const std::exception& e) {
      return tool_failure(error_codes::LOAD_FAILED, std::string("Failed to load YAML file: ") + e.what());
    }
    const Value& document = doc ? *doc : Value::null_value();
    // Checked before the export starts, so a refusal here leaves no file behind.
    Value issue = unsupported_box_fields_issue(document.get("meta"));
    if (!issue.is_null())
      return tool_failure(error_codes::UNSUPPORTED_BOX_FIELDS, issue.get("message").text(), issue.get("details"));

    try {
      return tool_success(export_inventory_to_csv(document, output));
    } catch (const std::exception& e) {
      return tool_failure(error_codes::EXPORT_FAILED, std::string("CSV export failed: ") + e.what());
    }
  });
}

}  // namespace tundrel
