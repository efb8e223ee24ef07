/*
 * Shows that a turn is running: a dot whose opacity is animated, a status text cut to the room
 * there is, and the time since start(). start() takes the clock reading that later times are
 * measured from and starts both the animation and the tick timer; each tick rewrites only the
 * elapsed label. The full status text is kept apart from the shown one, so a resize can cut it
 * afresh.
 */
#include "app_gui/ui/ai/activity_indicator.h"

#include <QEasingCurve>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>

#include "app_gui/ai/elapsed_text.h"
#include "app_gui/theme_tokens.h"
#include "app_gui/ui/plain_text.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

PulsingDot::PulsingDot(QWidget* parent)
    : QWidget(parent), color_(QString::fromStdString(resolve_theme_token("indicator-active", std::nullopt, "#38bdf8"))) {
  // The fallback above covers a missing token; this one covers a token whose value QColor cannot
  // parse.
  if (!color_.isValid()) color_ = QColor(QStringLiteral("#38bdf8"));
  setFixedSize(PULSING_DOT_SIZE_PX, PULSING_DOT_SIZE_PX);
  setAttribute(Qt::WA_TranslucentBackground);
  // The animation finds "opacity" through the Q_PROPERTY and writes it with set_opacity, which
  // asks for the repaint. Each loop climbs from 0.25 to 1.0 in 900 ms.
  animation_ = new QPropertyAnimation(this, "opacity", this);
  animation_->setDuration(PULSING_DOT_PERIOD_MS);
  animation_->setStartValue(PULSING_DOT_MIN_OPACITY);
  animation_->setEndValue(1.0);
  animation_->setEasingCurve(QEasingCurve::InOutSine);
  animation_->setLoopCount(-1);
}

void PulsingDot::start() { animation_->start(); }

// A stopped animation leaves its last value in place, so the dot could stay faint; full opacity is
// set after the stop.
void PulsingDot::stop() {
  animation_->stop();
  set_opacity(1.0);
}

bool PulsingDot::is_pulsing() const { return animation_->state() == QAbstractAnimation::Running; }

void PulsingDot::set_opacity(double opacity) {
  opacity_ = opacity;
  update();
}

void PulsingDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  p.setPen(Qt::NoPen);
  p.setBrush(color_);
  p.drawRoundedRect(rect(), PULSING_DOT_RADIUS_PX, PULSING_DOT_RADIUS_PX);
}

ActivityIndicator::ActivityIndicator(QWidget* parent, Clock clock) : QWidget(parent), clock_(std::move(clock)) {
  monotonic_.start();
  setObjectName(QStringLiteral("activityIndicator"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  dot_ = new PulsingDot(this);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("activityStatusLabel"));
  status_->setTextFormat(Qt::PlainText);
  // With the Ignored policy a long status text does not widen the panel; the label takes what the
  // layout gives and the text is elided to that.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status_->setMinimumWidth(0);
  elapsed_ = new QLabel(this);
  elapsed_->setObjectName(QStringLiteral("activityElapsedLabel"));
  elapsed_->setTextFormat(Qt::PlainText);
  const QString muted = QString::fromStdString(resolve_theme_token("text-muted", std::nullopt, "#888888"));
  elapsed_->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(muted));
  layout->addWidget(dot_);
  layout->addWidget(status_, 1);
  layout->addWidget(elapsed_);
  tick_.setInterval(ACTIVITY_TICK_MS);
  connect(&tick_, &QTimer::timeout, this, &ActivityIndicator::refresh);
  setAccessibleName(ui_t("ai.activityAccessibleName"));
  hide();
}

std::int64_t ActivityIndicator::now() const { return clock_ ? clock_() : monotonic_.elapsed(); }

// Milliseconds to seconds: a start at 5000 and a clock at 7500 give 2.5. While inactive the result
// is 0, whatever started_at_ still holds.
double ActivityIndicator::elapsed_seconds() const {
  if (!active_) return 0.0;
  return static_cast<double>(now() - started_at_) / 1000.0;
}

QString ActivityIndicator::elapsed_text() const {
  return QString::fromStdString(activity_elapsed_text(elapsed_seconds()));
}

// Calling it during a running turn begins the time anew and drops the tool name.
void ActivityIndicator::start(const QString& status_text) {
  started_at_ = now();
  active_ = true;
  tool_name_.clear();
  base_status_ = status_text;
  full_status_ = base_status_;
  update_status_label();
  elapsed_->setText(QString::fromStdString(activity_elapsed_text(0)));
  dot_->start();
  tick_.start();
  show();
}

void ActivityIndicator::set_tool_name(const QString& name) {
  tool_name_ = name.trimmed();
  // The base text is kept when a tool name replaces it, so clearing the name brings it back
  // without the caller repeating it.
  full_status_ = tool_name_.isEmpty() ? base_status_ : ui_t("ai.activityRunningTool", vmap({{"tool", stdstr(tool_name_)}}));
  update_status_label();
}

void ActivityIndicator::stop() {
  tick_.stop();
  dot_->stop();
  tool_name_.clear();
  active_ = false;
  hide();
}

void ActivityIndicator::refresh() { elapsed_->setText(elapsed_text()); }

void ActivityIndicator::update_status_label() {
  if (full_status_.isEmpty()) {
    status_->clear();
    status_->setToolTip(QString());
    status_->hide();
    return;
  }
  const QFontMetrics metrics(status_->font());
  const int width = std::max(0, status_->width());
  // Cut from the full text, never from the label's own, so a wider label regains its words. The
  // tooltip appears only when something was cut, and the accessible name stays whole.
  const QString shown = metrics.elidedText(full_status_, Qt::ElideRight, width);
  status_->setText(shown);
  status_->setToolTip(shown != full_status_ ? plain_tooltip(full_status_) : QString());
  status_->setAccessibleName(full_status_);
  status_->show();
}

void ActivityIndicator::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  update_status_label();
}

}  // namespace tundrel
