// The non-widget half of the manage-boxes workflow: turning a request from the
// settings dialog or the AI assistant into a prepared request, dry-running it
// through the GUI bridge, and the decisions and notice the dialogs show. The
// dialogs only ask the questions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

namespace fs = std::filesystem;

// What the workflow needs of the GUI bridge: the three box-layout operations,
// each taking the tool's parameters, dry_run and execution_mode and giving a
// Tool API response. The bridge passes the plan store's state on to the tool.
struct BoxLayoutBridge {
  using Operation = std::function<Value(const fs::path& yaml_path, const Value& params, bool dry_run,
                                        const std::string& execution_mode)>;
  Operation manage_boxes;
  Operation set_box_tag;
  Operation set_box_layout_indexing;
};

class FileStore;

class BoxLayoutMutationUseCase {
 public:
  // store: the session's, for reading layouts. bridge: may be null (preflights
  // then fail with bridge_unavailable).
  BoxLayoutMutationUseCase(FileStore& store, const BoxLayoutBridge* bridge,
                           std::function<fs::path()> active_dataset_path);

  // {ok, yaml_path, op, payload} or a failure (invalid_tool_input, load_failed, invalid_operation).
  Value prepare_request(const Value& request, const fs::path& dataset_path_override = {}) const;
  // A dry run of the matching bridge operation.
  Value preflight(const Value& prepared) const;
  // Executes the prepared request (execution_mode "execute").
  Value execute(const Value& prepared) const;
  // The dataset's box numbers ({ok, box_numbers} or {ok false, error_code, message}).
  Value load_box_numbers_for_presentation(const fs::path& dataset_path) const;
  FileStore& store() const noexcept { return *store_; }

 private:
  Value call(const Value& prepared, bool dry_run, const std::string& mode) const;
  FileStore* store_;
  const BoxLayoutBridge* bridge_;
  std::function<fs::path()> active_dataset_path_;
};

// "keep_gaps" when no box is higher than the target (nothing to ask), else nullopt.
std::optional<std::string> remove_mode_without_asking(const std::vector<std::int64_t>& box_numbers,
                                                      std::int64_t target_box);

// The confirmation a prepared request needs before it runs: {key, params}
// ("main.boxConfirmAdd" with count, "main.boxConfirmRemove" with box and the
// mode's label key), or null for tag and indexing requests.
Value box_change_confirmation(const Value& prepared, const Value& preflight_response);

// The "box.layout.adjusted" system notice of a finished request: the
// response's message, else the translated success or failure text.
Value build_box_layout_notice(const std::string& operation, const Value& response, bool from_ai);

// The cancelled response: user_cancelled, the text of "main.boxCancelled".
Value box_change_cancelled();

}  // namespace tundrel
