// A faint picture in a corner of a pane: an SVG drawn in one tint colour at a
// low opacity, sized from the pane's width. It lets the mouse through and stays
// hidden until the owner shows it.
#pragma once

#include <QColor>
#include <QLabel>
#include <QRect>
#include <QString>

#include <memory>

class QSvgRenderer;

namespace tundrel {

class SvgWatermarkLabel : public QLabel {
  Q_OBJECT
 public:
  explicit SvgWatermarkLabel(QWidget* parent = nullptr, double opacity = 0.07, double width_ratio = 0.24,
                             int min_width = 96, int max_width = 180, int top_margin = 12, int right_margin = 12);
  ~SvgWatermarkLabel() override;

  // Clamped to 0..1; a change below 1e-6 is ignored.
  void set_opacity(double opacity);
  // An invalid colour is ignored.
  void set_tint_color(const QColor& color);
  // False (and the label cleared and hidden) for an empty path or a file the
  // SVG renderer cannot read; true when the picture is set (the same path
  // again changes nothing).
  bool set_svg_path(const QString& path);
  // Sizes and places the label in the parent's rectangle (nothing for an empty one).
  void update_geometry_for(const QRect& parent_rect);
  void refresh_pixmap();

  double opacity() const { return opacity_; }
  QColor tint_color() const { return tint_; }
  QString svg_path() const { return path_; }
  double width_ratio() const { return width_ratio_; }
  int min_width() const { return min_width_; }
  int max_width() const { return max_width_; }
  int top_margin() const { return top_margin_; }
  int right_margin() const { return right_margin_; }

 private:
  double opacity_;
  double width_ratio_;
  int min_width_;
  int max_width_;
  int top_margin_;
  int right_margin_;
  QColor tint_;
  QString path_;
  std::unique_ptr<QSvgRenderer> renderer_;
};

}  // namespace tundrel
