// The date fields follow the calendar day: after midnight those still on the
// old day move on, a date somebody picked stays.
#include "app_gui/operations/today_defaults.h"

#include <gtest/gtest.h>

#include <memory>

#include "lib/platform/local_time.h"

namespace tundrel {
namespace {

// Narrows the int arguments to the byte-sized month and day of Date, so the cases can use plain
// literals.
Date day(int y, int m, int d) { return Date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)}; }

TEST(TodayDefaultsTest, FieldsStillOnTheAnchorMoveToTheNewDay) {
  const Date monday = day(2026, 3, 2), tuesday = day(2026, 3, 3), picked = day(2025, 12, 24);
  struct Case {
    const char* name;
    Date today;
    std::vector<Date> shown;
    // Indexes into shown, in ascending order. In the second case fields 0 and 2 still show the
    // anchor, March 2, while index 1 holds the picked date, so {0, 2} is expected.
    std::vector<std::size_t> rolled;
  };
  const Case cases[] = {
      {"same day: nothing", monday, {monday, picked}, {}},
      {"next day: only the untouched ones", tuesday, {monday, picked, monday}, {0, 2}},
      {"a picked date that happens to be today stays", tuesday, {tuesday, monday}, {1}},
      {"no fields", tuesday, {}, {}},
  };
  for (const Case& c : cases) {
    TodayDefaults defaults(monday);
    EXPECT_EQ(defaults.roll(c.today, c.shown), c.rolled) << c.name;
    // The anchor moves to today even when no field rolled, as with the empty list.
    EXPECT_EQ(defaults.anchor(), c.today) << c.name;
  }
}

TEST(TodayDefaultsTest, TheAnchorMovesOnceSoASecondActionChangesNothing) {
  TodayDefaults defaults(day(2026, 3, 2));
  EXPECT_EQ(defaults.roll(day(2026, 3, 3), {day(2026, 3, 2)}), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(defaults.roll(day(2026, 3, 3), {day(2026, 3, 3)}).empty());
}

TEST(TodayDefaultsTest, TheAnchorStartsOnTodayOfTheProcessClock) {
  auto clock = std::make_shared<platform::FixedClock>(platform::local_time_point(2026, 6, 30, 23, 59, 30));
  platform::ScopedClockOverride scoped(clock);
  // Built after the override and destroyed before it, so the anchor can come from the fixed clock
  // alone, thirty seconds before midnight on June 30.
  TodayDefaults defaults;
  EXPECT_EQ(defaults.anchor(), day(2026, 6, 30));
}

}  // namespace
}  // namespace tundrel
