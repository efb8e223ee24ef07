// The tundrel-cli command table. Each command gets its arguments (after the
// command name) and returns the process exit code: 0 success, 1 a refused or
// failed operation, 2 a usage or input error.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_gui/application/app_session.h"
#include "lib/base/notice.h"
#include "lib/base/value.h"

namespace tundrel::cli {

using Args = std::vector<std::string>;

int cmd_show(const Args& args);
int cmd_datasets(const Args& args);
int cmd_validate(const Args& args);
int cmd_tools(const Args& args);
int cmd_call(const Args& args);
int cmd_plan(const Args& args);
int cmd_import(const Args& args);

// --- Shared by the commands that run tools --------------------------------------

// A usage or input error: main prints "error: " and the text, exit 2.
struct UsageError {
  std::string message;
};

// Matches "--name VALUE" and "--name=VALUE" at args[i]; advances i past the
// value. Throws UsageError when the value is missing.
bool take_option_value(const Args& args, std::size_t& i, std::string_view name, std::string& value);

// The command line's session (channel "cli") on the dataset a command works
// on: the given path, else the configuration's active dataset (`yaml_path`),
// else the newest managed dataset; its current_yaml_path(). It fixes the data
// root for the process. Throws UsageError when there is no data root or no
// dataset at all.
std::unique_ptr<AppSession> open_cli_session(const std::string& given_dataset);

// The managed-path guard: nullopt when the path is an existing managed
// dataset of the store, else the refusal response (inventory_path_not_allowed).
std::optional<Value> guard_dataset_path(const FileStore& store, const std::filesystem::path& yaml_path);

// Files the command line writes for the user (a CSV export, an operation
// sheet) never replace anything of a managed dataset: nullopt when `target`
// lies outside the data root's inventories (or there is no data root), else
// the refusal response (invalid_output_path).
std::optional<Value> guard_output_path(const std::filesystem::path& data_root, const std::filesystem::path& target);

// The core's notices (backups taken, capacity warnings, ...) as the command
// line shows them: each notice's text on a line of standard error, so that
// standard output holds nothing but a command's data.
NoticeSink cli_notice_sink();

// The one JSON document of a command on standard output.
class JsonStdout {
 public:
  JsonStdout() = default;
  JsonStdout(const JsonStdout&) = delete;
  JsonStdout& operator=(const JsonStdout&) = delete;
  // Pretty JSON plus a newline; false when it could not be written.
  bool emit(const Value& document);
};

// Reads a file whole; throws UsageError with the path when it cannot.
std::string read_input_file(const std::filesystem::path& path);

}  // namespace tundrel::cli
