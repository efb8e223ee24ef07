// Zoom, fitting and box navigation.
#include "app_gui/ui/overview/overview_panel_detail.h"

#include <QEasingCurve>
#include <QGroupBox>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "app_gui/ui/overview/cell_button.h"
#include "app_gui/ui/overview/overview_panel.h"

namespace tundrel {

namespace {

// set_zoom rounds to tenths and then clamps to this range, so its targets run from 0.2 to 3.0.
constexpr double MIN_ZOOM = 0.2;
constexpr double MAX_ZOOM = 3.0;

QString percent_text(double percent) { return QString::number(static_cast<int>(std::lround(percent))) + "%"; }

// The label and what assistive technology hears, which has no text of a label to read.
void show_zoom(QLabel* label, double percent) {
  const QString text = percent_text(percent);
  label->setText(text);
  label->setAccessibleName(ui_t("overview.zoomLevel") + QStringLiteral(" ") + text);
}

}  // namespace

// The animations belong to the panel, not to this controller, and the zoom callbacks use this, so
// running ones are stopped before it goes.
OverviewZoomController::~OverviewZoomController() {
  if (zoom_animation_) zoom_animation_->stop();
  for (auto& a : scroll_animations_)
    if (a) a->stop();
}

void OverviewZoomController::set_zoom(double level, bool animated) {
  OverviewPanel& p = p_;
  // 1.26 becomes 1.3, 0.1 is raised to 0.2 and 7 is cut to 3.0.
  const double target = std::clamp(std::round(level * 10.0) / 10.0, MIN_ZOOM, MAX_ZOOM);
  // A target within 0.05 of the current level is set at once. Any running animation is stopped
  // first, or its next tick would overwrite the level.
  if (!animated || std::abs(target - p.zoom_level_) < 0.05) {
    if (zoom_animation_) zoom_animation_->stop();
    p.zoom_level_ = target;
    show_zoom(p.zoom_label_, target * 100.0);
    apply_zoom(true);
    return;
  }
  // A run stopped midway does not emit finished, so its old target is not applied. zoom_level_
  // keeps the last tick's value and the new run starts from there.
  if (zoom_animation_) zoom_animation_->stop();
  auto* anim = new QVariantAnimation(&p);
  zoom_animation_ = anim;
  anim->setDuration(300);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  anim->setStartValue(p.zoom_level_ * 100.0);
  anim->setEndValue(target * 100.0);
  // Ticks pass false, so the cells change size while their labels wait for the end of the run.
  QObject::connect(anim, &QVariantAnimation::valueChanged, &p, [this](const QVariant& v) {
    const double percent = v.toDouble();
    p_.zoom_level_ = percent / 100.0;
    show_zoom(p_.zoom_label_, percent);
    apply_zoom(false);
  });
  // Sets the exact target instead of the last interpolated value, and asks for the labels to be
  // redone at that size.
  QObject::connect(anim, &QVariantAnimation::finished, &p, [this, target] {
    p_.zoom_level_ = target;
    show_zoom(p_.zoom_label_, target * 100.0);
    apply_zoom(true);
  });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// Publishes the cell size, font sizes and label state on the panel, then resizes the grids.
// apply_card_zoom later reads these values to bring the cells of a single card up to date.
void OverviewZoomController::apply_zoom(bool recompute_labels) {
  OverviewPanel& p = p_;
  p.zoom_changed_once_ = true;
  const int cell = overview::zoomed_cell_size(p.base_cell_size_, p.zoom_level_);
  const auto [occupied_px, empty_px] = overview::zoomed_font_sizes(p.zoom_level_);
  p.font_occupied_ = occupied_px;
  p.font_empty_ = empty_px;
  p.cell_size_ = cell;
  p.labels_at_size_ = recompute_labels;
  if (p.hover_key_) {
    if (CellButton* c = p.cell(*p.hover_key_)) c->reset_hover_state(true);
  }
  // Cards on screen resize now; the others when they come near or the loop is idle.
  p.grid_container_->setUpdatesEnabled(false);
  // Cells are one pixel apart: 9 columns of 40 px need 9 * 40 + 8 = 368 px. The max keeps a shape
  // without columns or rows from giving -1.
  for (auto& card : p.cards_)
    if (card.grid_host) card.grid_host->setFixedSize(p.shape_cols_ * cell + std::max(0, p.shape_cols_ - 1),
                                 p.shape_rows_ * cell + std::max(0, p.shape_rows_ - 1));
  p.refresh_controller_->measure_card_slot();
  p.refresh_controller_->reflow(true);
  p.grid_container_->setUpdatesEnabled(true);
  if (!p.all_cards_current()) p.realize_timer_->start();
}

// Brings one card to the size last published by apply_zoom. applied_cell and labels_current record
// what the card has received, so a card sized during an animation stays marked as having old
// labels.
void OverviewZoomController::apply_card_zoom(OverviewPanelBoxCard& card) {
  OverviewPanel& p = p_;
  const int cell = p.cell_size_;
  // At least one column, since the loop divides by it.
  const int cols = std::max(1, p.shape_cols_);
  card.grid_host->setUpdatesEnabled(false);
  for (std::size_t i = 0; i < card.cells.size(); ++i) {
    CellButton* c = card.cells[i];
    c->reset_hover_state(true);
    c->setFixedSize(cell, cell);
    // Cells lie row by row: with 9 columns and 40 px cells, index 11 is column 2 of row 1, at x 82
    // and y 41.
    c->move(static_cast<int>(i % cols) * (cell + 1), static_cast<int>(i / cols) * (cell + 1));
    // The stored state decides the font; a cell without one falls back to its is_empty property.
    const bool occupied_font = i < card.states.size() && card.states[i] ? card.states[i]->occupied_font
                                                                        : !c->property("is_empty").toBool();
    QFont f = c->font();
    const int px = occupied_font ? p.font_occupied_ : p.font_empty_;
    if (f.pixelSize() != px) {
      f.setPixelSize(px);
      c->setFont(f);
    }
  }
  card.applied_cell = cell;
  card.labels_current = p.labels_at_size_;
  // Positions count from 1 while the cells are indexed from 0. Repainting waits until the cells
  // have their new size and font.
  if (p.labels_at_size_)
    for (std::int64_t pos = 1; pos <= static_cast<std::int64_t>(card.cells.size()); ++pos)
      p.repaint_cell(card, pos, true);
  card.grid_host->setUpdatesEnabled(true);
}

// The sum is rounded again by set_zoom: a step of 0.1 from 1.27, halfway through an animation,
// lands on 1.4.
void OverviewZoomController::step(double delta) { set_zoom(p_.zoom_level_ + delta, false); }

bool OverviewZoomController::wheel(QWheelEvent* event) {
  if (!(event->modifiers() & Qt::ControlModifier)) return false;
  const int dy = event->angleDelta().y();
  // One step per 40 ms; every Ctrl-wheel event here is ours, zooming or not.
  if (dy != 0 && (!wheel_zoomed_ || last_wheel_zoom_.elapsed() >= 40)) {
    // The flag lets the first event through, before the timer has ever been started.
    wheel_zoomed_ = true;
    // Restarted only when a step is taken, so a fast stream of events still zooms every 40 ms.
    last_wheel_zoom_.start();
    step(dy > 0 ? 0.1 : -0.1);
  }
  event->accept();
  return true;
}

// The hint is a size at the current zoom, hence the final multiplication. A 1000 x 800 viewport, a
// 500 x 500 hint and ratio 0.9 give min(1.8, 1.44), so 1.44 at zoom 1.0. An empty hint gives no
// level rather than a division by zero.
std::optional<double> OverviewZoomController::fit_level(const QSize& hint, double ratio) const {
  if (hint.width() <= 0 || hint.height() <= 0) return std::nullopt;
  QWidget* viewport = p_.scroll_->viewport();
  const double fit = std::min(viewport->width() * ratio / hint.width(), viewport->height() * ratio / hint.height());
  return fit * p_.zoom_level_;
}

void OverviewZoomController::fit_one_box() {
  OverviewPanel& p = p_;
  if (p.cards_.empty()) return;
  QGroupBox* card = p.box_card(p.cards_.front().box);
  if (auto level = fit_level(p.card_slot_, 0.9)) set_zoom(*level, true);
  QPointer<QGroupBox> target(card);
  // 320 ms outlasts the 300 ms zoom, so centring uses the final geometry. The card may be deleted
  // meanwhile, which the guarded pointer shows.
  QTimer::singleShot(320, &p, [this, target] {
    if (target) center_on(target);
  });
}

void OverviewZoomController::fit_all_boxes() {
  OverviewPanel& p = p_;
  if (auto level = fit_level(p.grid_container_->minimumSize(), 0.95)) set_zoom(*level, true);
  QTimer::singleShot(320, &p, [this] { scroll_to(0, 0); });
}

// An unknown box does nothing. A fitting level within 0.15 of the current one leaves the zoom
// alone and centres at once.
void OverviewZoomController::jump_to_box(std::int64_t box) {
  OverviewPanel& p = p_;
  QGroupBox* card = p.box_card(box);
  if (!card) return;
  QPointer<QGroupBox> target(card);
  auto level = fit_level(p.card_slot_, 0.85);
  if (level && std::abs(*level - p.zoom_level_) > 0.15) {
    set_zoom(*level, true);
    QTimer::singleShot(320, &p, [this, target] {
      if (target) center_on(target);
    });
    return;
  }
  center_on(card);
}

// A 300 px wide card at x 1000 in an 800 px viewport scrolls to 750. The position is relative to
// the card's parent, so that parent must share its origin with the scrolled content.
void OverviewZoomController::center_on(QWidget* card) {
  QWidget* viewport = p_.scroll_->viewport();
  const int x = std::max(0, card->x() - (viewport->width() - card->width()) / 2);
  const int y = std::max(0, card->y() - (viewport->height() - card->height()) / 2);
  scroll_to(x, y);
}

// Earlier runs are stopped first, or two animations would drive the same bar.
void OverviewZoomController::scroll_to(int x, int y) {
  for (auto& a : scroll_animations_)
    if (a) a->stop();
  scroll_animations_.clear();
  for (auto [bar, target] : {std::pair{p_.scroll_->horizontalScrollBar(), x}, std::pair{p_.scroll_->verticalScrollBar(), y}}) {
    // The bar's range is read now, so a zoom must have settled before this is called.
    const int clamped = std::clamp(target, bar->minimum(), bar->maximum());
    if (bar->value() == clamped) continue;
    auto* anim = new QPropertyAnimation(bar, "value", &p_);
    anim->setDuration(400);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    anim->setStartValue(bar->value());
    anim->setEndValue(clamped);
    anim->start(QAbstractAnimation::DeleteWhenStopped);
    scroll_animations_.emplace_back(anim);
  }
}

}  // namespace tundrel
