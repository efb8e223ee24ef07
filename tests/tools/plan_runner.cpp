// Runs one plan against a dataset through the plan executor, for the crash
// test, which kills it at random moments.
//
//   plan_runner DATASET PLAN_JSON DATE
//       executes the plan items in the JSON file (a list) with the run date
//       DATE; prints the run report's summary and exits 0 when it is ok, 1 otherwise.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/plan/plan_executor.h"
#include "lib/io/json_io.h"

using namespace tundrel;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: plan_runner DATASET PLAN_JSON DATE\n");
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream text;
  text << in.rdbuf();
  const Value items = parse_json(text.str());
  // The data root comes from TUNDREL_DATA_ROOT, as the parent test sets it.
  FileStore store;
  GuiToolBridge bridge(store);
  Value report = run_plan(store, argv[1], items, &bridge, std::string(argv[3]), "execute");
  store.clear_write_through_cache();
  std::printf("%s\n", report.get("summary").text().c_str());
  return report.get("ok").as_bool() ? 0 : 1;
}
