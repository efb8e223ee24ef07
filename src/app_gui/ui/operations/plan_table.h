// The table of the staged plan: whole rows, wrapped text, no editing or
// sorting, columns fitted to the viewport on every resize. Delete asks to
// remove the selected rows; the menu key opens the row menu at the current row.
#pragma once

#include <QTableWidget>

namespace tundrel {

class PlanTable : public QTableWidget {
  Q_OBJECT
 public:
  explicit PlanTable(QWidget* parent = nullptr);

  // Sets the five column widths from the viewport width (nothing with
  // another column count).
  void fit_columns();

 signals:
  void remove_requested();
  // Viewport coordinates, as customContextMenuRequested gives them.
  void row_menu_requested(const QPoint& pos);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace tundrel
