/*
 * Turns the YAML configuration file into one complete mapping and back. Loading starts from the
 * built-in defaults, lays the recognised keys of the file over them and passes through
 * normalize_gui_config on every return path, including the ones where the file is missing or
 * unreadable. Saving merges over the same defaults but normalises just the data root. An empty
 * path stands for the default file, and the legacy file is consulted for that one alone.
 */
#include "app_gui/gui_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "app_gui/ai_provider_catalog.h"
#include "app_gui/i18n.h"
#include "app_gui/resources.h"
#include "lib/paths/app_storage.h"
#include "lib/base/errors.h"
#include "lib/platform/atomic_file.h"
#include "lib/platform/local_time.h"
#include "lib/base/text_utils.h"
#include "lib/io/yaml_io.h"

namespace tundrel {

namespace fs = std::filesystem;

namespace {

// Loading copies just these keys and those of AI_KEYS, so a setting missing from both lists is
// dropped on load even when the file holds it. "ai" is not listed because it is merged field by
// field.
constexpr const char* TOP_LEVEL_KEYS[] = {"data_root", "yaml_path", "api_keys",          "language",
                                          "theme",     "ui_scale",  "open_api", "last_notified_release",
                                          "update_service"};
constexpr const char* AI_KEYS[] = {"provider", "model", "max_steps", "thinking_enabled", "custom_prompt"};

// A scalar as text (Python str()); null, lists and maps give nothing.
std::optional<std::string> scalar_text_or_none(const Value& v) {
  if (v.is_null() || v.is_list() || v.is_map()) return std::nullopt;
  return v.text();
}

// Null, a list, a map or text that normalises to an empty path all become null, so "no data root"
// has a single form.
Value normalized_data_root(const Value& v) {
  auto text = scalar_text_or_none(v);
  if (!text) return Value();
  fs::path root = normalize_data_root(*text);
  return root.empty() ? Value() : Value(root.string());
}

void warn(std::vector<std::string>* warnings, const std::string& line) {
  if (warnings)
    warnings->push_back(line);
  else
    std::cerr << line << "\n";
}

// Keeps an unreadable configuration so that saving the defaults later never
// destroys the user's data root or API keys.
void keep_bad_copy(const fs::path& file, const std::string& reason, std::vector<std::string>* warnings) {
  // A second bad file within the same timestamp gets "-2", then "-3" and so on. With
  // copy_options::none an existing target makes the copy fail instead of being overwritten, so an
  // earlier copy survives.
  std::string base = file.string() + ".bad-" + platform::local_compact_timestamp();
  fs::path copy = base;
  std::error_code ec;
  for (int n = 2; fs::exists(copy, ec) && n < 1000; ++n) copy = base + "-" + std::to_string(n);
  fs::copy_file(file, copy, fs::copy_options::none, ec);
  if (!ec) {
    // The copy can hold the same API keys as the original, hence owner-only access.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
    warn(warnings, "warning: cannot read GUI configuration " + file.string() + " (" + reason + "); kept a copy as " +
                       copy.string() + " and using the defaults");
  } else {
    warn(warnings, "warning: cannot read GUI configuration " + file.string() + " (" + reason +
                       "); using the defaults (no copy could be kept: " + ec.message() + ")");
  }
}

}  // namespace

fs::path default_config_file() { return get_user_config_file(); }
fs::path legacy_config_file() { return get_legacy_config_file(); }

// Raw defaults: the null model and the empty custom_prompt get their working values in
// normalize_gui_config. "update_service" has no default and stays absent until a file or a caller
// supplies it.
Value default_gui_config() {
  return vmap({
      {"data_root", Value()},
      {"yaml_path", Value()},
      {"api_keys", Value::make_map()},
      {"language", DEFAULT_LANGUAGE},
      {"theme", "light"},
      {"ui_scale", 1.0},
      {"open_api", vmap({{"enabled", false}, {"port", LOCAL_OPEN_API_DEFAULT_PORT}, {"token", ""}})},
      {"last_notified_release", "0.0.0"},
      {"ai", vmap({{"provider", DEFAULT_AI_PROVIDER},
                   {"model", Value()},
                   {"max_steps", DEFAULT_MAX_STEPS},
                   {"thinking_enabled", true},
                   {"custom_prompt", ""}})},
  });
}

bool config_file_exists(const fs::path& path) {
  std::error_code ec;
  fs::path target = path.empty() ? default_config_file() : path;
  if (fs::exists(target, ec)) return true;
  // The same fallback rule as in load_gui_config, so the answer matches what loading would find.
  if (paths_equal(target, default_config_file())) return fs::exists(legacy_config_file(), ec);
  return false;
}

std::string default_custom_prompt() {
  auto text = read_resource_text("assets/default_prompt.txt");
  return text ? std::string(trim_text(*text)) : std::string();
}

Value normalize_gui_config(Value config) {
  if (!config.is_map()) config = default_gui_config();
  config.set("data_root", normalized_data_root(config.get("data_root")));
  if (!config.get("api_keys").is_map()) config.set("api_keys", Value::make_map());

  Value open_api = config.get("open_api").is_map() ? config.get("open_api") : Value::make_map();
  open_api.set("enabled", truthy(open_api.get("enabled")));
  auto port = to_int(open_api.get("port"));
  // Port 8080 is kept, while 0, 70000 or something that is no number gives 37666.
  open_api.set("port", port && *port > 0 && *port <= 65535 ? *port : LOCAL_OPEN_API_DEFAULT_PORT);
  auto token = scalar_text_or_none(open_api.get("token"));
  open_api.set("token", token ? std::string(trim_text(*token)) : std::string());
  config.set("open_api", std::move(open_api));

  Value ai = config.get("ai").is_map() ? config.get("ai") : default_gui_config().get("ai");
  // The provider has to be settled first, because the model is normalised against it.
  std::string provider = normalize_ai_provider(scalar_text_or_none(ai.get("provider")).value_or(""));
  ai.set("provider", provider);
  ai.set("model", normalize_ai_model(provider, scalar_text_or_none(ai.get("model")).value_or("")));
  const Value& steps_value = ai.get("max_steps");
  // A boolean does not count as a number of steps and gives the default 120. Numbers are clamped:
  // 0 becomes 1 and 500 becomes 120.
  auto steps = steps_value.is_bool() ? std::nullopt : to_int(steps_value);
  ai.set("max_steps", steps ? std::clamp<std::int64_t>(*steps, 1, MAX_AGENT_STEPS) : DEFAULT_MAX_STEPS);
  ai.set("thinking_enabled", truthy(ai.get("thinking_enabled")));
  std::string prompt = scalar_text_or_none(ai.get("custom_prompt")).value_or("");
  // A blank prompt counts as unset and takes the shipped text. Trimming serves the test alone; a
  // prompt with content keeps its surrounding whitespace.
  if (trim_text(prompt).empty()) prompt = default_custom_prompt();
  ai.set("custom_prompt", prompt);
  config.set("ai", std::move(ai));
  return config;
}

Value load_gui_config(const fs::path& path, std::vector<std::string>* warnings) {
  std::error_code ec;
  fs::path candidate = path.empty() ? default_config_file() : path;
  bool legacy = false;
  if (!fs::exists(candidate, ec) && paths_equal(candidate, default_config_file()) &&
      fs::exists(legacy_config_file(), ec)) {
    candidate = legacy_config_file();
    legacy = true;
  }
  Value config = default_gui_config();
  // A missing file is the normal first start: defaults, without a warning.
  if (!fs::exists(candidate, ec)) return normalize_gui_config(std::move(config));

  Value file;
  try {
    file = load_yaml_file(candidate);
    // An empty document parses as null and counts as an empty mapping, so it is not reported or
    // copied aside as a bad file.
    if (file.is_null()) file = Value::make_map();
    if (!file.is_map()) throw TundrelError("config_error", "the file does not hold a mapping");
  } catch (const std::exception& e) {
    // The legacy file belongs to an older install: it is read, never touched.
    if (legacy)
      warn(warnings, "warning: cannot read legacy GUI configuration " + candidate.string() + " (" + e.what() +
                         "); using the defaults");
    else
      keep_bad_copy(candidate, e.what(), warnings);
    // Nothing of the file has been merged at this point, so config still holds the plain defaults.
    return normalize_gui_config(std::move(config));
  }

  // A listed key found in the file replaces its default whole. For "open_api" normalisation then
  // rebuilds the three fields; language, theme and ui_scale pass on as the file gives them.
  for (const char* key : TOP_LEVEL_KEYS)
    if (const Value* v = file.find(key)) config.set(key, *v);
  // Merged per field, so a file that names just a provider keeps the default 120 steps. An "ai"
  // entry that is no map is ignored.
  if (const Value* ai = file.find("ai"); ai && ai->is_map()) {
    Value merged = config.get("ai");
    for (const char* key : AI_KEYS)
      if (const Value* v = ai->find(key)) merged.set(key, *v);
    config.set("ai", std::move(merged));
  }
  return normalize_gui_config(std::move(config));
}

void save_gui_config(const Value& config, const fs::path& path) {
  Value merged = default_gui_config();
  if (config.is_map()) {
    for (const auto& entry : config.as_map()) {
      // Unlike loading, saving also takes over keys that are on no list. The caller's "ai" map is
      // laid over the default one, so fields it leaves out are still written.
      if (entry.key() == "ai" && entry.value.is_map()) {
        Value ai = merged.get("ai");
        for (const auto& item : entry.value.as_map()) ai.set(item.key(), item.value);
        merged.set("ai", std::move(ai));
      } else {
        merged.set(entry.key(), entry.value);
      }
    }
  }
  merged.set("data_root", normalized_data_root(merged.get("data_root")));

  fs::path target = path.empty() ? default_config_file() : path;
  target = normalize_path(target);
  fs::create_directories(target.parent_path());
  std::string text = dump_yaml(merged);
  // The file holds API keys and the local API token: owner-only, also for a
  // file written before with wider permissions (the replacement keeps the old mode).
  std::error_code ec;
  if (fs::exists(target, ec)) ::chmod(target.c_str(), 0600);
  platform::AtomicWriteOptions opts;
  // Covers a target that does not exist yet, which the chmod above cannot reach.
  opts.new_file_mode = 0600;
  platform::atomic_write_file(target, text, opts);
  ::chmod(target.c_str(), 0600);
}

}  // namespace tundrel
