/*
 * Turns the configured interface scale into the three environment variables from which Qt takes
 * its scaling. resolve_startup_ui_scale() settles the number; apply_qt_scale_environment() then
 * writes it to this process or to a given map, while build_qt_scale_environment() returns a
 * changed copy. Qt reads the variables when the application object is created, so the process has
 * to be changed before that. A scale of 1.0 is expressed by having none of the three set.
 */
#include "app_gui/ui_scale.h"

#include <cmath>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
extern char** environ;
#endif

namespace tundrel {

namespace {

constexpr const char* SCALE_VARS[] = {"QT_SCALE_FACTOR", "QT_ENABLE_HIGHDPI_SCALING", "QT_SCALE_FACTOR_ROUNDING_POLICY"};

void normalize(double scale, Environment& env) {
  // At 1.0 the variables are erased rather than left alone, so a scale inherited from the parent
  // process does not survive.
  if (scale == 1.0) {
    for (const char* name : SCALE_VARS) env.erase(name);
    return;
  }
  env["QT_SCALE_FACTOR"] = format_scale_factor(scale);
  env["QT_ENABLE_HIGHDPI_SCALING"] = "1";
  // PassThrough keeps a fractional factor such as 1.25 from being rounded to a whole one.
  env["QT_SCALE_FACTOR_ROUNDING_POLICY"] = "PassThrough";
}

}  // namespace

double coerce_ui_scale(const Value& value, double fallback) {
  // Refused before the conversion, so that true cannot pass for a scale of 1.
  if (value.is_bool()) return fallback;
  auto number = to_float(value);
  // An infinite factor is as unusable as a negative one.
  if (!number || !std::isfinite(*number) || !(*number > 0)) return fallback;
  return *number;
}

std::string format_scale_factor(double scale) { return format_double(scale); }

Environment build_qt_scale_environment(double scale, const Environment& base) {
  Environment env = base;
  normalize(scale, env);
  return env;
}

Environment build_qt_scale_environment(double scale) { return build_qt_scale_environment(scale, process_environment()); }

void apply_qt_scale_environment(double scale, Environment* env) {
  if (env) {
    normalize(scale, *env);
    return;
  }
  // Only the three scale variables are copied and written back; the rest of the environment is not
  // touched.
  Environment current;
  for (const char* name : SCALE_VARS)
    if (const char* v = std::getenv(name)) current[name] = v;
  normalize(scale, current);
  for (const char* name : SCALE_VARS) {
    auto it = current.find(name);
#if defined(_WIN32)
    // An empty value makes _putenv_s remove the variable, the counterpart of unsetenv below.
    _putenv_s(name, it == current.end() ? "" : it->second.c_str());
#else
    if (it == current.end())
      ::unsetenv(name);
    else
      ::setenv(name, it->second.c_str(), 1);
#endif
  }
}

Environment process_environment() {
  Environment env;
#if !defined(_WIN32)
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
#else
  LPCH block = GetEnvironmentStringsA();
  for (LPCH p = block; p && *p; p += std::strlen(p) + 1) {
    std::string entry(p);
    // Windows keeps entries such as "=C:=C:\dir", whose names begin with an equals sign. Searching
    // from the second character gives the name "=C:" instead of an empty one.
    auto eq = entry.find('=', 1);
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  if (block) FreeEnvironmentStringsA(block);
#endif
  return env;
}

// On Windows the question has a side effect: it sets the DPI awareness of the whole process, which
// has to happen before any window exists.
bool primary_screen_is_4k() {
#if defined(_WIN32)
  // Per-monitor awareness first so the sizes below are physical pixels.
  if (HMODULE shcore = LoadLibraryA("shcore.dll")) {
    using SetAwareness = HRESULT(WINAPI*)(int);
    if (auto fn = reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness"))) fn(2);
    FreeLibrary(shcore);
  }
  SetProcessDPIAware();
  int width = 0, height = 0;
  if (HDC dc = GetDC(nullptr)) {
    width = GetDeviceCaps(dc, DESKTOPHORZRES);
    height = GetDeviceCaps(dc, DESKTOPVERTRES);
    ReleaseDC(nullptr, dc);
  }
  if (width <= 0 || height <= 0) {
    width = GetSystemMetrics(SM_CXSCREEN);
    height = GetSystemMetrics(SM_CYSCREEN);
  }
  // Both sides must reach the limit: 3840 x 2160 passes, while 3440 x 1440 and an upright 2160 x
  // 3840 do not.
  return width > 0 && height > 0 && width >= 3840 && height >= 2160;
#else
  return false;
#endif
}

double resolve_startup_ui_scale(const Value& configured, bool config_existed, bool screen_is_4k) {
  double scale = coerce_ui_scale(configured, 1.0);
  // An existing configuration wins even if its scale is unusable, which gives 1.0; the 4K default
  // of 1.25 is for a first start only.
  if (config_existed) return scale;
  if (screen_is_4k) return 1.25;
  return scale;
}

}  // namespace tundrel
