// The forms' date fields start on today; when the calendar day changes while
// the window stays open, the fields nobody changed move on to the new day at
// the next action, and the dates a user picked stay.
#pragma once

#include <cstddef>
#include <vector>

#include "lib/base/value.h"

namespace tundrel {

class TodayDefaults {
 public:
  // The anchor starts on today (of the process clock, which tests replace).
  TodayDefaults();
  explicit TodayDefaults(Date anchor) : anchor_(anchor) {}

  Date anchor() const { return anchor_; }

  // When `today` differs from the anchor: the indexes of `shown` that still
  // show the anchor (to be set to today), and the anchor becomes today.
  // Otherwise none.
  std::vector<std::size_t> roll(Date today, const std::vector<Date>& shown);

 private:
  Date anchor_;
};

}  // namespace tundrel
