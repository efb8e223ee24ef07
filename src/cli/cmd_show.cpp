// tundrel-cli show FILE [--json]
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "lib/base/errors.h"
#include "lib/document/inventory_document.h"
#include "lib/io/json_io.h"
#include "lib/io/yaml_io.h"

namespace tundrel::cli {

int cmd_show(const Args& args) {
  std::string file;
  bool as_json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      as_json = true;
    } else if (a == "-h" || a == "--help") {
      std::printf("Usage: tundrel-cli show FILE [--json]\n");
      return 0;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "error: unknown option '%s' for show\n", a.c_str());
      return 2;
    } else if (file.empty()) {
      file = a;
    } else {
      std::fprintf(stderr, "error: show takes one FILE\n");
      return 2;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "error: show needs a FILE (tundrel-cli show FILE [--json])\n");
    return 2;
  }

  // Left to the end of the process: freeing a large tree node by node just
  // before exit costs as much as a good part of the load.
  Value& doc = *new Value;
  try {
    doc = load_yaml_file(file);
  } catch (const YamlError& e) {
    std::fprintf(stderr, "error: %s: %s\n", file.c_str(), e.what());
    return 2;
  } catch (const TundrelError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 2;
  }
  if (!doc.is_map()) {
    std::fprintf(stderr, "error: %s: YAML root must be a mapping.\n", file.c_str());
    return 2;
  }

  std::vector<std::string> warnings;
  // The runtime alias view would be dropped again at once: repair and convert in place.
  repair_loaded_document(doc, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "%s\n", w.c_str());
  try {
    canonicalize_document_for_write(doc);
  } catch (const TundrelError& e) {
    std::fprintf(stderr, "error: %s: %s\n", file.c_str(), e.what());
    return 1;
  }

  if (as_json) {
    JsonWriteOptions opts;
    opts.indent = 2;
    std::string out = dump_json(doc, opts);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    dump_yaml_to(doc, stdout);
  }
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "error: cannot write to standard output\n");
    return 1;
  }
  return 0;
}

}  // namespace tundrel::cli
