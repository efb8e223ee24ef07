/*
 * Prepares the configuration a session starts with: loads it, sets the language, resolves the UI
 * scale and sees that a data root is chosen. The resolved scale replaces the configured one in the
 * config, while the configured one is kept beside it so that session_config can put it back.
 */
#include "app_gui/startup.h"

#include "app_gui/application/dataset_use_cases.h"
#include "app_gui/gui_config.h"
#include "app_gui/i18n.h"
#include "app_gui/resources.h"
#include "app_gui/ui_scale.h"
#include "lib/paths/app_storage.h"

namespace tundrel {

namespace fs = std::filesystem;

StartupSettings load_startup_settings(const fs::path& config_path, std::optional<bool> screen_is_4k) {
  StartupSettings out;
  fs::path path = config_path.empty() ? default_config_file() : config_path;
  // Asked before the load, so the answer describes the file as it was found.
  out.config_existed = config_file_exists(path);
  out.config = load_gui_config(path);
  const Value& language = out.config.get("language");
  out.language = language.is_string() && !language.as_string().empty() ? std::string(language.as_string())
                                                                        : std::string(DEFAULT_LANGUAGE);
  set_language(out.language);
  bool four_k = false;
  // The screen is only asked about when it can change the outcome.
  if (!out.config_existed) four_k = screen_is_4k.has_value() ? *screen_is_4k : primary_screen_is_4k();
  // Has to be read before the resolved scale overwrites it in config below.
  out.configured_ui_scale = out.config.get("ui_scale");
  out.ui_scale = resolve_startup_ui_scale(out.configured_ui_scale, out.config_existed, four_k);
  out.config.set("ui_scale", out.ui_scale);
  return out;
}

Value session_config(const StartupSettings& settings, bool saved_at_startup) {
  Value config = settings.config;
  // If the startup config was not saved, the session carries the configured scale again, so a
  // later save does not write the resolved one.
  if (!saved_at_startup) config.set("ui_scale", settings.configured_ui_scale);
  return config;
}

bool bootstrap_data_root(Value& config, DataRootPrompter& prompter, const fs::path& config_path) {
  fs::path configured = normalize_data_root(config.get("data_root").is_string() ? config.get("data_root").as_string()
                                                                                : std::string_view());
  // A root already configured is only normalised in memory: no question is asked and nothing is
  // saved.
  if (!configured.empty()) {
    config.set("data_root", configured.string());
    return true;
  }

  const bool legacy = has_any_legacy_data();
  if (!prompter.confirm_setup(legacy)) return false;
  const char* home = std::getenv("HOME");
  fs::path start = legacy ? get_install_dir() : fs::path(home && *home ? home : "/");
  fs::path chosen = normalize_data_root(prompter.choose_directory(start));
  // An empty choice ends the setup like a refusal, with config unchanged and no failure shown.
  if (chosen.empty()) return false;

  DataRootUseCase roots;
  DataRootChangeResult result;
  try {
    if (legacy) {
      std::string yaml = config.get("yaml_path").is_string() ? std::string(config.get("yaml_path").as_string()) : "";
      result = roots.migrate_root(get_install_dir(), chosen, yaml);
    } else {
      result = roots.initialize_root(chosen);
    }
    // The changes go to a copy that replaces config only after the save, so an exception from the
    // setup or the save leaves the caller's config as it was.
    Value updated = config;
    updated.set("data_root", result.data_root.string());
    if (!result.yaml_path.empty()) updated.set("yaml_path", result.yaml_path.string());
    save_gui_config(updated, config_path);
    config = std::move(updated);
  } catch (const std::exception& e) {
    prompter.show_failure(e.what());
    return false;
  }
  return true;
}

fs::path window_icon_path() {
  std::error_code ec;
  // The first name that exists wins, the highest number first; with none the path is empty.
  for (const char* name : {"tundrel-icon-v3.png", "tundrel-icon-v2.png", "tundrel-icon-v1.png", "icon.png"}) {
    fs::path p = resource_path(std::string("assets/") + name);
    if (fs::is_regular_file(p, ec)) return p;
  }
  return {};
}

}  // namespace tundrel
