/*
 * Compares shown dates with the remembered day, so a date picked by hand that equals that day also
 * rolls on.
 */
#include "app_gui/operations/today_defaults.h"

#include "lib/platform/local_time.h"

namespace tundrel {

TodayDefaults::TodayDefaults() : anchor_(platform::local_today()) {}

std::vector<std::size_t> TodayDefaults::roll(Date today, const std::vector<Date>& shown) {
  std::vector<std::size_t> out;
  if (today == anchor_) return out;
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown[i] == anchor_) out.push_back(i);
  // Moved after the comparison, which needs the old day.
  anchor_ = today;
  return out;
}

}  // namespace tundrel
