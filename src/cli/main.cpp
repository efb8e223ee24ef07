// tundrel-cli: the command-line surface of Tundrel. Data goes to standard
// output, messages to standard error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "app_gui/app_info.h"
#include "cli/cli.h"

namespace {

struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  int (*run)(const tundrel::cli::Args&);
};

const Command kCommands[] = {
    {"show", "show FILE [--json]",
     "Load an inventory file, bring it to the current schema and print it as the file store writes it "
     "(YAML), or as JSON with --json.",
     tundrel::cli::cmd_show},
    {"datasets", "datasets [--json]", "List the managed datasets of the data root (TUNDREL_DATA_ROOT), newest first.",
     tundrel::cli::cmd_datasets},
    {"datasets create", "datasets create NAME", "Create a dataset with the default document; print its path.",
     nullptr},
    {"validate", "validate FILE [--strict] [--json]",
     "Check an inventory file: the steady-state rules, or the strict import check with --strict (warnings "
     "fail too); exit 1 when it has errors.",
     tundrel::cli::cmd_validate},
};

void print_help(std::FILE* out) {
  std::fprintf(out, "Usage: tundrel-cli COMMAND [ARGS]\n\n%s command line, version %s.\n\nCommands:\n",
               tundrel::APP_NAME, tundrel::APP_VERSION);
  for (const auto& c : kCommands) std::fprintf(out, "  %-28s %s\n", c.synopsis, c.summary);
  std::fprintf(out,
               "\nOptions:\n  %-28s %s\n  %-28s %s\n\nExit status: 0 success, 1 a refused or failed operation, "
               "2 a usage or input error.\n",
               "-h, --help", "show this help", "--version", "show the version");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    print_help(stderr);
    return 2;
  }
  std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "help") {
    print_help(stdout);
    return 0;
  }
  if (first == "--version" || first == "-V") {
    std::printf("tundrel-cli %s\n", tundrel::APP_VERSION);
    return 0;
  }
  for (const auto& c : kCommands) {
    if (c.run && first == c.name) {
      tundrel::cli::Args args(argv + 2, argv + argc);
      try {
        return c.run(args);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
      }
    }
  }
  std::fprintf(stderr, "error: unknown command '%s' (see tundrel-cli --help)\n", first.c_str());
  return 2;
}
