// tundrel-cli: the command-line surface of Tundrel. Data goes to standard
// output, messages to standard error.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "app_gui/app_info.h"
#include "cli/cli.h"

namespace {

// One row of the command table, used both to print the help and to find the function to run.
struct Command {
  const char* name;
  const char* synopsis;
  const char* summary;
  // Null marks a row that exists for the help only. "plan execute", for example, is run by the
  // "plan" row, whose function reads "execute" as its first argument.
  int (*run)(const tundrel::cli::Args&);
};

// The help lists the rows in this order. A new subcommand needs a row here to appear in the help,
// and handling in its parent's function to work.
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
    {"tools", "tools [--json]",
     "List the tools a script may call, one line each (name, read/write/migration, description), or their "
     "full contracts as JSON.",
     tundrel::cli::cmd_tools},
    {"call", "call TOOL [--dataset FILE] [--args JSON|@FILE] [--execute]",
     "Call one tool and print its response as JSON. Writes are dry runs unless --execute is given; "
     "call TOOL --help lists the tool's parameters. Exit 1 when the response is not ok.",
     tundrel::cli::cmd_call},
    {"plan", "plan preflight PLAN.json [--dataset FILE]",
     "Check a plan (a JSON list of plan items) against the dataset without changing it; print the report.",
     tundrel::cli::cmd_plan},
    {"plan execute", "plan execute PLAN.json [--dataset FILE]",
     "Run a plan; when any item fails the dataset is restored to the run's backup. Exit 1 when any item "
     "was blocked or failed.",
     nullptr},
    {"plan sheet", "plan sheet PLAN.json --out FILE.html [--dataset FILE]",
     "Write the printable operation sheet of a plan.", nullptr},
    {"import", "import prepare FILE...",
     "Start an import: copy the files into the data root's migrate/ workspace (emptied first, README.md kept), "
     "convert .xlsx workbooks to CSV with schema summaries, and print the result with the assistant's prompt.",
     tundrel::cli::cmd_import},
    {"import check", "import check",
     "Run the strict import check on migrate/output/vo2_inventory.yaml (warnings fail too); exit 1 when it fails.",
     nullptr},
    {"import accept", "import accept NAME",
     "Import migrate/output/vo2_inventory.yaml as the new dataset NAME (letters, digits, _ and -); an existing "
     "dataset is never replaced.",
     nullptr},
};

// The stream is a parameter because help that was asked for goes to standard output, while a call
// without a command prints it to standard error and fails.
void print_help(std::FILE* out) {
  std::fprintf(out, "Usage: tundrel-cli COMMAND [ARGS]\n\n%s command line, version %s.\n\nCommands:\n",
               tundrel::APP_NAME, tundrel::APP_VERSION);
  for (const auto& c : kCommands) {
    // Synopses of up to 28 characters share a line with their summary. "show FILE [--json]" has 18
    // and fits; "validate FILE [--strict] [--json]" has 33, so its summary goes on the next line,
    // padded to the same column.
    if (std::strlen(c.synopsis) > 28)
      std::fprintf(out, "  %s\n  %-28s %s\n", c.synopsis, "", c.summary);
    else
      std::fprintf(out, "  %-28s %s\n", c.synopsis, c.summary);
  }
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
    // The null test skips the help-only rows, so even a quoted "plan execute" given as one
    // argument ends as an unknown command.
    if (c.run && first == c.name) {
      // Drops the program and command names: "tundrel-cli plan execute p.json" passes {"execute",
      // "p.json"}.
      tundrel::cli::Args args(argv + 2, argv + argc);
      try {
        // The function's return value becomes the exit status. Commands may throw instead: a
        // UsageError, as cmd_plan and cmd_tools raise for bad arguments, gives 2, and any other
        // standard exception gives 1.
        return c.run(args);
      } catch (const tundrel::cli::UsageError& e) {
        std::fprintf(stderr, "error: %s\n", e.message.c_str());
        return 2;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
      }
    }
  }
  std::fprintf(stderr, "error: unknown command '%s' (see tundrel-cli --help)\n", first.c_str());
  return 2;
}
