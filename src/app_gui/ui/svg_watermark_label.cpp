/*
 * Keeps an SVG drawn in one tint as the label's pixmap. The pixmap depends on the loaded renderer,
 * on tint and opacity, and on the label's size; a setter that changes one of them ends in
 * refresh_pixmap(), which redraws from the SVG instead of scaling an older picture. A failed load
 * hides the label, but a successful one does not show it: that is left to the owner. Only
 * update_geometry_for() computes the size, from the drawing loaded at that moment, so call it
 * after a new path as well as after a resize of the pane.
 */
#include "app_gui/ui/svg_watermark_label.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

#include "app_gui/theme_tokens.h"

namespace tundrel {

// min_width_ is initialised before max_width_, which reads it. A minimum of 96 with a maximum of
// 50 gives 96 for both, so std::clamp in update_geometry_for() gets a valid range.
SvgWatermarkLabel::SvgWatermarkLabel(QWidget* parent, double opacity, double width_ratio, int min_width,
                                     int max_width, int top_margin, int right_margin)
    : QLabel(parent),
      opacity_(std::clamp(opacity, 0.0, 1.0)),
      width_ratio_(std::max(0.0, width_ratio)),
      min_width_(std::max(1, min_width)),
      max_width_(std::max(min_width_, max_width)),
      top_margin_(std::max(0, top_margin)),
      right_margin_(std::max(0, right_margin)),
      tint_(QString::fromStdString(resolve_theme_token("watermark-tint", std::nullopt, "#94a3b8"))) {
  if (!tint_.isValid()) tint_ = QColor(0x94, 0xa3, 0xb8);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setAttribute(Qt::WA_TranslucentBackground, true);
  setFocusPolicy(Qt::NoFocus);
  setAlignment(Qt::AlignCenter);
  hide();
}

SvgWatermarkLabel::~SvgWatermarkLabel() = default;

void SvgWatermarkLabel::set_opacity(double opacity) {
  const double next = std::clamp(opacity, 0.0, 1.0);
  if (std::abs(next - opacity_) < 1e-6) return;
  opacity_ = next;
  refresh_pixmap();
}

void SvgWatermarkLabel::set_tint_color(const QColor& color) {
  if (!color.isValid()) return;
  tint_ = color;
  refresh_pixmap();
}

bool SvgWatermarkLabel::set_svg_path(const QString& path) {
  if (!path.isEmpty() && path == path_ && renderer_ && renderer_->isValid()) return true;
  std::unique_ptr<QSvgRenderer> renderer;
  if (!path.isEmpty()) renderer = std::make_unique<QSvgRenderer>(path);
  if (!renderer || !renderer->isValid()) {
    renderer_.reset();
    path_.clear();
    clear();
    hide();
    return false;
  }
  renderer_ = std::move(renderer);
  path_ = path;
  refresh_pixmap();
  return true;
}

void SvgWatermarkLabel::update_geometry_for(const QRect& parent_rect) {
  if (parent_rect.isEmpty()) return;
  int width = static_cast<int>(std::lround(parent_rect.width() * width_ratio_));
  width = std::clamp(width, min_width_, max_width_);
  double aspect = 1.0;
  if (renderer_) {
    const QRectF box = renderer_->viewBoxF();
    const QSize natural = renderer_->defaultSize();
    // The view box decides the proportions, then the default size; without either the label is
    // square. A box of 200 x 100 gives 0.5.
    if (box.width() > 0 && box.height() > 0)
      aspect = box.height() / box.width();
    else if (natural.width() > 0 && natural.height() > 0)
      aspect = double(natural.height()) / natural.width();
  }
  int height = std::max(1, static_cast<int>(std::lround(width * aspect)));
  const int room = std::max(1, parent_rect.height() - 2 * top_margin_);
  // A flat pane shrinks both sides alike, even below min_width_. With the default settings a
  // square drawing in an 800 x 100 pane starts at 192 x 192, has room for 76 and ends at 76 x 76.
  if (height > room) {
    const double factor = double(room) / height;
    width = std::max(1, static_cast<int>(std::lround(width * factor)));
    height = std::max(1, static_cast<int>(std::lround(height * factor)));
  }
  const int x = std::max(parent_rect.x(), parent_rect.x() + parent_rect.width() - right_margin_ - width);
  const int y = std::max(parent_rect.y(), parent_rect.y() + top_margin_);
  setGeometry(x, y, width, height);
  refresh_pixmap();
}

void SvgWatermarkLabel::refresh_pixmap() {
  if (!renderer_ || !renderer_->isValid() || size().isEmpty()) {
    clear();
    return;
  }
  const qreal ratio = devicePixelRatioF();
  // Drawn in device pixels to stay sharp: a 100 x 50 label at ratio 2 gets a 200 x 100 pixmap,
  // which setDevicePixelRatio() below maps back to 100 x 50.
  const QSize pixels = (QSizeF(size()) * ratio).toSize();
  QPixmap drawing(pixels);
  drawing.fill(Qt::transparent);
  {
    QPainter p(&drawing);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    renderer_->render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
  }
  // Only the drawing's shape takes the tint, at the label's opacity.
  QPixmap tinted(pixels);
  tinted.fill(Qt::transparent);
  {
    QPainter p(&tinted);
    p.drawPixmap(0, 0, drawing);
    // SourceIn replaces the drawing's colours with the fill and multiplies the fill's alpha by the
    // drawing's, so transparent parts stay transparent and smooth edges survive.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QColor fill = tint_;
    fill.setAlphaF(static_cast<float>(opacity_ * tint_.alphaF()));
    p.fillRect(tinted.rect(), fill);
  }
  tinted.setDevicePixelRatio(ratio);
  setPixmap(tinted);
}

}  // namespace tundrel
