// Elapsed times as the chat shows them.
#pragma once

#include <string>

namespace tundrel {

// Seconds with one decimal and "s": "0.0s", "12.3s" (tool lines, thinking line).
std::string seconds_text(double seconds);

// Whole seconds: "59s" below a minute, "1m 00s" from a minute on (activity indicator).
std::string activity_elapsed_text(double seconds);

}  // namespace tundrel
