// What the settings dialog decides without widgets: the values it hands back,
// which inventory file it may close on, the dataset choices, the check a
// dataset must pass before the dialog accepts it and the local API's skill
// template text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/value.h"
#include "lib/paths/inventory_paths.h"

namespace tundrel {

namespace fs = std::filesystem;

class FileStore;

// The values the window applies when the dialog is accepted. Dataset actions
// (create, rename, delete, data root, fields, boxes) are not here: they take
// effect through the dialog's callbacks while it is open.
struct SettingsDialogSubmission {
  std::string yaml_path;                                     // "" when none is allowed and existing
  std::vector<std::pair<std::string, std::string>> api_keys;  // provider id -> trimmed key, catalog order
  std::string language = "en";
  std::string theme = "dark";
  double ui_scale = 1.0;
  bool open_api_enabled = false;
  std::int64_t open_api_port = 0;
  std::string ai_provider;
  std::string ai_model;
  std::int64_t ai_max_steps = 0;
  bool ai_thinking_enabled = true;
  std::string ai_custom_prompt;

  // The same keys in this order; api_keys as a mapping.
  Value as_dict() const;
};

inline constexpr std::array<const char*, 3> SETTINGS_THEME_CHOICES = {"auto", "dark", "light"};
inline constexpr std::array<double, 3> SETTINGS_UI_SCALE_CHOICES = {1.0, 1.25, 1.5};
inline constexpr std::size_t SETTINGS_BLOCKED_ERRORS_LISTED = 8;

// The scale entry a configured scale shows: its own entry, 150 % above 1.5,
// else the first entry.
int settings_ui_scale_choice_index(double configured_scale);
// The theme entry of a configured theme ("dark" when it is none of them).
int settings_theme_choice_index(std::string_view theme);
// The port of the `open_api` mapping as an integer; LOCAL_OPEN_API_DEFAULT_PORT
// when it is missing, not a number or not above 0.
std::int64_t settings_local_api_port(const Value& open_api);

// The dataset side of the dialog, on the session's store (its data root).
class SettingsDatasetUseCase {
 public:
  explicit SettingsDatasetUseCase(FileStore& store);

  // Replaceable; normalize_inventory_yaml_path by default.
  std::function<fs::path(std::string_view)> normalize_path;

  // Not empty, not a directory, a .yaml/.yml name and an allowed, existing dataset path.
  bool is_valid_inventory_file_path(std::string_view text) const;
  // The managed datasets as (label, path) and the index of the selected one.
  DatasetComboItems build_dataset_choices(std::string_view selected_path) const;
  // "" for an empty path; the dataset directory's name; else the path itself.
  std::string managed_dataset_name(std::string_view path) const;
  // The allowed, existing absolute path; "" when empty or not allowed.
  std::string resolve_existing_yaml_path(std::string_view path) const;

 private:
  FileStore& store_;
};

// The check a dataset passes before the dialog closes on it. Outcomes are the
// validation service's mappings: ok, error_code, message, report.
class SettingsValidationUseCase {
 public:
  explicit SettingsValidationUseCase(FileStore& store);

  // A newly chosen file gets the full check with warnings as errors; the
  // dataset that was open only needs sound metadata (its field definitions may
  // just have been edited).
  Value validate_yaml_for_settings_accept(std::string_view path, std::string_view initial_path) const;
  // Mode "meta_only"; a "validation_failed" outcome gets the message
  // "Validation failed" with its errors listed.
  Value validate_yaml_meta_only(std::string_view path) const;

 private:
  FileStore& store_;
};

// A failed outcome built from error texts: error_code "validation_failed",
// the errors listed under "Validation failed".
Value settings_validation_failure(const std::vector<std::string>& errors, const std::vector<std::string>& warnings = {});

// The warning that keeps the dialog open: the outcome's message, the first
// eight errors and how many more, and (for a chosen dataset) the hint.
std::string settings_validation_blocked_text(const Value& outcome, bool with_dataset_hint = true);

// The language whose skill template is shown: the chosen one, else the
// configured one, else the interface's, else "en".
std::string settings_skill_template_language(std::string_view chosen, std::string_view configured,
                                             std::string_view interface_language);
// The trimmed text of local_api_skill_template.<code>.md in the directory, else
// (unless the code is "en") of the English file; "" when neither has text.
std::string read_local_api_skill_template(const fs::path& assets_dir, std::string_view code);

}  // namespace tundrel
