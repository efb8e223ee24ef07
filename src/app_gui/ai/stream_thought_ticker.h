// The elapsed time of the thinking line of a streamed reply: it runs while
// the model thinks, pauses (keeping what it counted) and resumes, and asks for
// a re-render every 100 ms while it runs.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

namespace tundrel {

inline constexpr int STREAM_THOUGHT_TICK_MS = 100;

class StreamThoughtTicker : public QObject {
  Q_OBJECT
 public:
  // Milliseconds of a monotonic clock; tests pass their own.
  using Clock = std::function<std::int64_t()>;
  explicit StreamThoughtTicker(QObject* parent = nullptr, Clock clock = {});

  // Starts from zero, or resumes after a pause.
  void start();
  // Stops counting; the time so far is kept.
  void pause();
  // Stopped at zero.
  void reset();

  bool is_running() const { return started_at_ >= 0; }
  double elapsed_seconds() const;
  // "1.2s".
  QString elapsed_text() const;
  QTimer& timer() { return timer_; }

 signals:
  void tick();

 private:
  std::int64_t now() const;

  Clock clock_;
  QElapsedTimer monotonic_;
  QTimer timer_;
  std::int64_t started_at_ = -1;
  std::int64_t accumulated_ms_ = 0;
};

}  // namespace tundrel
