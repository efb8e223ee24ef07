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

#include "app_gui/application/app_session.h"
#include "app_gui/gui_config.h"
#include "cli/cli.h"
#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/paths/inventory_paths.h"
#include "lib/io/json_io.h"
#include "lib/base/text_utils.h"
#include "lib/dispatch/registry.h"
#include "lib/dispatch/tool_dispatcher.h"
#include "lib/dispatch/write_adapter.h"
#include "lib/plan/preflight_workspace.h"

namespace tundrel::cli {

// --- Shared pieces ------------------------------------------------------------

bool take_option_value(const Args& args, std::size_t& i, std::string_view name, std::string& value) {
  const std::string& a = args[i];
  bool matched = false;
  // In this form i ends on the value, and the caller's own ++i then steps past it. The next
  // argument is taken whatever it looks like, so "--dataset --execute" names a dataset
  // "--execute".
  if (a == name) {
    if (i + 1 >= args.size()) throw UsageError{std::string(name) + " needs a value"};
    value = args[++i];
    matched = true;
  } else if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    // The '=' test above keeps longer names apart: "--args={}" gives "{}", while "--argsx" does
    // not match "--args".
    value = a.substr(name.size() + 1);
    matched = true;
  }
  // An empty value (an unset shell variable) must not quietly mean "the default
  // dataset": the write would land somewhere the caller did not name.
  if (matched && value.empty()) throw UsageError{std::string(name) + " needs a value"};
  return matched;
}

std::unique_ptr<AppSession> open_cli_session(const std::string& given) {
  fs::path root = resolve_data_root(false);
  if (root.empty())
    throw UsageError{"no data root: set TUNDREL_DATA_ROOT, or choose one in the application first"};
  // Only the choice of a dataset reads the configuration.
  Value config;
  // With a given path the configuration is not read, so the session starts from a default Value
  // and no configuration warnings appear.
  if (given.empty()) {
    std::vector<std::string> warnings;
    config = load_gui_config({}, &warnings);
    for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  }
  auto session = std::make_unique<AppSession>(std::move(config), ToolChannel::cli);
  session->set_notice_sink(cli_notice_sink());
  // Every later path check (the guard, the tools' own) must agree on this root.
  session->adopt_data_root(root);
  // A given path is taken relative to the working directory and only tidied as text; whether it
  // exists or is managed is not tested here.
  fs::path yaml_path =
      given.empty() ? session->configured_or_newest_dataset() : fs::absolute(fs::path(given)).lexically_normal();
  if (yaml_path.empty())
    throw UsageError{"no dataset under " + get_inventories_root(root).string() +
                     ": create one with 'tundrel-cli datasets create NAME' or give --dataset FILE"};
  session->set_current_yaml_path(yaml_path);
  return session;
}

// The store reports a refusal by throwing. It is turned into a response of the same shape as a
// tool's failure, so a command can print it as its JSON document.
std::optional<Value> guard_dataset_path(const FileStore& store, const fs::path& yaml_path) {
  try {
    store.assert_managed_path(yaml_path, true);
    return std::nullopt;
  } catch (const std::exception& e) {
    return vmap({{"ok", false}, {"error_code", "inventory_path_not_allowed"}, {"message", e.what()}});
  }
}

std::optional<Value> guard_output_path(const fs::path& data_root, const fs::path& target) {
  const fs::path root = normalize_data_root(data_root.string());
  if (target.empty() || root.empty()) return std::nullopt;
  // Both sides go through resolve_path before they are compared, so the containment test works on
  // paths in the same form. A relative target counts from the working directory.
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
    // Text and newline go out in a single write, and the flush makes the notice appear at once,
    // ahead of the command's result.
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
  // A buffered fwrite can succeed although the data never arrives, for instance on a full disk;
  // the flush brings that failure out while the exit code can still report it.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "error: cannot write to standard output\n");
    return false;
  }
  return true;
}

std::string read_input_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are, with no line-end translation on Windows.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"cannot read " + path.string() + ": " + std::strerror(errno)};
  std::ostringstream buf;
  buf << in.rdbuf();
  // Only the input stream is tested: copying an empty file sets the fail bit on `buf`, and that is
  // no error, the result is simply "".
  if (in.bad()) throw UsageError{"cannot read " + path.string()};
  return buf.str();
}

// --- call -----------------------------------------------------------------------

namespace {

const char* kUsage =
    "Usage: tundrel-cli call TOOL [--dataset FILE] [--args JSON|@FILE.json] [--execute]\n"
    "       tundrel-cli call TOOL --help\n";

// A tool counts as a write exactly when its descriptor names a write API. The help text, the
// `--execute` check and the dry-run choice all follow from this.
bool is_write(const ToolDescriptor& d) { return d.write_api_attr.has_value(); }

void print_tool_help(const ToolDescriptor& d) {
  std::string text = "Usage: tundrel-cli call " + d.name + " [--dataset FILE] [--args JSON|@FILE.json]" +
                     (is_write(d) ? " [--execute]" : "") + "\n\n" + d.description + "\n\n";
  text += is_write(d) ? "A write: a dry run unless --execute is given; an executed write first takes a backup of "
                        "its own (reported as backup_path) and is audited with source \"cli\".\n\n"
                      : "A read: never changes the dataset.\n\n";
  text += "Parameters (keys of the --args object, passed to " + d.function_name + "):\n";
  const std::vector<ParameterNote> lines = direct_call_parameters(d);
  if (lines.empty()) text += "  (none)\n";
  for (const auto& [name, t] : lines) {
    // Names up to 22 characters line up the notes in one column. snprintf cuts a longer line head
    // at 63 characters, and the note is appended outside the buffer, so its length is not limited.
    char head[64];
    std::snprintf(head, sizeof head, "  %-22s ", name.c_str());
    text += head + t + "\n";
  }
  if (!d.notes.empty()) text += "\nNotes: " + d.notes + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

Value parse_args_option(const std::string& raw) {
  std::string text = raw;
  // No JSON text begins with '@', so the prefix cannot be confused with inline arguments. An
  // unreadable file raises its own UsageError, outside the JSON handler below.
  if (!raw.empty() && raw[0] == '@') text = read_input_file(raw.substr(1));
  Value args;
  try {
    args = parse_json(text);
  } catch (const JsonError& e) {
    throw UsageError{"--args is not valid JSON: " + std::string(e.what())};
  }
  if (!args.is_map()) throw UsageError{"--args must be a JSON object of the tool's parameters"};
  // Context keys are refused, not silently overwritten, so a caller does not believe that a value
  // in `--args` chose the file or the mode.
  for (std::string_view k : CALL_CONTEXT_KEYS)
    if (args.contains(k))
      throw UsageError{"'" + std::string(k) +
                       "' is set by the command line, not by --args (--dataset for the file, --execute to write)"};
  return args;
}

// The program's own errors keep their code, which scripts can test for; any other exception gets
// the general "cli_call_failed".
Value failure_of(const std::exception& e) {
  if (const auto* t = dynamic_cast<const TundrelError*>(&e))
    return vmap({{"ok", false}, {"error_code", t->code()}, {"message", t->what()}});
  return vmap({{"ok", false}, {"error_code", "cli_call_failed"}, {"message", e.what()}});
}

// The dry run of a tool that writes whatever the context says: the call goes
// to an in-memory copy in a scratch dataset directory beside the real ones.
Value dry_run_on_copy(FileStore& store, const ToolDescriptor& d, const fs::path& yaml_path, const Value& args) {
  // The copy must outlive the call, since the tool writes to its path. Loading happens outside the
  // try, so a dataset that cannot be read throws on to cmd_call, which builds the same kind of
  // failure response.
  PreflightWorkspace copy(store, yaml_path, store.load_yaml(yaml_path));
  Value response;
  try {
    WriteInvocation inv(store);
    inv.source = "cli";
    inv.execution_mode = "direct";
    // The target is a scratch copy, so there is nothing in it worth a restore point.
    inv.auto_backup = false;
    inv.notices = cli_notice_sink();
    response = invoke_write_tool(d.name, copy.yaml_path(), args, inv);
  } catch (const std::exception& e) {
    response = failure_of(e);
  }
  // Marked here because the tool itself ran as a real write on the copy; without the mark its "ok"
  // would read as a change to the dataset.
  if (response.is_map()) response.set("dry_run", true);
  return response;
}

// The CSV export writes wherever output_path says: never over a dataset.
std::optional<Value> guard_tool_output(const fs::path& data_root, const Value& args) {
  // Looks at the argument by name for whichever tool is called. A missing, non-text or blank value
  // names no file, so there is nothing to guard.
  const Value& out = args.get("output_path");
  if (!out.is_string()) return std::nullopt;
  const std::string_view text = trim_text(out.as_string());
  if (text.empty()) return std::nullopt;
  return guard_output_path(data_root, fs::path(std::string(text)));
}

}  // namespace

// Runs in a fixed order: parse the options, find the tool, open the session, prepare the call,
// then run it. Mistakes found in the first steps are thrown as UsageError before any dataset is
// opened; later failures become the JSON response.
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
      // Only noted here, because the tool may still follow: "call --help TOOL" and "call TOOL
      // --help" give the same help.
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
  // A tool that exists but is not offered on this channel is reported as unknown, just like a
  // misspelt one.
  if (!d || !channel_offers(ToolChannel::cli, *d)) {
    if (d && d->is_migration)
      throw UsageError{"unknown tool '" + tool + "': it belongs to the migration workspace and cannot be called here"};
    throw UsageError{"unknown tool '" + tool + "' (tundrel-cli tools lists them)"};
  }
  // Answered before the session is opened, so help works without a data root or a dataset.
  if (help) {
    print_tool_help(*d);
    return 0;
  }
  if (execute && !is_write(*d)) throw UsageError{"--execute applies to write tools only; " + tool + " is a read"};
  Value tool_args = have_args ? parse_args_option(raw_args) : Value::make_map();

  std::unique_ptr<AppSession> session = open_cli_session(dataset);
  const fs::path yaml_path = session->current_yaml_path();
  const ToolDispatcher& dispatcher = session->dispatcher();
  JsonStdout out;
  Value params = tool_args;
  if (is_write(*d)) {
    // Set explicitly for both cases, so a write without `--execute` asks for a dry run and does
    // not depend on the tool's default.
    params.set("dry_run", !execute);
    // Execute mode, so every executed write gets a fresh request backup of
    // its own (the file store's automatic backup is throttled and would
    // hand a quick second write the restore point of the first) and a
    // "backup" audit row to roll back to.
    if (execute) params.set("execution_mode", "execute");
  }
  Value response;
  // Preparation can refuse the call, and then nothing runs. The output guard and the run both use
  // call.params, so the path that is checked is the one handed to the tool.
  PreparedCall call = dispatcher.prepare(d->name, yaml_path, params);
  if (call.refusal) {
    response = *call.refusal;
  } else if (auto unsafe = guard_tool_output(session->data_root(), call.params)) {
    response = *unsafe;
  } else {
    try {
      // A write tool that has no dry run of its own would change the real dataset even now, so it
      // is sent to the copy. Reads, executed writes and tools with their own dry run go through
      // the dispatcher.
      if (is_write(*d) && !execute && !d->supports_dry_run)
        response = dry_run_on_copy(session->store(), *d, yaml_path, call.params);
      else
        response = dispatcher.run(call);
    } catch (const std::exception& e) {
      // The failure still ends up as the one document on standard output. UsageError does not
      // derive from std::exception, so it would pass this handler.
      response = failure_of(e);
    }
  }
  // Each field's type is tested before it is read, since the response's shape is up to the tool.
  // The line goes to standard error to keep standard output pure JSON.
  if (execute && response.is_map() && response.get("ok").is_bool() && response.get("ok").as_bool() &&
      response.get("backup_path").is_string())
    std::fprintf(stderr, "backup created: %s\n", response.get("backup_path").text().c_str());
  // The tools take their own parameter names, which differ from the published
  // contracts for a few tools: point a script's author at them.
  if (response.is_map() && response.get("error_code") == Value("invalid_tool_input") &&
      response.get("message").text().rfind("Unexpected keyword arguments", 0) == 0)
    std::fprintf(stderr, "hint: tundrel-cli call %s --help lists the parameters this tool takes\n", tool.c_str());
  if (!out.emit(response)) return 1;
  // Success needs a real boolean true in "ok"; a response without one, or one that is not a map,
  // exits with 1.
  return response.is_map() && response.get("ok").is_bool() && response.get("ok").as_bool() ? 0 : 1;
}

}  // namespace tundrel::cli
