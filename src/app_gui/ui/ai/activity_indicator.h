// The small "working" sign beside the prompt: a pulsing dot, what the agent
// is doing (or which tool runs) and how long the turn has taken.
#pragma once

#include <QColor>
#include <QElapsedTimer>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace tundrel {

inline constexpr int PULSING_DOT_SIZE_PX = 14;
inline constexpr int PULSING_DOT_RADIUS_PX = 4;
inline constexpr int PULSING_DOT_PERIOD_MS = 900;
inline constexpr double PULSING_DOT_MIN_OPACITY = 0.25;
inline constexpr int ACTIVITY_TICK_MS = 1000;

class PulsingDot : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double opacity READ opacity WRITE set_opacity)
 public:
  explicit PulsingDot(QWidget* parent = nullptr);
  void start();
  // Stopped, fully opaque.
  void stop();
  bool is_pulsing() const;
  double opacity() const { return opacity_; }
  void set_opacity(double opacity);
  QColor color() const { return color_; }
  QPropertyAnimation* animation() const { return animation_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPropertyAnimation* animation_;
  QColor color_;
  double opacity_ = 1.0;
};

class ActivityIndicator : public QWidget {
  Q_OBJECT
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds; tests pass their own
  explicit ActivityIndicator(QWidget* parent = nullptr, Clock clock = {});

  void start(const QString& status_text);
  // "ai.activityRunningTool" with the name; an empty name restores the base text.
  void set_tool_name(const QString& name);
  void stop();
  double elapsed_seconds() const;
  bool is_active() const { return active_; }

  // The text shown (or elided) in the status label, and the elapsed label's.
  QString status_text() const { return full_status_; }
  QString elapsed_text() const;
  QLabel* status_label() const { return status_; }
  QLabel* elapsed_label() const { return elapsed_; }
  PulsingDot* dot() const { return dot_; }
  QTimer& tick_timer() { return tick_; }
  // Re-reads the clock (the tick's work).
  void refresh();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::int64_t now() const;
  void update_status_label();

  PulsingDot* dot_;
  QLabel* status_;
  QLabel* elapsed_;
  QTimer tick_;
  Clock clock_;
  QElapsedTimer monotonic_;
  std::int64_t started_at_ = 0;
  bool active_ = false;
  QString base_status_;
  QString tool_name_;
  QString full_status_;
};

}  // namespace tundrel
