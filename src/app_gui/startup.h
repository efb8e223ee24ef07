// The start-up sequence up to the window, without widgets: configuration,
// language, UI scale, the data-root bootstrap and the window icon.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

struct StartupSettings {
  bool config_existed = false;
  Value config;          // the loaded configuration, `ui_scale` replaced by the resolved scale
  std::string language;  // the configured code, DEFAULT_LANGUAGE when empty
  double ui_scale = 1.0;
  Value configured_ui_scale;  // `ui_scale` as the file holds it
};

// The configuration the session keeps: the file's own `ui_scale` unless
// start-up saved the file (the resolved scale is in it then), so a later save
// writes back what the user configured rather than what was resolved from it.
Value session_config(const StartupSettings& settings, bool saved_at_startup);

// Loads the configuration, sets the language and resolves the UI scale (not
// saved). `screen_is_4k` defaults to primary_screen_is_4k().
StartupSettings load_startup_settings(const std::filesystem::path& config_path = {},
                                      std::optional<bool> screen_is_4k = std::nullopt);

// The questions of the first-start data-root set-up; the GUI shows dialogs,
// tests answer from a script.
class DataRootPrompter {
 public:
  virtual ~DataRootPrompter() = default;
  // True when the user chose to pick a directory.
  virtual bool confirm_setup(bool legacy_data) = 0;
  // The chosen directory; empty when none was chosen.
  virtual std::string choose_directory(const std::filesystem::path& start_dir) = 0;
  // The set-up failed with this (untranslated) message.
  virtual void show_failure(const std::string& error) = 0;
};

// Makes sure a data root is known before the window exists: on true, the
// configuration's `data_root` holds it, normalised, and the window's store
// takes it from there. A configured root is used at once. Otherwise the user
// is asked, the chosen directory is set up (copying legacy data across when
// there is any) and stored in the configuration, which is saved. False when
// the user declined or the set-up failed; nothing is saved or changed then.
bool bootstrap_data_root(Value& config, DataRootPrompter& prompter, const std::filesystem::path& config_path = {});

// The first existing window icon of app_gui/assets; empty when there is none.
std::filesystem::path window_icon_path();

}  // namespace tundrel
