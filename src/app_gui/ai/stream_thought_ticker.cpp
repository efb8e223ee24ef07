/*
 * Measures running time as accumulated_ms_, the finished stretches, plus the time since
 * started_at_, where -1 means stopped. The timer only sends ticks and adds nothing to the count.
 */
#include "app_gui/ai/stream_thought_ticker.h"

#include "app_gui/ai/elapsed_text.h"

namespace tundrel {

StreamThoughtTicker::StreamThoughtTicker(QObject* parent, Clock clock) : QObject(parent), clock_(std::move(clock)) {
  monotonic_.start();
  timer_.setInterval(STREAM_THOUGHT_TICK_MS);
  connect(&timer_, &QTimer::timeout, this, &StreamThoughtTicker::tick);
}

std::int64_t StreamThoughtTicker::now() const { return clock_ ? clock_() : monotonic_.elapsed(); }

void StreamThoughtTicker::start() {
  // Starting again would move started_at_ and lose the current stretch.
  if (is_running()) return;
  started_at_ = now();
  timer_.start();
}

void StreamThoughtTicker::pause() {
  if (!is_running()) return;
  // Needs started_at_, so it comes before the field is cleared.
  accumulated_ms_ += now() - started_at_;
  started_at_ = -1;
  timer_.stop();
}

void StreamThoughtTicker::reset() {
  started_at_ = -1;
  accumulated_ms_ = 0;
  timer_.stop();
}

double StreamThoughtTicker::elapsed_seconds() const {
  std::int64_t ms = accumulated_ms_;
  if (is_running()) ms += now() - started_at_;
  return static_cast<double>(ms) / 1000.0;
}

QString StreamThoughtTicker::elapsed_text() const { return QString::fromStdString(seconds_text(elapsed_seconds())); }

}  // namespace tundrel
