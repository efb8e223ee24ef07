// tundrel-cli plan preflight|execute PLAN.json [--dataset FILE]
// tundrel-cli plan sheet PLAN.json --out FILE.html [--dataset FILE]
#include <cstdio>
#include <memory>
#include <string>

#include "app_gui/operation_sheet.h"
#include "lib/plan/plan_executor.h"
#include "cli/cli.h"
#include "lib/base/errors.h"
#include "lib/store/file_store.h"
#include "lib/io/json_io.h"
#include "lib/plan/plan_gate.h"
#include "lib/platform/atomic_file.h"
#include "lib/dispatch/gui_bridge.h"
#include "lib/dispatch/registry.h"
#include "lib/base/value.h"

namespace tundrel::cli {

namespace {

const char* kUsage =
    "Usage: tundrel-cli plan preflight PLAN.json [--dataset FILE]\n"
    "       tundrel-cli plan execute PLAN.json [--dataset FILE]\n"
    "       tundrel-cli plan sheet PLAN.json --out FILE.html [--dataset FILE]\n";

// A JSON list of plan items; anything else is unreadable input.
Value read_plan(const std::string& file) {
  std::string text = read_input_file(file);
  Value items;
  try {
    items = parse_json(text);
  } catch (const JsonError& e) {
    // Turned into a UsageError so that main prints it with the file name and ends with status 2,
    // the status for bad input.
    throw UsageError{file + " is not valid JSON: " + e.what()};
  }
  if (!items.is_list()) throw UsageError{file + ": a plan is a JSON list of plan items"};
  // The index in the message counts from zero, so a bad second item is reported as items[1]. An
  // empty list passes and is returned as it is.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Value& item = items.at(i);
    if (!item.is_map()) throw UsageError{file + ": items[" + std::to_string(i) + "] is not an object"};
  }
  return items;
}

// Decides both the exit status and whether a rollback is tried. A report that is not a mapping, or
// whose "ok" is missing or not a boolean, counts as failed; the type is tested first because
// as_bool is meant for booleans.
bool report_ok(const Value& report) {
  return report.is_map() && report.get("ok").is_bool() && report.get("ok").as_bool();
}

// What the operations panel does after a failed run: restore the run's
// backup, so a plan that failed part-way leaves the dataset as it was, unless
// another program changed the dataset meanwhile: that change is kept.
Value restore_after_failure(const GuiToolBridge& bridge, const fs::path& yaml_path, const Value& report) {
  // Without a backup path there is nothing to restore from, so a failed run that names none is
  // treated here like a successful one. The result still has the keys attempted, ok and message,
  // so readers of "rollback" find one shape.
  const Value& backup = report.get("backup_path");
  if (report_ok(report) || !backup.is_string() || backup.as_string().empty())
    return vmap({{"attempted", false}, {"ok", false}, {"message", ""}});
  Value outcome = restore_plan_run_backup(bridge.store(), &bridge, yaml_path, report);
  const std::string message = outcome.get("message").text();
  // A restore that was tried and failed is an error, one that was not tried is a warning, and a
  // successful one prints nothing. The text goes to standard error because standard output carries
  // the JSON report.
  if (truthy(outcome.get("attempted")) && !truthy(outcome.get("ok")))
    std::fprintf(stderr, "error: the failed plan could not be undone: %s\n", message.c_str());
  else if (!truthy(outcome.get("attempted")))
    std::fprintf(stderr, "warning: %s\n", message.c_str());
  return outcome;
}

int run_plan_command(const std::string& mode, const std::string& plan_file, const std::string& dataset) {
  // The plan is read before the session is opened, so an unreadable plan ends the command before
  // any dataset is touched.
  Value items = read_plan(plan_file);
  std::unique_ptr<AppSession> session = open_cli_session(dataset);
  const fs::path yaml_path = session->current_yaml_path();
  JsonStdout out;
  if (auto refused = guard_dataset_path(session->store(), yaml_path)) {
    out.emit(*refused);
    return 1;
  }
  // A plan runs as the operations panel runs it, through the window's bridge.
  const GuiToolBridge& bridge = session->gui_bridge();
  Value report;
  // The shape checks every producer runs before it stages items: a hand-written
  // plan whose item and payload disagree is refused before anything runs.
  Value gate = validate_plan_batch(items, yaml_path, &bridge, /*run_preflight=*/false);
  // One refused item stops the whole plan, including the items that passed. With 3 items and 1
  // error the summary reads "Blocked: 1/3 items cannot execute." and the ok count is 0, since
  // nothing ran.
  if (truthy(gate.get("blocked"))) {
    Value reports = Value::make_list();
    for (const Value& e : gate.get("errors").as_list())
      reports.push_back(vmap({{"item", e.get("item")},
                              {"ok", false},
                              {"blocked", true},
                              {"error_code", e.get("error_code")},
                              {"message", e.get("message")}}));
    const auto total = static_cast<std::int64_t>(items.size());
    // Counted here because the list is moved into the report just below, after which its size no
    // longer tells the number of errors.
    const auto blocked = static_cast<std::int64_t>(reports.size());
    report = vmap({{"ok", false},
                   {"blocked", true},
                   {"items", std::move(reports)},
                   {"stats", vmap({{"total", total}, {"ok", 0}, {"blocked", blocked}})},
                   {"summary", "Blocked: " + std::to_string(blocked) + "/" + std::to_string(total) +
                                   " items cannot execute."}});
    // An execute report carries "rollback" even when nothing ran, so a script can read the key in
    // either case. The mode is preflight or execute by now; cmd_plan sends sheet elsewhere.
    if (mode != "preflight") report.set("rollback", vmap({{"attempted", false}, {"ok", false}, {"message", ""}}));
    out.emit(report);
    return 1;
  }
  // From here on the gate's own list of items is used, not the one parsed from the file.
  items = gate.get("valid_items");
  if (mode == "preflight") {
    report = preflight_plan(session->store(), yaml_path, items, &bridge);
  } else {
    report = run_plan(session->store(), yaml_path, items, &bridge, std::nullopt, "execute");
    // The rollback must see the file as it is on disk, not the run's copy.
    session->store().clear_write_through_cache();
    Value rollback = restore_after_failure(bridge, yaml_path, report);
    report.set("rollback", rollback);
  }
  // A report that could not be written gives status 1 even when the plan itself succeeded; changes
  // made by execute are not undone for that.
  if (!out.emit(report)) return 1;
  return report_ok(report) ? 0 : 1;
}

// The grid sheet needs the dataset's boxes; without a dataset the simple
// sheet still serves the person at the freezer.
int sheet_command(const std::string& plan_file, const std::string& out_file, const std::string& dataset) {
  Value items = read_plan(plan_file);
  std::unique_ptr<AppSession> session;
  fs::path yaml_path;
  // A dataset that cannot be opened is fatal only if the user named it with --dataset. Otherwise
  // yaml_path stays empty, which the steps below read as "no dataset".
  try {
    session = open_cli_session(dataset);
    yaml_path = session->current_yaml_path();
  } catch (const UsageError& e) {
    if (!dataset.empty()) throw;
    std::fprintf(stderr, "warning: %s; writing the simple sheet\n", e.message.c_str());
  }
  JsonStdout out;
  std::string html;
  std::string kind = "simple";
  // The path is set only after the session was opened, so a non-empty path also means that session
  // is not null.
  if (!yaml_path.empty()) {
    if (auto refused = guard_dataset_path(session->store(), yaml_path)) {
      if (!dataset.empty()) {
        out.emit(*refused);
        return 1;
      }
      std::fprintf(stderr, "warning: %s; writing the simple sheet\n", refused->get("message").text().c_str());
      // Clearing the path makes the grid step below be skipped.
      yaml_path.clear();
    }
  }
  if (!yaml_path.empty()) {
    try {
      // The pointer is kept in a local because document refers to what it points at while the grid
      // and the sheet are built.
      ValuePtr doc = session->store().load_yaml(yaml_path, READONLY, cli_notice_sink());
      const Value& document = doc ? *doc : Value::null_value();
      Value grid = apply_operation_markers_to_grid(build_grid_state_for_print(document), items);
      html = render_operation_sheet_with_grid(items, grid, Value(), document.get("meta").get("box_layout"));
      // Set last, after rendering succeeded: if anything above throws, kind is still "simple" and
      // the fallback below fills html. That holds even with --dataset given, and the "sheet" field
      // of the result tells which kind was written.
      kind = "grid";
    } catch (const std::exception& e) {
      std::fprintf(stderr, "warning: cannot read %s (%s); writing the simple sheet\n", yaml_path.c_str(), e.what());
    }
  }
  if (kind == "simple") html = render_operation_sheet(items);
  fs::path target = fs::absolute(fs::path(out_file));
  // Checked before the write, on the absolute path. Without a session there is no data root to
  // compare with, so an empty path is passed.
  if (auto unsafe = guard_output_path(session ? session->data_root() : fs::path(), target)) {
    out.emit(*unsafe);
    return 1;
  }
  try {
    platform::atomic_write_file(target, html);
  } catch (const std::exception& e) {
    out.emit(vmap({{"ok", false}, {"error_code", "write_failed"}, {"message", e.what()}}));
    return 1;
  }
  Value result = vmap({{"ok", true}, {"path", target.string()}, {"sheet", kind}, {"items", static_cast<std::int64_t>(items.size())}});
  if (kind == "grid") result.set("dataset", yaml_path.string());
  return out.emit(result) ? 0 : 1;
}

}  // namespace

int cmd_plan(const Args& args) {
  std::string sub, plan_file, dataset, out_file;
  bool help = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The options that take a value must be tried first; otherwise the test for a leading dash
    // below would refuse --dataset and --out as unknown.
    if (take_option_value(args, i, "--dataset", dataset)) continue;
    if (take_option_value(args, i, "--out", out_file)) continue;
    if (a == "-h" || a == "--help") {
      help = true;
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError{"unknown option '" + a + "' for plan (see tundrel-cli plan --help)"};
    } else if (sub.empty()) {
      sub = a;
    } else if (plan_file.empty()) {
      plan_file = a;
    } else {
      throw UsageError{"plan takes one PLAN.json (got '" + plan_file + "' and '" + a + "')"};
    }
  }
  // Tested after the loop, so an unknown option is still an error next to --help, but before the
  // checks below, so "plan --help" needs no subcommand or file.
  if (help) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (sub != "preflight" && sub != "execute" && sub != "sheet")
    throw UsageError{sub.empty() ? std::string("plan needs preflight, execute or sheet")
                                 : "unknown plan command '" + sub + "' (preflight, execute or sheet)"};
  if (plan_file.empty()) throw UsageError{"plan " + sub + " needs a PLAN.json"};
  if (sub == "sheet") {
    if (out_file.empty()) throw UsageError{"plan sheet needs --out FILE.html"};
    return sheet_command(plan_file, out_file, dataset);
  }
  if (!out_file.empty()) throw UsageError{"--out applies to plan sheet only"};
  return run_plan_command(sub, plan_file, dataset);
}

}  // namespace tundrel::cli
