/*
 * Loads SVG icons from the resources, recolours their strokes and wraps them in an icon engine
 * that draws them on demand. Two caches are involved: a global one of finished icons by name, size
 * and colour, and one inside each engine for the pixmaps it has rendered. The global colour is
 * read when an icon is requested, so icons already handed out keep their tint when it changes.
 */
#include "app_gui/ui/icons.h"

#include <QColor>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace tundrel {

namespace {

QString& global_color() {
  static QString color = QStringLiteral("#ffffff");
  return color;
}

QHash<QString, QIcon>& icon_cache() {
  static QHash<QString, QIcon> cache;
  return cache;
}

// Renders its SVG at whatever size and pixel ratio the icon is drawn, instead
// of scaling one pixmap, so icons are sharp at 2x as at 1x.
class TintedSvgIconEngine : public QIconEngine {
 public:
  TintedSvgIconEngine(QByteArray svg, int size) : svg_(std::move(svg)), size_(size) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // A 24 by 24 rectangle at ratio 2 is rendered as 48 by 48 pixels; setting the ratio afterwards
    // makes it count as 24 by 24 again.
    QPixmap pm = pixmap((QSizeF(rect.size()) * ratio).toSize(), mode, state);
    pm.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, pm);
  }

  // `size` is in device pixels: QIcon asks for the logical size times the
  // pixel ratio and sets the ratio on the result itself.
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    if (size.isEmpty()) return QPixmap();
    // The mode is in the key because disabled icons are drawn fainter; the on/off state is left
    // out because it does not affect the drawing.
    const QString key = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(int(mode));
    auto it = pixmaps_.constFind(key);
    if (it != pixmaps_.constEnd()) return *it;
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined contents, so it is cleared first; an SVG that cannot be parsed
    // therefore yields a transparent pixmap.
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svg_);
    if (renderer.isValid()) {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      p.setRenderHint(QPainter::SmoothPixmapTransform);
      if (mode == QIcon::Disabled) p.setOpacity(0.45);
      // A square drawing centred in whatever rectangle is asked for.
      const int side = std::min(size.width(), size.height());
      // For 40 by 24 the side is 24, drawn at x 8 and y 0.
      renderer.render(&p, QRectF((size.width() - side) / 2.0, (size.height() - side) / 2.0, side, side));
    }
    QPixmap pm = QPixmap::fromImage(image);
    // Checked before the insert, so at most 33 pixmaps are held before the cache starts over.
    if (pixmaps_.size() > 32) pixmaps_.clear();
    pixmaps_.insert(key, pm);
    return pm;
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int side = std::min(size.width(), size.height());
    return QSize(side, side);
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(size_, size_)}; }

  // The copy shares the tinted SVG but starts with no rendered pixmaps.
  QIconEngine* clone() const override { return new TintedSvgIconEngine(svg_, size_); }
  QString key() const override { return QStringLiteral("tundrel-tinted-svg"); }

 private:
  QByteArray svg_;
  int size_;
  QHash<QString, QPixmap> pixmaps_;
};

}  // namespace

void set_icon_color(const QString& color) {
  // A blank colour falls back to white. The icon cache needs no clearing here, as the tint is part
  // of its key.
  global_color() = color.trimmed().isEmpty() ? QStringLiteral("#ffffff") : color.trimmed();
}

QString icon_color() { return global_color(); }

QString icon_resource_path(const QString& name) {
  return QStringLiteral(":/app_gui/assets/icons/") + name + QStringLiteral(".svg");
}

std::optional<QByteArray> icon_svg(const QString& name) {
  // Names are file names of the icon set; nothing may reach outside it.
  if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
      name.contains(QLatin1String("..")))
    return std::nullopt;
  QFile file(icon_resource_path(name));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

QByteArray tint_svg(const QByteArray& svg, const QString& color) {
  const QColor parsed(color.trimmed());
  if (!parsed.isValid()) return svg;
  QByteArray out = svg;
  QByteArray stroke = "stroke=\"" + parsed.name(QColor::HexRgb).toLatin1() + "\"";
  // The alpha goes into its own attribute because the colour is written as plain RGB: "#80ffffff"
  // becomes stroke "#ffffff" with opacity 0.502.
  if (parsed.alpha() < 255) stroke += " stroke-opacity=\"" + QByteArray::number(parsed.alphaF(), 'f', 3) + "\"";
  out.replace("stroke=\"currentColor\"", stroke);
  return out;
}

QIcon get_icon(const QString& name, int size, const QString& color) {
  const QString tint = color.trimmed().isEmpty() ? global_color() : color.trimmed();
  const int side = size > 0 ? size : DEFAULT_ICON_SIZE;
  // For example "plus|24|#ffffff", after the default size and colour have been filled in.
  const QString key = name + QLatin1Char('|') + QString::number(side) + QLatin1Char('|') + tint;
  auto& cache = icon_cache();
  auto it = cache.constFind(key);
  if (it != cache.constEnd()) return *it;
  std::optional<QByteArray> svg = icon_svg(name);
  // A missing icon is not cached, so the next request looks for it again.
  if (!svg) return QIcon();
  // The QIcon takes ownership of the engine.
  QIcon icon(new TintedSvgIconEngine(tint_svg(*svg, tint), side));
  cache.insert(key, icon);
  return icon;
}

void clear_icon_cache() { icon_cache().clear(); }

}  // namespace tundrel
