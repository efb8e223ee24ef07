/*
 * Supplies the current time from a replaceable clock and turns instants into local calendar fields
 * and text. The active clock is a process-wide pointer guarded by a mutex, with an atomic flag
 * that says whether the pointer is set. The formatting functions go through to_local_time, and the
 * argument-free ones first take now(), so an override reaches them all.
 */
#include "lib/platform/local_time.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "lib/base/errors.h"

namespace tundrel::platform {

namespace {

using std::chrono::system_clock;

// The override is rare; the flag keeps the ordinary path free of the mutex.
std::atomic<bool> g_overridden{false};
std::mutex g_clock_mutex;
std::shared_ptr<const Clock> g_clock;

// Installs a clock and hands back the one it replaces. The old clock is returned rather than
// dropped here, so if this was its last owner, its destructor runs after the mutex is released.
std::shared_ptr<const Clock> swap_clock(std::shared_ptr<const Clock> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  std::shared_ptr<const Clock> previous = std::move(g_clock);
  g_clock = std::move(clock);
  g_overridden.store(g_clock != nullptr, std::memory_order_release);
  return previous;
}

}  // namespace

TimePoint FixedClock::now() const { return TimePoint(system_clock::duration(ticks_.load())); }
void FixedClock::set(TimePoint t) { ticks_.store(t.time_since_epoch().count()); }
// One atomic addition, so advances from several threads add up; a negative duration moves the
// clock back.
void FixedClock::advance(system_clock::duration d) { ticks_.fetch_add(d.count()); }

TimePoint now() {
  if (!g_overridden.load(std::memory_order_acquire)) return system_clock::now();
  // The copy keeps the clock alive if another thread replaces it meanwhile, and lets its now() run
  // outside the mutex.
  std::shared_ptr<const Clock> clock;
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    clock = g_clock;
  }
  // The pointer can be null here when the override ended between the flag check and the lock.
  return clock ? clock->now() : system_clock::now();
}

void set_clock_for_testing(std::shared_ptr<const Clock> clock) { swap_clock(std::move(clock)); }

ScopedClockOverride::ScopedClockOverride(std::shared_ptr<const Clock> clock) : previous_(swap_clock(std::move(clock))) {}
// Nested overrides must end in reverse order of their creation, or an outer one's clock is put
// back after it ended.
ScopedClockOverride::~ScopedClockOverride() { swap_clock(std::move(previous_)); }

LocalTime to_local_time(TimePoint t) {
  // Floor, so instants before the epoch keep a non-negative millisecond part.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // One millisecond before the epoch gives secs = -1 and ms = 999; truncation would give 0 and -1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) throw TundrelError("time_error", "time out of range: " + std::to_string(tt));
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(ms)};
}

TimePoint local_time_point(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2026-01 is stored as 126 and 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone rules decide
  // mktime carries fields that are out of range: 32 January becomes 1 February.
  std::time_t tt = std::mktime(&tm);
  return system_clock::from_time_t(tt) + std::chrono::milliseconds(millisecond);
}

Date local_date(TimePoint t) {
  LocalTime l = to_local_time(t);
  return Date{l.year, static_cast<std::uint8_t>(l.month), static_cast<std::uint8_t>(l.day)};
}

// The text has no zone offset, so when clocks go back, two instants an hour apart can read the
// same.
std::string format_local_timestamp(TimePoint t) {
  LocalTime l = to_local_time(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
  return buf;
}

std::string format_local_timestamp_millis(TimePoint t) {
  LocalTime l = to_local_time(t);
  char buf[56];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", l.year, l.month, l.day, l.hour, l.minute,
                l.second, l.millisecond);
  return buf;
}

std::string format_local_compact(TimePoint t) {
  LocalTime l = to_local_time(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
  return buf;
}

std::string format_local_digits(TimePoint t) {
  LocalTime l = to_local_time(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
  return buf;
}

// For present-day times a double resolves steps of about 0.24 microseconds, so finer ticks are
// lost.
double to_unix_seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// Each of these reads the clock anew. Two calls around midnight can disagree, so take one now()
// and format that when a date and a time must match.
Date local_today() { return local_date(now()); }
std::string local_today_text() { return local_today().to_string(); }
std::string local_timestamp_text() { return format_local_timestamp(now()); }
std::string local_timestamp_millis_text() { return format_local_timestamp_millis(now()); }
std::string local_compact_timestamp() { return format_local_compact(now()); }
std::string local_timestamp_digits() { return format_local_digits(now()); }
double unix_time_seconds() { return to_unix_seconds(now()); }

}  // namespace tundrel::platform
