// tundrel-cli plan preflight|execute|sheet PLAN.json
#include "cli/cli.h"

namespace tundrel::cli {

int cmd_plan(const Args&) { throw UsageError{"plan is not available yet"}; }

}  // namespace tundrel::cli
