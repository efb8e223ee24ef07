/*
 * Works out where configuration and data live and compares paths. resolve_data_root takes the
 * first usable value from the TUNDREL_DATA_ROOT variable, the user's config file and, if allowed,
 * the install directory; the inventories and migrate roots build on it when no root is passed in.
 * An empty path means "not set" throughout. Nothing is cached, so a changed variable or config
 * file takes effect on the next call; the one piece of shared state is the install directory
 * override, which a mutex guards.
 */
#include "lib/paths/app_storage.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "lib/base/errors.h"
#include "lib/io/yaml_io.h"

namespace tundrel {

namespace {

// Tests only: where the install directory is taken to be.
std::mutex g_install_dir_mutex;
fs::path g_install_dir_override;

std::string_view trim_view(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path home_dir() {
  std::string home = env_text("HOME");
  if (!home.empty()) return fs::path(home);
  return fs::current_path();
}

fs::path executable_dir() {
  std::error_code ec;
  // This link exists on Linux; where it cannot be read, the current directory stands in.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return fs::current_path();
  return exe.parent_path();
}

}  // namespace

// With HOME=/home/u, "~/a" gives "/home/u/a".
std::string expand_user(std::string_view text) {
  if (text.empty() || text[0] != '~') return std::string(text);
  if (text.size() == 1 || text[1] == '/') return home_dir().string() + std::string(text.substr(1));
  return std::string(text);  // ~user forms are left alone
}

// Works on the text of the path and the current directory without following symbolic links. An
// empty path stays empty rather than becoming the current directory.
fs::path normalize_path(const fs::path& p) {
  if (p.empty()) return {};
  fs::path abs = fs::absolute(fs::path(expand_user(p.string()))).lexically_normal();
  // lexically_normal keeps a trailing slash, so "/data/x/../y/" is "/data/y/" at this point. It is
  // cut to make both spellings equal, while "/" itself stays.
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

fs::path get_install_dir() {
  {
    std::lock_guard<std::mutex> lock(g_install_dir_mutex);
    if (!g_install_dir_override.empty()) return g_install_dir_override;
  }
  fs::path exe_dir = executable_dir();
  // Running from a build tree: <project>/<build>/bin/tundrel.
  if (exe_dir.filename() == "bin") {
    // From /w/app/build/bin this gives /w/app. Both markers must exist, so an ordinary bin
    // directory is returned as it is.
    fs::path project = exe_dir.parent_path().parent_path();
    std::error_code ec;
    if (fs::exists(project / "CMakeLists.txt", ec) && fs::exists(project / "src" / "lib", ec)) return project;
  }
  return exe_dir;
}

void set_install_dir_for_testing(const fs::path& dir) {
  std::lock_guard<std::mutex> lock(g_install_dir_mutex);
  // An empty path removes the override.
  g_install_dir_override = dir.empty() ? fs::path() : normalize_path(dir);
}

fs::path get_config_base_dir() {
  // The view points into a temporary string, so it is copied into root within the same statement;
  // a stored view would dangle.
  std::string root(trim_view(env_text("TUNDREL_CONFIG_ROOT")));
  if (!root.empty()) return normalize_path(root);
#if defined(__APPLE__)
  return home_dir() / "Library" / "Application Support";
#elif defined(_WIN32)
  std::string appdata = env_text("APPDATA");
  if (!appdata.empty()) return normalize_path(appdata);
  return home_dir() / "AppData" / "Roaming";
#else
  return home_dir() / ".config";
#endif
}

fs::path get_user_config_dir() { return get_config_base_dir() / "Tundrel"; }
fs::path get_user_config_file() { return get_user_config_dir() / "config.yaml"; }
fs::path get_legacy_data_root() { return get_install_dir(); }
fs::path get_legacy_config_file() { return get_install_dir() / "config" / "config.yaml"; }
fs::path get_legacy_inventories_root() { return get_install_dir() / "inventories"; }
fs::path get_legacy_migrate_root() { return get_install_dir() / "migrate"; }

fs::path normalize_data_root(std::string_view root) {
  std::string_view t = trim_view(root);
  if (t.empty()) return {};
  return normalize_path(std::string(t));
}

// A missing file, YAML that fails to load and a data_root that is not a string all give an empty
// path, so resolve_data_root moves on to its next source.
fs::path load_configured_data_root(const fs::path& config_file) {
  std::error_code ec;
  if (config_file.empty() || !fs::is_regular_file(config_file, ec)) return {};
  try {
    Value cfg = load_yaml_file(config_file);
    const Value& v = cfg.get("data_root");
    if (!v.is_string()) return {};
    return normalize_data_root(v.as_string());
  } catch (const std::exception&) {
    return {};
  }
}

fs::path resolve_data_root(bool allow_legacy_fallback) {
  fs::path env_root = normalize_data_root(env_text("TUNDREL_DATA_ROOT"));
  if (!env_root.empty()) return env_root;
  fs::path configured = load_configured_data_root(get_user_config_file());
  if (!configured.empty()) return configured;
  if (allow_legacy_fallback) return get_install_dir();
  return {};
}

fs::path get_inventories_root(const fs::path& data_root) {
  fs::path root = data_root.empty() ? resolve_data_root() : normalize_path(data_root);
  // Joining to an empty root would give the relative path "inventories", which would depend on the
  // current directory.
  if (root.empty()) return {};
  return root / "inventories";
}

fs::path get_migrate_root(const fs::path& data_root) {
  fs::path root = data_root.empty() ? resolve_data_root() : normalize_path(data_root);
  if (root.empty()) return {};
  return root / "migrate";
}

// Can be called again on an existing layout, as create_directories accepts directories that are
// already there. Returns the normalized root.
fs::path ensure_data_root_layout(const fs::path& data_root) {
  fs::path root = normalize_data_root(data_root.string());
  if (root.empty()) throw InventoryPathError("data_root is required", "data_root_required");
  fs::create_directories(root / "inventories");
  fs::create_directories(root / "migrate");
  return root;
}

bool has_any_legacy_data() {
  std::error_code ec;
  fs::path install = get_install_dir();
  return fs::exists(install / "inventories", ec) || fs::exists(install / "migrate", ec) ||
         fs::exists(get_legacy_config_file(), ec);
}

// File names on Linux are case-sensitive; other systems compare case-folded.
bool paths_equal(const fs::path& a, const fs::path& b) {
#if defined(_WIN32) || defined(__APPLE__)
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return fold(normalize_path(a).string()) == fold(normalize_path(b).string());
#else
  return normalize_path(a) == normalize_path(b);
#endif
}

// Compares text only and does not follow links; pass both paths through resolve_path first where
// links matter. A path counts as within itself.
bool path_is_within(const fs::path& p, const fs::path& root) {
  std::string np = normalize_path(p).string();
  std::string nr = normalize_path(root).string();
#if defined(_WIN32) || defined(__APPLE__)
  for (auto* s : {&np, &nr})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
  if (np == nr) return true;
  if (nr.empty()) return false;
  // The separator keeps "/data/migrate2" from passing as part of "/data/migrate". The root "/"
  // already ends in one.
  if (nr.back() != '/') nr += '/';
  return np.compare(0, nr.size(), nr) == 0;
}

fs::path resolve_path(const fs::path& p) {
  fs::path abs = normalize_path(p);
  std::error_code ec;
  // Follows links in the part of the path that exists and normalizes the rest as text, so the path
  // need not exist yet. On an error the unresolved absolute path is returned.
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) return abs;
  return normalize_path(resolved);
}

}  // namespace tundrel
