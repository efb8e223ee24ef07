/*
 * Works out the settings dialog's choices and checks from plain values and the session's store.
 * Configured scale, theme and port are mapped to something the dialog can show, with a fallback
 * for unusable input. Dataset paths go through the replaceable normalize_path and then the store's
 * own path check, whose exceptions become false or an empty string. Validation outcomes are
 * brought into one failure shape, which settings_validation_blocked_text() turns into the warning
 * text.
 */
#include "app_gui/application/settings_use_cases.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "lib/base/helpers.h"
#include "lib/base/text_utils.h"
#include "lib/store/file_store.h"
#include "lib/store/import_acceptance.h"
#include "lib/store/validate_service.h"
#include "lib/validation/validation.h"

namespace tundrel {

namespace {

constexpr std::string_view kValidationFailedPrefix = "Validation failed";

// Anything but a list, such as the missing error list of an outcome without a report, counts as no
// texts.
std::vector<std::string> texts_of(const Value& list) {
  std::vector<std::string> out;
  if (!list.is_list()) return out;
  for (const Value& item : list.as_list()) out.push_back(str_or_empty(item));
  return out;
}

}  // namespace

Value SettingsDialogSubmission::as_dict() const {
  Value keys = Value::make_map();
  for (const auto& [provider, key] : api_keys) keys.set(provider, Value(key));
  return vmap({{"yaml_path", yaml_path},
               {"api_keys", std::move(keys)},
               {"language", language},
               {"theme", theme},
               {"ui_scale", ui_scale},
               {"open_api_enabled", open_api_enabled},
               {"open_api_port", open_api_port},
               {"ai_provider", ai_provider},
               {"ai_model", ai_model},
               {"ai_max_steps", ai_max_steps},
               {"ai_thinking_enabled", ai_thinking_enabled},
               {"ai_custom_prompt", ai_custom_prompt}});
}

// Entries are matched within 1e-9, so rounding in a stored number does not lose its entry. For
// example 1.25 gives index 1 and 2.0 gives index 2, while 1.1 lies between two entries and gives
// index 0.
int settings_ui_scale_choice_index(double configured_scale) {
  const int last = static_cast<int>(SETTINGS_UI_SCALE_CHOICES.size()) - 1;
  if (configured_scale > SETTINGS_UI_SCALE_CHOICES[last]) return last;
  for (int i = 0; i <= last; ++i)
    if (std::fabs(configured_scale - SETTINGS_UI_SCALE_CHOICES[i]) < 1e-9) return i;
  return 0;
}

int settings_theme_choice_index(std::string_view theme) {
  for (std::size_t i = 0; i < SETTINGS_THEME_CHOICES.size(); ++i)
    if (theme == SETTINGS_THEME_CHOICES[i]) return static_cast<int>(i);
  return 1;  // dark
}

std::int64_t settings_local_api_port(const Value& open_api) {
  if (!open_api.is_map()) return LOCAL_OPEN_API_DEFAULT_PORT;
  const Value& port = open_api.get("port");
  // A boolean is ruled out before the conversion, so that true cannot be taken for a port number.
  std::optional<std::int64_t> n = port.is_bool() ? std::nullopt : to_int(port);
  if (!n || *n <= 0) return LOCAL_OPEN_API_DEFAULT_PORT;
  return *n;
}

// --- SettingsDatasetUseCase ----------------------------------------------------------

SettingsDatasetUseCase::SettingsDatasetUseCase(FileStore& store)
    : normalize_path([](std::string_view text) { return normalize_inventory_yaml_path(text); }), store_(store) {}

// The checks on the path itself come first and the store has the last word.
bool SettingsDatasetUseCase::is_valid_inventory_file_path(std::string_view text) const {
  const fs::path path = normalize_path(text);
  if (path.empty()) return false;
  std::error_code ec;
  // The error_code form does not throw when the path cannot be examined; such a path goes on to
  // the store's check, which decides.
  if (fs::is_directory(path, ec)) return false;
  if (!has_yaml_suffix(path)) return false;
  try {
    store_.assert_managed_path(path, true);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

DatasetComboItems SettingsDatasetUseCase::build_dataset_choices(std::string_view selected_path) const {
  return build_dataset_combo_items(list_managed_datasets(store_.inventories_root()), normalize_path(selected_path));
}

// The store layout's name is tried first, and a path it rejects still gets a label:
// "/data/mice/stock.yaml" falls back to "mice". A path without a named parent directory is shown
// whole.
std::string SettingsDatasetUseCase::managed_dataset_name(std::string_view path) const {
  const fs::path p = normalize_path(path);
  if (p.empty()) return "";
  try {
    std::string name = managed_dataset_name_from_yaml_path(p);
    if (!name.empty()) return name;
  } catch (const std::exception&) {
  }
  std::string dir = p.parent_path().filename().string();
  return dir.empty() ? p.string() : dir;
}

std::string SettingsDatasetUseCase::resolve_existing_yaml_path(std::string_view path) const {
  const fs::path p = normalize_path(path);
  if (p.empty()) return "";
  try {
    return store_.assert_managed_path(p, true).string();
  } catch (const std::exception&) {
    return "";
  }
}

// --- SettingsValidationUseCase -------------------------------------------------------

SettingsValidationUseCase::SettingsValidationUseCase(FileStore& store) : store_(store) {}

// The two paths are compared as text, without normalizing them. The same file spelled in another
// way therefore counts as newly chosen and gets the full check.
Value SettingsValidationUseCase::validate_yaml_for_settings_accept(std::string_view path,
                                                                   std::string_view initial_path) const {
  if (path != initial_path) return validate_candidate_yaml(store_, fs::path(std::string(path)), true);
  return validate_yaml_meta_only(path);
}

Value SettingsValidationUseCase::validate_yaml_meta_only(std::string_view path) const {
  Value outcome = validate_yaml_file(store_, fs::path(std::string(path)), "meta_only");
  // Success and other error codes pass through unchanged; only a failed validation gets a new
  // message.
  if (outcome.get("ok").as_bool() || str_or_empty(outcome.get("error_code")) != "validation_failed") return outcome;
  const Value& report = outcome.get("report");
  Value rebuilt = settings_validation_failure(texts_of(report.get("errors")), texts_of(report.get("warnings")));
  // The service's own report replaces the one just built, so details beyond the error and warning
  // texts are kept.
  if (report.is_map()) rebuilt.set("report", report);
  return rebuilt;
}

// The counts in the report are taken from the two lists, so they agree with the texts beside them.
// Warnings are stored in the report but do not appear in the message.
Value settings_validation_failure(const std::vector<std::string>& errors, const std::vector<std::string>& warnings) {
  return vmap({{"ok", false},
               {"error_code", "validation_failed"},
               {"message", format_validation_errors(errors, kValidationFailedPrefix)},
               {"report", vmap({{"error_count", static_cast<std::int64_t>(errors.size())},
                                {"warning_count", static_cast<std::int64_t>(warnings.size())},
                                {"errors", string_list(errors)},
                                {"warnings", string_list(warnings)}})}});
}

// An outcome without a message gets a general translated one, so the warning is never without a
// reason. With 10 errors the list shows eight lines and then "... and 2 more"; with exactly eight
// there is no closing line.
std::string settings_validation_blocked_text(const Value& outcome, bool with_dataset_hint) {
  std::string message = str_or_empty(outcome.get("message"));
  if (message.empty()) message = t("main.importValidationFailed");
  std::string text = t("main.datasetYamlValidationBlocked", vmap({{"message", message}}));
  const std::vector<std::string> errors = texts_of(outcome.get("report").get("errors"));
  if (!errors.empty()) {
    // This newline and the one that starts each entry leave a blank line between the message and
    // the list.
    text += "\n";
    for (std::size_t i = 0; i < errors.size() && i < SETTINGS_BLOCKED_ERRORS_LISTED; ++i) text += "\n- " + errors[i];
    if (errors.size() > SETTINGS_BLOCKED_ERRORS_LISTED)
      text += "\n- ... and " + std::to_string(errors.size() - SETTINGS_BLOCKED_ERRORS_LISTED) + " more";
  }
  if (with_dataset_hint) text += "\n\n" + t("main.datasetYamlValidationHint");
  return text;
}

// Each code is trimmed before it is judged, so a blank choice does not hide the next one: " ",
// "de", "en" gives "de".
std::string settings_skill_template_language(std::string_view chosen, std::string_view configured,
                                             std::string_view interface_language) {
  for (std::string_view code : {chosen, configured, interface_language}) {
    std::string_view c = trim_text(code);
    if (!c.empty()) return std::string(c);
  }
  return "en";
}

// A file that is missing, fails while being read or holds only white space is passed over for the
// next code. English is added only when it was not the code asked for, so the same file is not
// tried twice.
std::string read_local_api_skill_template(const fs::path& assets_dir, std::string_view code) {
  std::vector<std::string> codes = {std::string(code)};
  if (code != "en") codes.emplace_back("en");
  for (const std::string& c : codes) {
    std::ifstream in(assets_dir / ("local_api_skill_template." + c + ".md"), std::ios::binary);
    if (!in) continue;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) continue;
    std::string text(trim_text(buffer.str()));
    if (!text.empty()) return text;
  }
  return "";
}

}  // namespace tundrel
