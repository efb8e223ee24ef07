// The tundrel-cli command table. Each command gets its arguments (after the
// command name) and returns the process exit code: 0 success, 1 a refused or
// failed operation, 2 a usage or input error.
#pragma once

#include <string>
#include <vector>

namespace tundrel::cli {

using Args = std::vector<std::string>;

int cmd_show(const Args& args);
int cmd_datasets(const Args& args);
int cmd_validate(const Args& args);

}  // namespace tundrel::cli
