// The import journey: the user's files are staged in the migration
// workspace, spreadsheets pre-converted, and a prompt is made for the AI panel,
// which carries the migration on in migration mode.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/value.h"
#include "lib/migration/migration_workspace.h"
#include "lib/migration/xlsx_preconvert.h"

namespace tundrel {

namespace fs = std::filesystem;

struct ImportJourneyState {
  std::string mode;
  std::string stage = "idle";
  std::vector<fs::path> source_paths;
  fs::path candidate_yaml;
  fs::path target_yaml;
  std::string message;
  std::string error_code;
  Value validation_report = Value::make_map();

  // Trimmed; blank becomes "idle".
  void set_stage(std::string_view stage);
};

struct ImportJourneyResult {
  bool ok = false;
  std::string stage;
  std::string message;
  std::string error_code;
  std::vector<fs::path> staged_input_paths;
  fs::path workspace_root;
  fs::path output_yaml_path;
  std::string ai_prompt;
  fs::path normalized_root;
  std::vector<fs::path> normalized_assets;
  std::string preconvert_status = "skipped";
  std::string preconvert_message;
  fs::path preconvert_report_path;
  Value validation_report = Value::make_map();

  // The members in the order above; paths as absolute texts.
  Value to_value() const;
};

// What the prompt shows of a journey.
struct ImportPromptInputs {
  fs::path data_root;  // paths inside it are shown relative to it
  fs::path input_root;
  fs::path output_yaml;
  std::vector<fs::path> staged_files;
  std::string preconvert_status;
  std::string preconvert_message;
  fs::path normalized_root;
  fs::path report_path;
  std::vector<fs::path> normalized_assets;
  fs::path checklist_path;
};
std::string build_import_ai_prompt(const ImportPromptInputs& in);

// Relative to the data root with "/" separators when inside it, else absolute; "" for no path.
std::string import_display_path(const fs::path& path, const fs::path& data_root);

// Asks the user for the files (title and filter are translated texts); an
// empty answer is a cancel.
using ImportSourceChooser = std::function<std::vector<fs::path>(const std::string& title, const std::string& filter)>;
using ImportPreconverter = std::function<XlsxPreconvertResult(const std::vector<fs::path>&, const fs::path&)>;
// Given the result of a journey that reached "awaiting_ai"; the window puts
// the prompt into the AI panel.
using ImportHandOff = std::function<void(const ImportJourneyResult&)>;

// What the window makes of a finished journey, worked out without widgets.
struct ImportJourneyOutcome {
  bool hand_off = false;  // success: the prompt goes into the AI panel, the staged plan is cleared
  std::string prompt;     // the journey's prompt, or the fallback text when it has none
  std::string status_text;
  bool warn = false;  // a failure other than a cancel: a warning box with this title and text
  std::string warning_title;
  std::string warning_text;
  Value notice;  // "import.journey.staged" or "import.journey.failed"; null for a cancel
};
ImportJourneyOutcome describe_import_journey(const ImportJourneyResult& result);

class ImportJourneyService {
 public:
  // The pre-converter defaults to convert_staged_files.
  explicit ImportJourneyService(std::shared_ptr<MigrationWorkspaceService> workspace,
                                ImportPreconverter preconvert = {});

  // Stages: "collect_sources", "stage_inputs", "preconvert_inputs", then
  // "awaiting_ai"; a cancel ends "failed" ("user_cancelled"), a staging
  // error at "stage_inputs" ("stage_failed"). A failing pre-conversion never
  // stops the journey. The hand-off, when given, gets a successful result.
  ImportJourneyResult run(const ImportSourceChooser& choose, const ImportHandOff& hand_off = {});

  const ImportJourneyState& state() const { return state_; }
  const MigrationWorkspaceService& workspace() const { return *workspace_; }

 private:
  std::shared_ptr<MigrationWorkspaceService> workspace_;
  ImportPreconverter preconvert_;
  ImportJourneyState state_;
};

}  // namespace tundrel
