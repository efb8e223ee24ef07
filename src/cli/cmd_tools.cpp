// tundrel-cli tools [--json]
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "lib/io/json_io.h"
#include "lib/dispatch/registry.h"

namespace tundrel::cli {

namespace {

const char* kUsage = "Usage: tundrel-cli tools [--json]\n";

// Anything that changes the dataset counts as a write, including the box
// tools, which the agent does not stage as plan items.
const char* tool_class(const ToolDescriptor& d) {
  if (d.is_migration) return "migration";
  if (d.is_write || d.write_api_attr) return "write";
  return "read";
}

}  // namespace

int cmd_tools(const Args& args) {
  bool as_json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      as_json = true;
    } else if (a == "-h" || a == "--help") {
      std::printf("%s", kUsage);
      return 0;
    } else {
      throw UsageError{"unknown argument '" + a + "' for tools (tundrel-cli tools [--json])"};
    }
  }
  if (as_json) {
    JsonStdout out;
    return out.emit(get_tool_contracts()) ? 0 : 1;
  }

  std::string text;
  for (const ToolDescriptor* d : iter_tool_descriptors()) {
    char line[96];
    std::snprintf(line, sizeof line, "%-24s %-9s ", d->name.c_str(), tool_class(*d));
    text += line;
    text += d->description;
    text += '\n';
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tundrel::cli
