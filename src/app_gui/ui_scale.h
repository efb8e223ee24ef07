// The UI scale factor and the Qt environment variables that carry it; fixed
// before the Qt application exists.
#pragma once

#include <map>
#include <string>

#include "lib/base/value.h"

namespace tundrel {

using Environment = std::map<std::string, std::string>;

// The value as a positive finite number, else `fallback`.
double coerce_ui_scale(const Value& value, double fallback = 1.0);

// QT_SCALE_FACTOR as written for a scale: at least one digit after the point ("2.0", "1.25").
std::string format_scale_factor(double scale);

// A copy of `base` with QT_SCALE_FACTOR, QT_ENABLE_HIGHDPI_SCALING and
// QT_SCALE_FACTOR_ROUNDING_POLICY removed for a scale of exactly 1.0, else set
// to the scale, "1" and "PassThrough".
Environment build_qt_scale_environment(double scale, const Environment& base);
// The same over the process environment.
Environment build_qt_scale_environment(double scale);

// The same normalisation in place: on `env`, or on the process environment when null.
void apply_qt_scale_environment(double scale, Environment* env = nullptr);

// The process environment as a map.
Environment process_environment();

// True on Windows when the primary screen has at least 3840 x 2160 physical
// pixels; always false elsewhere.
bool primary_screen_is_4k();

// Step 4 of start-up: the configured scale when the configuration file existed;
// else 1.25 on a 4K Windows screen; else the coerced configured value.
double resolve_startup_ui_scale(const Value& configured, bool config_existed, bool screen_is_4k);

}  // namespace tundrel
