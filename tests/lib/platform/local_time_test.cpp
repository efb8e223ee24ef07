/*
 * Checks the formatting of local times, the replaceable clock behind them and their dependence on
 * the TZ variable. A fixed clock is installed for a scope, the text functions read it through
 * now(), and leaving the scope brings back the clock that was there before. Time zone and clock
 * are both process-wide state, so the tests change them through scoped objects or reset them
 * before they end.
 */
#include "lib/platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace tundrel::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // again.
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTimeTest, OverriddenClockDrivesAllTexts) {
  // The test keeps its own pointer to the clock so that it can move the time while the override is
  // in place.
  auto clock = std::make_shared<FixedClock>(local_time_point(2026, 1, 2, 3, 4, 5, 123));
  ScopedClockOverride scope(clock);
  EXPECT_EQ(local_today_text(), "2026-01-02");
  EXPECT_EQ(local_today(), (Date{2026, 1, 2}));
  EXPECT_EQ(local_timestamp_text(), "2026-01-02T03:04:05");
  EXPECT_EQ(local_timestamp_millis_text(), "2026-01-02T03:04:05.123");
  EXPECT_EQ(local_compact_timestamp(), "20260102-030405");
  EXPECT_EQ(local_timestamp_digits(), "20260102030405");

  // Moving the clock past midnight changes "today".
  clock->set(local_time_point(2024, 2, 28, 23, 59, 59, 999));
  EXPECT_EQ(local_today_text(), "2024-02-28");
  // 2024 is a leap year, so one millisecond after 28 February 23:59:59.999 is the 29th, with every
  // smaller field back at zero.
  clock->advance(1ms);
  EXPECT_EQ(local_today(), (Date{2024, 2, 29}));
  EXPECT_EQ(local_timestamp_millis_text(), "2024-02-29T00:00:00.000");
}

TEST(LocalTimeTest, OverridesNestAndRestore) {
  const TimePoint outer_time = local_time_point(2020, 5, 6, 7, 8, 9);
  {
    ScopedClockOverride outer(std::make_shared<FixedClock>(outer_time));
    {
      // The time of day is left out and does not matter here, as only the date is read.
      ScopedClockOverride inner(std::make_shared<FixedClock>(local_time_point(1999, 12, 31)));
      EXPECT_EQ(local_today_text(), "1999-12-31");
    }
    EXPECT_EQ(now(), outer_time);
  }
  // Back on the system clock.
  EXPECT_LT(std::chrono::abs(now() - system_clock::now()), 5s);

  set_clock_for_testing(std::make_shared<FixedClock>(outer_time));
  EXPECT_EQ(now(), outer_time);
  // A null pointer brings the system clock back; without this call the fixed time would leak into
  // later tests.
  set_clock_for_testing(nullptr);
  EXPECT_LT(std::chrono::abs(now() - system_clock::now()), 5s);
}

TEST(LocalTimeTest, FollowsTheProcessTimeZone) {
  const TimePoint epoch = system_clock::from_time_t(0);
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(format_local_timestamp(epoch), "1970-01-01T00:00:00");
    // Before the epoch the millisecond part still counts forward within its second.
    EXPECT_EQ(format_local_timestamp_millis(epoch - 1ms), "1969-12-31T23:59:59.999");
    EXPECT_EQ(local_date(epoch - 1ms), (Date{1969, 12, 31}));
  }
  {
    // In POSIX TZ strings the sign is reversed: CST-8 is eight hours ahead of UTC, so the epoch
    // reads 08:00.
    ScopedTimeZone tz("CST-8");
    EXPECT_EQ(format_local_timestamp(epoch), "1970-01-01T08:00:00");
    EXPECT_EQ(format_local_compact(epoch), "19700101-080000");
    EXPECT_EQ(local_time_point(1970, 1, 1, 8), epoch);
  }
  {
    // Five hours behind UTC, the epoch is still 19:00 on the previous day.
    ScopedTimeZone tz("EST5");
    EXPECT_EQ(local_date(epoch), (Date{1969, 12, 31}));
    // 1500 ms splits into second 1 and millisecond 500.
    LocalTime l = to_local_time(epoch + 1500ms);
    EXPECT_EQ(l.hour, 19);
    EXPECT_EQ(l.second, 1);
    EXPECT_EQ(l.millisecond, 500);
  }
}

TEST(LocalTimeTest, UnixSecondsWithFractions) {
  const TimePoint t = system_clock::from_time_t(1700000000) + 250ms;
  // A quarter is exact in binary, so the fraction survives in a double even beside ten integer
  // digits.
  EXPECT_DOUBLE_EQ(to_unix_seconds(t), 1700000000.25);
  ScopedClockOverride scope(std::make_shared<FixedClock>(t));
  EXPECT_DOUBLE_EQ(unix_time_seconds(), 1700000000.25);
}

TEST(LocalTimeTest, ClockReadableWhileMovedFromAnotherThread) {
  auto clock = std::make_shared<FixedClock>(system_clock::from_time_t(1000));
  ScopedClockOverride scope(clock);
  std::vector<std::thread> readers;
  std::atomic<int> backwards{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      TimePoint last = now();
      for (int i = 0; i < 20000; ++i) {
        TimePoint cur = now();
        // The clock only moves forward here, so a smaller reading would mean a torn or stale
        // value.
        if (cur < last) backwards.fetch_add(1);
        last = cur;
      }
    });
  for (int i = 0; i < 20000; ++i) clock->advance(1ms);
  for (auto& r : readers) r.join();
  EXPECT_EQ(backwards.load(), 0);
  // 20000 steps of 1 ms add 20 s to the starting 1000, so a lost step would show here.
  EXPECT_EQ(now(), system_clock::from_time_t(1020));
}

}  // namespace
}  // namespace tundrel::platform
