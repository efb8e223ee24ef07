// A table delegate that tints a cell with the colour its item carries under
// a role of the view's choosing, and draws its text inset, on one elided line
// or wrapped to the rows' height. The plan table and the overview's table use it.
#pragma once

#include <QStyledItemDelegate>

namespace tundrel {

// The role under which the plan table's rows carry their tint.
inline constexpr int PLAN_TINT_ROLE = Qt::UserRole + 201;

class TintedTableDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  TintedTableDelegate(int tint_role, bool wrap, QObject* parent = nullptr);

  int tint_role() const { return tint_role_; }
  bool wraps() const { return wrap_; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // The lines a wrapped cell shows in `width` x `height` pixels: at most
  // height / line spacing (at least 1), the last one elided with the rest.
  static QStringList wrapped_lines(const QString& text, const QFontMetrics& metrics, int width, int height);

 private:
  int tint_role_;
  bool wrap_;
};

}  // namespace tundrel
