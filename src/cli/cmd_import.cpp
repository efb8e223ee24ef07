// tundrel-cli import prepare FILE... | import check | import accept NAME
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app_gui/i18n.h"
#include "app_gui/import_journey.h"
#include "app_gui/resources.h"
#include "cli/cli.h"
#include "lib/migration/migration_import.h"
#include "lib/migration/migration_workspace.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"

namespace tundrel::cli {

namespace {

constexpr const char* kUsage =
    "Usage: tundrel-cli import prepare FILE...\n"
    "       tundrel-cli import check\n"
    "       tundrel-cli import accept NAME\n";

// The command line cannot ask for a data root, so it never falls back to the install directory.
fs::path data_root_or_throw() {
  fs::path root = resolve_data_root(false);
  if (root.empty()) throw UsageError{"no data root: set TUNDREL_DATA_ROOT, or choose one in the application first"};
  return root;
}

// A failed operation is reported twice: whole as JSON on standard output, and its message on
// standard error. `failure_exit` applies only to that case; when the JSON itself cannot be written
// the code is 1. The result must carry a boolean "ok".
int emit(const Value& result, int failure_exit) {
  JsonStdout out;
  if (!out.emit(result)) return 1;
  if (result.get("ok").as_bool()) return 0;
  std::fprintf(stderr, "error: %s\n", result.get("message").text().c_str());
  return failure_exit;
}

int prepare(const Args& files) {
  if (files.empty()) throw UsageError{"import prepare needs at least one FILE"};
  // Every file is checked before the workspace is touched.
  std::vector<fs::path> sources;
  for (const auto& f : files) {
    // A file whose name begins with a dash has to be given with a path, such as "./-list.csv".
    if (!f.empty() && f[0] == '-') throw UsageError{"unknown option '" + f + "' for import prepare"};
    fs::path p = normalize_path(f);
    std::error_code ec;
    // The error-code form does not throw, so a path that cannot be examined is reported as not
    // found, as is a directory.
    if (!fs::is_regular_file(p, ec)) throw UsageError{"source file not found: " + p.string()};
    sources.push_back(p);
  }
  const fs::path root = ensure_data_root_layout(data_root_or_throw());
  set_language("en");
  std::shared_ptr<MigrationWorkspaceService> workspace;
  try {
    MigrationWorkspaceOptions options;
    options.data_root = root;
    // Installed, the skills' files (the checklist template) live under the resource root.
    options.extra_candidate_roots = {resource_root()};
    // A failure to set up the workspace ends with a line on standard error and exit 1, without a
    // JSON document.
    workspace = std::make_shared<MigrationWorkspaceService>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  ImportJourneyService journey(workspace);
  // The journey asks for its files through a callback. Here the answer is fixed: the list checked
  // above, whatever the two texts passed in say. Capturing by reference works because `sources`
  // lives until after the call.
  ImportJourneyResult result =
      journey.run([&](const std::string&, const std::string&) { return sources; });
  // The summary goes to standard error, since the same result follows as JSON on standard output.
  if (result.ok)
    std::fprintf(stderr, "staged %zu file(s) in %s; pre-conversion %s: %s\n", result.staged_input_paths.size(),
                 workspace->inputs_dir().c_str(), result.preconvert_status.c_str(),
                 result.preconvert_message.c_str());
  return emit(result.to_value(), 1);
}

int check() {
  const fs::path root = data_root_or_throw();
  FileStore store(root);
  return emit(check_migration_output(store, root), 1);
}

int accept(const std::string& name) {
  const fs::path root = data_root_or_throw();
  FileStore store(root);
  // The user typed the command: that is the approval.
  Value result = import_migration_output(store, root, IMPORT_CONFIRMATION_WORD, name, ImportApproval::typed_by_user());
  // A name the import refuses is the caller's input error and exits with 2; every other failure,
  // such as output that does not pass, exits with 1.
  const bool bad_name = result.get("error_code") == Value("invalid_target_dataset_name") ||
                        result.get("error_code") == Value("invalid_dataset_name");
  return emit(result, bad_name ? 2 : 1);
}

}  // namespace

int cmd_import(const Args& args) {
  if (args.empty()) throw UsageError{"import needs a subcommand: prepare, check or accept"};
  const std::string& sub = args[0];
  if (sub == "-h" || sub == "--help") {
    std::printf("%s", kUsage);
    return 0;
  }
  Args rest(args.begin() + 1, args.end());
  // Help is looked for before a subcommand runs, otherwise "import accept --help" would take
  // "--help" as the dataset's name.
  for (const auto& a : rest)
    if (a == "-h" || a == "--help") {
      std::printf("%s", kUsage);
      return 0;
    }
  if (sub == "prepare") return prepare(rest);
  if (sub == "check") {
    // Extra arguments are refused, not ignored, so a file named here by mistake does not look as
    // if it had been checked.
    if (!rest.empty()) throw UsageError{"import check takes no arguments"};
    return check();
  }
  if (sub == "accept") {
    if (rest.size() != 1) throw UsageError{"import accept takes one NAME"};
    return accept(rest[0]);
  }
  throw UsageError{"unknown import subcommand '" + sub + "' (prepare, check or accept)"};
}

}  // namespace tundrel::cli
