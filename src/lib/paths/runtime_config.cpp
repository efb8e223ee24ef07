/*
 * Builds the configuration from a built-in tree, lays the JSON object of the configuration file
 * over it, and reads typed settings out of the result. A value of the wrong type costs a warning
 * and falls back to its default, so a bad file does not stop the process. runtime_config() keeps
 * one such result for the process, while strict_legacy_validation_enabled() looks at the
 * environment on each call and uses that result as its fallback.
 */
#include "lib/paths/runtime_config.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/paths/app_storage.h"
#include "lib/io/json_io.h"

namespace tundrel {

namespace {

void emit(std::vector<std::string>* warnings, const std::string& line) {
  if (warnings)
    warnings->push_back(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

// These numbers stand again as fallbacks in build_runtime_config and as member defaults in
// RuntimeConfig; change all three together, or a badly typed value falls back to a different
// number than an absent one.
Value defaults() {
  fs::path yaml = get_install_dir() / "inventories" / "inventory" / "inventory.yaml";
  return vmap({
      {"yaml_path", yaml.string()},
      {"safety", vmap({{"backup_keep_count", 200},
                       {"total_empty_warning_threshold", 20},
                       {"box_empty_warning_threshold", 5},
                       {"yaml_size_warning_mb", 5}})},
      {"schema", vmap({{"box_range", vlist({1, 5})}, {"position_range", vlist({1, 81})}})},
      {"validation", vmap({{"strict_legacy_validation", false}})},
  });
}

void warn_invalid(std::vector<std::string>* warnings, const std::string& key, const Value& value,
                  const Value& fallback) {
  emit(warnings, "warning: invalid config value for " + key + "=" + python_repr(value) + "; using " +
                     python_repr(fallback));
}

std::int64_t typed_int(const Value& merged, const char* section, const char* key, std::int64_t fallback,
                       std::vector<std::string>* warnings) {
  const Value& v = merged.get(section).get(key);
  if (auto i = to_int(v)) return *i;
  warn_invalid(warnings, std::string(section) + "." + key, v, Value(fallback));
  return fallback;
}

double typed_number(const Value& merged, const char* section, const char* key, double fallback,
                    std::vector<std::string>* warnings) {
  const Value& v = merged.get(section).get(key);
  // A boolean is turned away before to_float sees it, so `true` ends in the warning and the
  // fallback.
  if (!v.is_bool())
    if (auto d = to_float(v)) return *d;
  // A whole fallback is printed as an integer: 5.0 appears in the warning as 5.
  warn_invalid(warnings, std::string(section) + "." + key, v,
               fallback == static_cast<double>(static_cast<std::int64_t>(fallback))
                   ? Value(static_cast<std::int64_t>(fallback))
                   : Value(fallback));
  return fallback;
}

std::pair<std::int64_t, std::int64_t> typed_range(const Value& merged, const char* key,
                                                  std::pair<std::int64_t, std::int64_t> fallback,
                                                  std::vector<std::string>* warnings) {
  const Value& v = merged.get("schema").get(key);
  if (v.is_list() && v.size() == 2) {
    auto a = to_int(v.at(0));
    auto b = to_int(v.at(1));
    // Both ends must convert, else the whole range falls back; a given end is not paired with a
    // default one.
    if (a && b) return {*a, *b};
  }
  warn_invalid(warnings, std::string("schema.") + key, v, vlist({fallback.first, fallback.second}));
  return fallback;
}

std::string trim_lower(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  std::size_t e = s.find_last_not_of(" \t\r\n");
  // For " Yes\n" b is 1 and e is 3, so three characters are kept; text of blanks alone has no b
  // and gives an empty string.
  std::string out = b == std::string_view::npos ? std::string() : std::string(s.substr(b, e - b + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// nullopt when the text is not one of the known spellings.
std::optional<bool> flag_text(std::string_view text) {
  std::string t = trim_lower(text);
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  // Empty text counts as false, not as unknown.
  if (t == "0" || t == "false" || t == "no" || t == "off" || t.empty()) return false;
  return std::nullopt;
}

bool config_flag(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  // Unknown text in the file reads as false, without a warning.
  if (v.is_string()) return flag_text(v.as_string()).value_or(false);
  return truthy(v);
}

}  // namespace

// The overlay wins at each key and the base fills what it leaves out: `{safety:
// {backup_keep_count: 50}}` changes that one number and keeps the other safety keys. Lists are
// replaced whole, so a `box_range` of `[1, 9]` does not mix with `[1, 5]`.
Value deep_merge(const Value& base, const Value& overlay) {
  if (!base.is_map() || !overlay.is_map()) return overlay;
  Value out = base;
  for (const auto& e : overlay.as_map()) {
    const Value* cur = out.find(e.key());
    if (cur && cur->is_map() && e.value.is_map())
      out.set(e.key(), deep_merge(*cur, e.value));
    else
      out.set(e.key(), e.value);
  }
  return out;
}

RuntimeConfig build_runtime_config(std::vector<std::string>* warnings) {
  Value merged = defaults();
  const char* env_file = std::getenv("VO2_CONFIG_FILE");
  fs::path config_dir;
  Value file_value;
  if (env_file && *env_file) {
    std::string path(env_file);
    try {
      std::ifstream in(path, std::ios::binary);
      // Thrown to reach the catch below, so a file that cannot be opened and one that cannot be
      // parsed give the same kind of warning.
      if (!in) throw std::runtime_error("cannot open file");
      std::ostringstream ss;
      ss << in.rdbuf();
      file_value = parse_json(ss.str());
      if (!file_value.is_map()) {
        emit(warnings, "warning: VO2_CONFIG_FILE must point to a JSON object: " + path);
        file_value = Value();
      } else {
        config_dir = normalize_path(path).parent_path();
      }
    } catch (const std::exception& e) {
      emit(warnings, "warning: failed to load VO2_CONFIG_FILE=" + path + ": " + e.what());
      file_value = Value();
    }
  }
  if (file_value.is_map()) {
    merged = deep_merge(merged, file_value);
    // Read from the file's own tree, so the built-in path is not rebased. A relative path counts
    // from the configuration file's directory: `data/a.yaml` in `/etc/app/conf.json` gives
    // `/etc/app/data/a.yaml`.
    const Value& yp = file_value.get("yaml_path");
    if (yp.is_string() && !yp.as_string().empty()) {
      fs::path p(expand_user(yp.as_string()));
      if (p.is_relative()) p = config_dir / p;
      merged.set("yaml_path", normalize_path(p).string());
    }
  }

  RuntimeConfig cfg;
  const Value& yp = merged.get("yaml_path");
  cfg.yaml_path = normalize_path(yp.is_string() ? fs::path(std::string(yp.as_string()))
                                                : get_install_dir() / "inventories" / "inventory" / "inventory.yaml");
  cfg.backup_keep_count = typed_int(merged, "safety", "backup_keep_count", 200, warnings);
  cfg.total_empty_warning_threshold = typed_int(merged, "safety", "total_empty_warning_threshold", 20, warnings);
  cfg.box_empty_warning_threshold = typed_int(merged, "safety", "box_empty_warning_threshold", 5, warnings);
  cfg.yaml_size_warning_mb = typed_number(merged, "safety", "yaml_size_warning_mb", 5, warnings);
  cfg.box_range = typed_range(merged, "box_range", {1, 5}, warnings);
  cfg.position_range = typed_range(merged, "position_range", {1, 81}, warnings);
  cfg.strict_legacy_validation = config_flag(merged.get("validation").get("strict_legacy_validation"));
  // Must stay last: yp refers into merged, and the reads above still need the tree.
  cfg.merged = std::move(merged);
  return cfg;
}

const RuntimeConfig& runtime_config() {
  // No list is passed, so warnings of this one build go to standard error.
  static const RuntimeConfig config = build_runtime_config();
  return config;
}

bool strict_legacy_validation_enabled(std::vector<std::string>* warnings) {
  const char* env = std::getenv("VO2_STRICT_LEGACY_VALIDATION");
  bool fallback = runtime_config().strict_legacy_validation;
  if (env) {
    // A variable that is set but empty parses as false and overrides a true in the file; only
    // unknown text falls through to the file's value.
    if (auto flag = flag_text(env)) return *flag;
    emit(warnings, "warning: invalid config value for VO2_STRICT_LEGACY_VALIDATION=" + python_repr(Value(env)) +
                       "; using " + python_repr(Value(fallback)));
  }
  return fallback;
}

}  // namespace tundrel
