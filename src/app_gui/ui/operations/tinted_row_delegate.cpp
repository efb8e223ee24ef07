/*
 * Paints a table cell in layers: the style draws the item without its text, the tint goes over
 * that, and the text comes last so the tint never covers it. In wrap mode the text is first broken
 * into lines by a static helper that needs only font metrics and a size.
 */
#include "app_gui/ui/operations/tinted_row_delegate.h"

#include <QApplication>
#include <QPainter>

#include <algorithm>

namespace tundrel {

namespace {
constexpr int TEXT_INSET_X = 8;
constexpr int TEXT_INSET_Y = 4;
}  // namespace

TintedTableDelegate::TintedTableDelegate(int tint_role, bool wrap, QObject* parent)
    : QStyledItemDelegate(parent), tint_role_(tint_role), wrap_(wrap) {}

QStringList TintedTableDelegate::wrapped_lines(const QString& text, const QFontMetrics& metrics, int width,
                                               int height) {
  QStringList lines;
  const int spacing = std::max(1, metrics.lineSpacing());
  // A height of 52 with a spacing of 16 gives 3 lines; a row lower than one line still gets 1.
  const int max_lines = std::max(1, height / spacing);
  if (width <= 0) return {metrics.elidedText(text, Qt::ElideRight, std::max(0, width))};
  QString rest = text;
  rest.replace('\n', ' ');
  while (!rest.isEmpty() && lines.size() < max_lines) {
    // The last permitted line takes all the remaining text; eliding leaves it unchanged if it
    // fits.
    if (lines.size() == max_lines - 1) {
      lines << metrics.elidedText(rest, Qt::ElideRight, width);
      break;
    }
    // The longest prefix that fits, broken at the last blank when there is one.
    int fit = 0;
    int low = 1, high = static_cast<int>(rest.size());
    while (low <= high) {
      const int mid = (low + high) / 2;
      if (metrics.horizontalAdvance(rest.left(mid)) <= width) {
        fit = mid;
        low = mid + 1;
      } else {
        high = mid - 1;
      }
    }
    // At least one character is taken even if it is wider than the line, so the rest shrinks and
    // the loop ends.
    if (fit <= 0) fit = 1;
    if (fit < rest.size()) {
      // Looks one character past the prefix, so a word that just fits stays whole: "alpha beta"
      // with fit 5 finds the blank at 5 and gives "alpha".
      const int blank = static_cast<int>(rest.left(fit + 1).lastIndexOf(' '));
      if (blank > 0) fit = blank;
    }
    lines << rest.left(fit).trimmed();
    rest = rest.mid(fit).trimmed();
  }
  return lines;
}

void TintedTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const QString text = opt.text;
  // The style would draw the text itself, under the tint, so it is taken out once a copy is kept.
  opt.text.clear();
  opt.state &= ~QStyle::State_HasFocus;
  const QWidget* widget = opt.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

  const bool selected = opt.state & QStyle::State_Selected;
  const QVariant tint = index.data(tint_role_);
  // Selected cells skip the tint and keep the plain highlight.
  if (!selected && tint.isValid()) {
    QColor color = tint.canConvert<QColor>() ? tint.value<QColor>() : QColor(tint.toString());
    if (color.isValid()) {
      const bool light = opt.palette.color(QPalette::Window).lightnessF() > 0.5;
      color.setAlpha(light ? 90 : 128);
      painter->fillRect(opt.rect, color);
    }
  }

  const QRect area = opt.rect.adjusted(TEXT_INSET_X, TEXT_INSET_Y, -TEXT_INSET_X, -TEXT_INSET_Y);
  if (text.isEmpty() || area.width() <= 0) return;
  painter->save();
  painter->setPen(opt.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
  painter->setFont(opt.font);
  const QFontMetrics metrics(opt.font);
  if (!wrap_) {
    painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text, Qt::ElideRight, area.width()));
  } else {
    const QStringList lines = wrapped_lines(text, metrics, area.width(), area.height());
    const int spacing = metrics.lineSpacing();
    const int block = spacing * static_cast<int>(lines.size());
    // Centres the block: two lines of 16 in a height of 52 start 10 pixels down. A block taller
    // than the area starts at its top.
    int y = area.top() + std::max(0, (area.height() - block) / 2);
    for (const QString& line : lines) {
      painter->drawText(QRect(area.left(), y, area.width(), spacing), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += spacing;
    }
  }
  painter->restore();
}

}  // namespace tundrel
