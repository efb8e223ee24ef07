// Local calendar dates and timestamps, read from a clock that tests can replace.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "lib/base/value.h"

namespace tundrel::platform {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// Stands still until set or advanced; may be read and moved from any thread.
class FixedClock : public Clock {
 public:
  explicit FixedClock(TimePoint t) : ticks_(t.time_since_epoch().count()) {}
  TimePoint now() const override;
  void set(TimePoint t);
  void advance(std::chrono::system_clock::duration d);

 private:
  std::atomic<std::chrono::system_clock::rep> ticks_;
};

// The current time of the active clock (the system clock unless replaced).
TimePoint now();

// Replaces the clock for the whole process; nullptr restores the system clock.
void set_clock_for_testing(std::shared_ptr<const Clock> clock);

// Replaces the clock for the lifetime of the object, then puts the previous one back.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(std::shared_ptr<const Clock> clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  std::shared_ptr<const Clock> previous_;
};

// Broken-down local time (month and day from 1).
struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime to_local_time(TimePoint t);
// The instant that shows the given local wall-clock time in the process's time zone.
TimePoint local_time_point(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                           int millisecond = 0);

Date local_date(TimePoint t);
std::string format_local_timestamp(TimePoint t);         // "2026-01-02T03:04:05"
std::string format_local_timestamp_millis(TimePoint t);  // "2026-01-02T03:04:05.123"
std::string format_local_compact(TimePoint t);           // "20260102-030405"
std::string format_local_digits(TimePoint t);            // "20260102030405"
double to_unix_seconds(TimePoint t);                     // with fractions

// The same, for now() of the active clock.
Date local_today();
std::string local_today_text();  // "2026-01-02"
std::string local_timestamp_text();
std::string local_timestamp_millis_text();
std::string local_compact_timestamp();
std::string local_timestamp_digits();
double unix_time_seconds();

}  // namespace tundrel::platform
