// tundrel-cli call TOOL [--dataset FILE] [--args JSON|@FILE] [--execute]
//
// Also the pieces every tool-running command shares: the dataset choice, the
// managed-path guard and the JSON-only standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_gui/gui_config.h"
#include "cli/cli.h"
#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/paths/inventory_paths.h"
#include "lib/io/json_io.h"
#include "lib/base/text_utils.h"
#include "lib/platform/uuid.h"
#include "lib/dispatch/registry.h"
#include "lib/dispatch/write_adapter.h"

namespace tundrel::cli {

// --- Shared pieces ------------------------------------------------------------

bool take_option_value(const Args& args, std::size_t& i, std::string_view name, std::string& value) {
  const std::string& a = args[i];
  bool matched = false;
  if (a == name) {
    if (i + 1 >= args.size()) throw UsageError{std::string(name) + " needs a value"};
    value = args[++i];
    matched = true;
  } else if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    value = a.substr(name.size() + 1);
    matched = true;
  }
  // An empty value (an unset shell variable) must not quietly mean "the default
  // dataset": the write would land somewhere the caller did not name.
  if (matched && value.empty()) throw UsageError{std::string(name) + " needs a value"};
  return matched;
}

fs::path resolve_cli_dataset(const std::string& given) {
  fs::path root = resolve_data_root(false);
  if (root.empty())
    throw UsageError{"no data root: set TUNDREL_DATA_ROOT, or choose one in the application first"};
  // Every later path check (the guard, the tools' own) must agree on this root.
  set_session_data_root(root.string());
  if (!given.empty()) return fs::absolute(fs::path(given)).lexically_normal();

  std::vector<std::string> warnings;
  Value config = load_gui_config({}, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  // A configured dataset that has gone away is refused by the guard rather
  // than silently replaced: a write must land where the user believes it does.
  const Value& active = config.get("yaml_path");
  if (active.is_string() && !active.as_string().empty()) {
    fs::path p = normalize_inventory_yaml_path(active.as_string());
    if (!p.empty()) return p;
  }
  fs::path latest = latest_managed_inventory_yaml_path(get_inventories_root(root));
  if (latest.empty())
    throw UsageError{"no dataset under " + get_inventories_root(root).string() +
                     ": create one with 'tundrel-cli datasets create NAME' or give --dataset FILE"};
  return latest;
}

std::optional<Value> guard_dataset_path(const fs::path& yaml_path) {
  try {
    assert_allowed_inventory_yaml_path(yaml_path, true);
    return std::nullopt;
  } catch (const std::exception& e) {
    return vmap({{"ok", false}, {"error_code", "inventory_path_not_allowed"}, {"message", e.what()}});
  }
}

std::optional<Value> guard_output_path(const fs::path& target) {
  const fs::path root = get_session_data_root();
  if (target.empty() || root.empty()) return std::nullopt;
  const fs::path inventories = resolve_path(get_inventories_root(root));
  const fs::path where = resolve_path(fs::absolute(target));
  if (!path_is_within(where, inventories)) return std::nullopt;
  return vmap({{"ok", false},
               {"error_code", "invalid_output_path"},
               {"message", "Output path lies inside the managed datasets (" + inventories.string() +
                               "); choose a file elsewhere: " + where.string()}});
}

NoticeSink cli_notice_sink() {
  return [](const Notice& notice) {
    std::string line = notice.text + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

bool JsonStdout::emit(const Value& document) {
  JsonWriteOptions opts;
  opts.indent = 2;
  std::string text = dump_json(document, opts);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "error: cannot write to standard output\n");
    return false;
  }
  return true;
}

std::string read_input_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + path.string() + ": " + std::strerror(errno)};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw UsageError{"cannot read " + path.string()};
  return buf.str();
}

// --- call -----------------------------------------------------------------------

namespace {

const char* kUsage =
    "Usage: tundrel-cli call TOOL [--dataset FILE] [--args JSON|@FILE.json] [--execute]\n"
    "       tundrel-cli call TOOL --help\n";

// Set by the command line itself, never by --args.
const char* const kCommandLineKeys[] = {"yaml_path",           "dry_run", "execution_mode", "auto_backup",
                                        "request_backup_path", "source",  "actor_context"};

// The Tool API function that `call` runs for a tool, or "" when the command
// line does not offer it (the migration workspace and agent utilities).
std::string callable_function(const ToolDescriptor& d) {
  if (d.is_migration) return {};
  std::string fn;
  if (d.write_api_attr)
    fn = *d.write_api_attr;
  else if (d.gui_bridge)
    fn = d.gui_bridge->tool_api_attr;
  else
    fn = "tool_" + d.name;
  return tool_api_function_exists(fn) ? fn : std::string();
}

bool is_write(const ToolDescriptor& d) { return d.write_api_attr.has_value(); }

// The batch tools write even when asked for a dry run, so their dry run is
// made on an in-memory copy.
bool writes_on_dry_run(const ToolDescriptor& d) { return d.name.rfind("batch_", 0) == 0; }

struct ParamLine {
  const char* name;
  const char* text;
};
struct FunctionParams {
  const char* function;
  std::vector<ParamLine> params;
};

// Where a Tool API function's own parameters differ from the tool's published
// contract (which is written for the agent's staging, not for direct calls).
const std::vector<FunctionParams>& function_params() {
  static const std::vector<FunctionParams> table = {
      {"tool_add_entry",
       {{"box", "integer >= 1 (required)"},
        {"positions", "list of positions (integers or shown text such as \"A5\"), or a text such as \"1,3,5-7\" "
                      "(required)"},
        {"stored_at", "date YYYY-MM-DD (required)"},
        {"frozen_at", "older name of stored_at"},
        {"fields", "object of field values shared by every new record"}}},
      {"tool_takeout",
       {{"entries", "list of {record_id, from: {box, position}} (required)"},
        {"date_str", "date YYYY-MM-DD (required)"}}},
      {"tool_move",
       {{"entries", "list of {record_id, from: {box, position}, to: {box, position}} (required)"},
        {"date_str", "date YYYY-MM-DD (required)"}}},
      {"tool_rollback",
       {{"backup_path", "string: a backup under the dataset's backups/ (required)"},
        {"source_event", "object: the audit event being undone"}}},
      {"tool_recent_stored",
       {{"basis", "one of \"days\", \"count\" (with value; or give days or count directly)"},
        {"value", "integer >= 1"},
        {"days", "integer >= 1"},
        {"count", "integer >= 1"}}},
      {"tool_recent_frozen",
       {{"basis", "one of \"days\", \"count\" (with value; or give days or count directly)"},
        {"value", "integer >= 1"},
        {"days", "integer >= 1"},
        {"count", "integer >= 1"}}},
      {"tool_query_takeout_events",
       {{"date", "string YYYY-MM-DD"},
        {"days", "integer >= 1"},
        {"start_date", "string YYYY-MM-DD"},
        {"end_date", "string YYYY-MM-DD"},
        {"action", "string: takeout or move"},
        {"max_records", "integer >= 0"}}},
      {"tool_generate_stats",
       {{"box", "integer >= 1"}, {"include_inactive", "boolean"}, {"full_records_for_gui", "boolean"}}},
      {"tool_manage_boxes",
       {{"operation", "one of \"add\", \"remove\" (also accepted as action) (required)"},
        {"count", "integer >= 1"},
        {"box", "integer >= 1"},
        {"renumber_mode", "one of \"keep_gaps\", \"renumber_contiguous\""}}},
  };
  return table;
}

void print_tool_help(const ToolDescriptor& d, const std::string& function) {
  std::string text = "Usage: tundrel-cli call " + d.name + " [--dataset FILE] [--args JSON|@FILE.json]" +
                     (is_write(d) ? " [--execute]" : "") + "\n\n" + d.description + "\n\n";
  text += is_write(d) ? "A write: a dry run unless --execute is given; an executed write first takes a backup of "
                        "its own (reported as backup_path) and is audited with source \"cli\".\n\n"
                      : "A read: never changes the dataset.\n\n";
  text += "Parameters (keys of the --args object, passed to " + function + "):\n";
  std::vector<std::pair<std::string, std::string>> lines;
  const FunctionParams* known = nullptr;
  for (const auto& f : function_params())
    if (function == f.function) known = &f;
  if (known) {
    for (const auto& p : known->params) lines.emplace_back(p.name, p.text);
  } else {
    const Value& props = d.parameters.get("properties");
    const Value& required = d.parameters.get("required");
    if (props.is_map()) {
      for (const auto& e : props.as_map()) {
        bool reserved = false;
        for (const char* k : kCommandLineKeys) reserved = reserved || e.key() == k;
        if (reserved) continue;
        std::string t = schema_type_text(e.value);
        if (required.is_list())
          for (const Value& r : required.as_list())
            if (r.is_string() && r.as_string() == e.key()) t += " (required)";
        if (e.value.get("description").is_string()) t += ": " + e.value.get("description").text();
        lines.emplace_back(std::string(e.key()), t);
      }
    }
  }
  if (lines.empty()) text += "  (none)\n";
  for (const auto& [name, t] : lines) {
    char head[64];
    std::snprintf(head, sizeof head, "  %-22s ", name.c_str());
    text += head + t + "\n";
  }
  if (!d.notes.empty()) text += "\nNotes: " + d.notes + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Value parse_args_option(const std::string& raw) {
  std::string text = raw;
  if (!raw.empty() && raw[0] == '@') text = read_input_file(raw.substr(1));
  Value args;
  try {
    args = parse_json(text);
  } catch (const JsonError& e) {
    throw UsageError{"--args is not valid JSON: " + std::string(e.what())};
  }
  if (!args.is_map()) throw UsageError{"--args must be a JSON object of the tool's parameters"};
  for (const char* k : kCommandLineKeys)
    if (args.contains(k))
      throw UsageError{std::string("'") + k +
                       "' is set by the command line, not by --args (--dataset for the file, --execute to write)"};
  return args;
}

Value failure_of(const std::exception& e) {
  if (const auto* t = dynamic_cast<const TundrelError*>(&e))
    return vmap({{"ok", false}, {"error_code", t->code()}, {"message", t->what()}});
  return vmap({{"ok", false}, {"error_code", "cli_call_failed"}, {"message", e.what()}});
}

// The dry run of a tool that writes whatever the context says: the call goes
// to an in-memory copy in a scratch dataset directory beside the real ones.
Value dry_run_on_copy(const ToolDescriptor& d, const fs::path& yaml_path, const Value& args) {
  ValuePtr copy = std::make_shared<const Value>(load_yaml(yaml_path));
  fs::path dir = yaml_path.parent_path().parent_path() / ("__preflight__" + platform::random_hex(12));
  fs::create_directories(dir);
  fs::path scratch = dir / INVENTORY_YAML_NAME;
  std::ofstream(scratch).close();
  set_preflight_cache_entry(scratch, copy);
  Value response;
  try {
    WriteInvocation inv;
    inv.source = "cli";
    inv.execution_mode = "direct";
    inv.auto_backup = false;
    inv.notices = cli_notice_sink();
    response = invoke_write_tool(d.name, scratch, args, inv);
  } catch (const std::exception& e) {
    response = failure_of(e);
  }
  remove_preflight_cache_entry(scratch);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (response.is_map()) response.set("dry_run", true);
  return response;
}

Value invalid_input(const std::string& message) {
  return vmap({{"ok", false}, {"error_code", "invalid_tool_input"}, {"message", message}});
}

// The published contract of recent_stored selects by basis/value, the function
// by days/count: a script that follows `tools --json` must not silently get
// the default ten records.
std::optional<Value> apply_contract_selector(const ToolDescriptor& d, Value& args) {
  if (d.name != "recent_stored" && d.name != "recent_frozen") return std::nullopt;
  if (!args.contains("basis") && !args.contains("value")) return std::nullopt;
  const Value& raw = args.get("basis");
  const std::string basis = raw.is_string() ? ascii_lower(trim_text(raw.as_string())) : std::string();
  if (basis != "days" && basis != "count") return invalid_input("basis must be one of: days, count");
  if (args.get("value").is_null()) return invalid_input("value is required");
  if (args.contains("days") || args.contains("count"))
    return invalid_input("give either basis/value or days/count, not both");
  Value value = args.get("value");
  args.erase("basis");
  args.erase("value");
  args.set(basis, std::move(value));
  return std::nullopt;
}

// The CSV export writes wherever output_path says: never over a dataset.
std::optional<Value> guard_tool_output(const Value& args) {
  const Value& out = args.get("output_path");
  if (!out.is_string()) return std::nullopt;
  const std::string_view text = trim_text(out.as_string());
  if (text.empty()) return std::nullopt;
  return guard_output_path(fs::path(std::string(text)));
}

}  // namespace

int cmd_call(const Args& args) {
  std::string tool, dataset, raw_args;
  bool execute = false, help = false, have_args = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (take_option_value(args, i, "--dataset", dataset)) continue;
    if (take_option_value(args, i, "--args", raw_args)) {
      have_args = true;
      continue;
    }
    if (a == "--execute") {
      execute = true;
    } else if (a == "-h" || a == "--help") {
      help = true;
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError{"unknown option '" + a + "' for call (see tundrel-cli call --help)"};
    } else if (tool.empty()) {
      tool = a;
    } else {
      throw UsageError{"call takes one TOOL (got '" + tool + "' and '" + a + "')"};
    }
  }
  if (tool.empty()) {
    if (help) {
      std::printf("%s", kUsage);
      return 0;
    }
    throw UsageError{"call needs a TOOL (tundrel-cli tools lists them)"};
  }
  const ToolDescriptor* d = get_tool_descriptor(tool);
  const std::string function = d ? callable_function(*d) : std::string();
  if (function.empty()) {
    if (d && d->is_migration)
      throw UsageError{"unknown tool '" + tool + "': it belongs to the migration workspace and cannot be called here"};
    throw UsageError{"unknown tool '" + tool + "' (tundrel-cli tools lists them)"};
  }
  if (help) {
    print_tool_help(*d, function);
    return 0;
  }
  if (execute && !is_write(*d)) throw UsageError{"--execute applies to write tools only; " + tool + " is a read"};
  Value tool_args = have_args ? parse_args_option(raw_args) : Value::make_map();

  fs::path yaml_path = resolve_cli_dataset(dataset);
  JsonStdout out;
  Value response;
  if (auto refused = guard_dataset_path(yaml_path)) {
    response = *refused;
  } else if (auto bad = apply_contract_selector(*d, tool_args)) {
    response = *bad;
  } else if (auto unsafe = guard_tool_output(tool_args)) {
    response = *unsafe;
  } else {
    try {
      if (!is_write(*d)) {
        ToolCallContext ctx;
        ctx.source = "cli";
        ctx.notices = cli_notice_sink();
        response = resolve_tool_api_callable(function)(yaml_path, tool_args, ctx);
      } else if (!execute && writes_on_dry_run(*d)) {
        response = dry_run_on_copy(*d, yaml_path, tool_args);
      } else {
        WriteInvocation inv;
        inv.source = "cli";
        inv.notices = cli_notice_sink();
        inv.dry_run = !execute;
        // Execute mode, so every executed write gets a fresh request backup of
        // its own (the file store's automatic backup is throttled and would
        // hand a quick second write the restore point of the first) and a
        // "backup" audit row to roll back to.
        if (execute) inv.execution_mode = "execute";
        response = invoke_write_tool(d->name, yaml_path, tool_args, inv);
      }
    } catch (const std::exception& e) {
      response = failure_of(e);
    }
  }
  if (execute && response.is_map() && response.get("ok").is_bool() && response.get("ok").as_bool() &&
      response.get("backup_path").is_string())
    std::fprintf(stderr, "backup created: %s\n", response.get("backup_path").text().c_str());
  // The tools take their own parameter names, which differ from the published
  // contracts for a few tools: point a script's author at them.
  if (response.is_map() && response.get("error_code") == Value("invalid_tool_input") &&
      response.get("message").text().rfind("Unexpected keyword arguments", 0) == 0)
    std::fprintf(stderr, "hint: tundrel-cli call %s --help lists the parameters this tool takes\n", tool.c_str());
  if (!out.emit(response)) return 1;
  return response.is_map() && response.get("ok").is_bool() && response.get("ok").as_bool() ? 0 : 1;
}

}  // namespace tundrel::cli
