/*
 * Turns a count of seconds into short text, with NaN, infinite and negative input shown as zero.
 */
#include "app_gui/ai/elapsed_text.h"

#include <cmath>
#include <cstdio>

namespace tundrel {

std::string seconds_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1fs", seconds);
  return buf;
}

std::string activity_elapsed_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounds down, so 59.9 stays "59s" and 60 gives "1m 00s".
  const long long whole = static_cast<long long>(std::floor(seconds));
  char buf[64];
  if (whole < 60)
    std::snprintf(buf, sizeof buf, "%llds", whole);
  else
    std::snprintf(buf, sizeof buf, "%lldm %02llds", whole / 60, whole % 60);
  return buf;
}

}  // namespace tundrel
