// tundrel-cli validate FILE [--strict] [--json]
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "lib/io/json_io.h"
#include "lib/store/file_store.h"
#include "lib/store/validate_service.h"

namespace tundrel::cli {

namespace {

constexpr const char* kUsage = "Usage: tundrel-cli validate FILE [--strict] [--json]\n";

void print_json(const Value& v) {
  JsonWriteOptions opts;
  opts.indent = 2;
  std::string out = dump_json(v, opts);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void print_lines(const Value& texts, const char* kind) {
  for (const Value& t : texts.as_list()) std::printf("%s: %s\n", kind, t.text().c_str());
}

}  // namespace

int cmd_validate(const Args& args) {
  std::string file;
  bool strict = false;
  bool as_json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      as_json = true;
    } else if (a == "--strict") {
      strict = true;
    } else if (a == "-h" || a == "--help") {
      std::printf("%s", kUsage);
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "error: unknown option '%s' for validate\n", a.c_str());
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "error: validate takes one FILE\n");
      return 2;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "error: validate needs a FILE (tundrel-cli validate FILE [--strict] [--json])\n");
    return 2;
  }

  // Steady state whatever the path; --strict is the import check, warnings included.
  // The loaded document is left to the end of the process: freeing a large
  // tree node by node just before exit costs as much as a good part of the load.
  Value* loaded = new Value;
  FileStore store;  // no root needed: the mode is given, not detected from the path
  const Value result = validate_yaml_file(store, file, strict ? "document" : "current_inventory", strict, loaded);
  const bool ok = result.get("ok").as_bool();
  const bool unreadable = !ok && result.get("error_code") != Value("validation_failed");

  if (as_json) {
    print_json(result);
  } else if (!unreadable) {
    const Value& report = result.get("report");
    print_lines(report.get("errors"), "error");
    print_lines(report.get("warnings"), "warning");
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "error: cannot write to standard output\n");
    return 1;
  }
  if (unreadable) {
    std::fprintf(stderr, "error: %s: %s\n", file.c_str(), result.get("message").text().c_str());
    return 2;
  }
  return ok ? 0 : 1;
}

}  // namespace tundrel::cli
