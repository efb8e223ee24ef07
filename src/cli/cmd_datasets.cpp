// tundrel-cli datasets [--json] | datasets create NAME
#include <chrono>
#include <cstdio>
#include <string>

#include "app_gui/application/dataset_use_cases.h"
#include "cli/cli.h"
#include "lib/paths/app_storage.h"
#include "lib/store/file_store.h"
#include "lib/base/errors.h"
#include "lib/paths/inventory_paths.h"
#include "lib/io/json_io.h"
#include "lib/platform/local_time.h"

namespace tundrel::cli {

namespace {

const char* kUsage = "Usage: tundrel-cli datasets [--json]\n       tundrel-cli datasets create NAME\n";

// The command line cannot ask for a data root, so it never falls back to the install directory.
fs::path data_root_or_explain() {
  // An empty result means the explanation has already been printed, so the callers just return 2
  // without a message of their own.
  fs::path root = resolve_data_root(false);
  if (root.empty())
    std::fprintf(stderr,
                 "error: no data root: set TUNDREL_DATA_ROOT, or choose one in the application first\n");
  return root;
}

std::string mtime_text(double mtime) {
  // The time is in seconds with a fraction, counted from the epoch of TimePoint; the cast cuts it
  // down to that clock's tick.
  auto tp = platform::TimePoint(std::chrono::duration_cast<platform::TimePoint::duration>(
      std::chrono::duration<double>(mtime)));
  return platform::format_local_timestamp(tp);
}

int list_datasets(bool as_json) {
  fs::path root = data_root_or_explain();
  if (root.empty()) return 2;
  auto rows = list_managed_datasets(get_inventories_root(root));
  // With `--json` an empty store still prints a list, an empty one, and the "no datasets" line
  // below is not reached.
  if (as_json) {
    Value list = Value::make_list();
    for (const auto& r : rows)
      list.push_back(vmap({{"name", r.name},
                           {"dataset_dir", r.dataset_dir.string()},
                           {"yaml_path", r.yaml_path.string()},
                           {"mtime", r.mtime}}));
    JsonWriteOptions opts;
    opts.indent = 2;
    std::printf("%s\n", dump_json(list, opts).c_str());
    return 0;
  }
  for (const auto& r : rows)
    std::printf("%s\t%s\t%s\n", r.name.c_str(), mtime_text(r.mtime).c_str(), r.yaml_path.c_str());
  // Goes to standard error, so a script reading the tab-separated rows sees zero lines; finding
  // nothing still exits with 0.
  if (rows.empty()) std::fprintf(stderr, "no datasets under %s\n", get_inventories_root(root).c_str());
  return 0;
}

int create_dataset(const std::string& name) {
  fs::path root = data_root_or_explain();
  if (root.empty()) return 2;
  try {
    // The name is checked before the store is opened and the layout is made, so a refused name
    // leaves nothing behind on disk.
    validate_target_dataset_name(name);
  } catch (const TundrelError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  FileStore store(root);
  ensure_data_root_layout(root);
  DatasetLifecycleUseCase lifecycle(store);
  fs::path yaml = lifecycle.gateway.create_dataset_yaml_path(name);
  try {
    lifecycle.write_inventory_yaml(yaml, lifecycle.default_inventory_payload());
  } catch (...) {
    std::error_code ec;
    // fs::remove is not recursive, and with an error code it does not throw, so the exception from
    // the failed write is the one that travels on.
    fs::remove(yaml.parent_path(), ec);  // only removes the directory we just made, when still empty
    throw;
  }
  // Printed only after the write succeeded, so a script can take standard output as the path of a
  // dataset that exists.
  std::printf("%s\n", yaml.c_str());
  return 0;
}

}  // namespace

int cmd_datasets(const Args& args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (!args.empty() && args[0] == "create") {
    // Exactly "create" and one name: an unquoted name with a space arrives as two arguments and is
    // refused.
    if (args.size() != 2) {
      std::fprintf(stderr, "error: datasets create takes one NAME\n%s", kUsage);
      return 2;
    }
    return create_dataset(args[1]);
  }
  bool as_json = false;
  // "create" is recognised only in first place, so "--json create NAME" ends here as an unknown
  // argument.
  for (const auto& a : args) {
    if (a == "--json") {
      as_json = true;
    } else {
      std::fprintf(stderr, "error: unknown argument '%s' for datasets\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  return list_datasets(as_json);
}

}  // namespace tundrel::cli
