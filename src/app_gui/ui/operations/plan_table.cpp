/*
 * Sets up a table that selects whole rows and turns keys and context menu requests into signals,
 * leaving the removal and the menu itself to the connected slots. Each resize runs the base class
 * first and then fits the columns to the new viewport width. The fitting waits until the table has
 * been given its full set of columns.
 */
#include "app_gui/ui/operations/plan_table.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>

#include "app_gui/operations/plan_row_model.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {

PlanTable::PlanTable(QWidget* parent) : QTableWidget(parent) {
  setObjectName("operationsPlanTable");
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setWordWrap(true);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSortingEnabled(false);
  verticalHeader()->setVisible(false);
  // Room for three text lines plus 12 pixels: a line spacing of 16 gives rows of 60.
  verticalHeader()->setDefaultSectionSize(3 * fontMetrics().lineSpacing() + 12);
  setMouseTracking(true);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  verticalScrollBar()->setSingleStep(12);
  horizontalScrollBar()->setSingleStep(16);
  setContextMenuPolicy(Qt::CustomContextMenu);
  horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  horizontalHeader()->setMinimumSectionSize(PLAN_MIN_SECTION_WIDTH);
  connect(this, &QWidget::customContextMenuRequested, this, &PlanTable::row_menu_requested);
  // The corner button selects every row; it too is read out by name.
  for (QAbstractButton* corner : findChildren<QAbstractButton*>())
    corner->setAccessibleName(ui_t("operations.planSelectAll"));
}

void PlanTable::fit_columns() {
  if (columnCount() != PLAN_COLUMN_COUNT) return;
  const auto widths = plan_column_widths(viewport()->width());
  QHeaderView* header = horizontalHeader();
  for (int c = 0; c < PLAN_COLUMN_COUNT; ++c) {
    // A stretching or content-sized section would override resizeSection. Interactive keeps the
    // width set here, until a drag of the header or the next fit changes it.
    header->setSectionResizeMode(c, QHeaderView::Interactive);
    header->resizeSection(c, widths[static_cast<std::size_t>(c)]);
  }
}

void PlanTable::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  fit_columns();
}

void PlanTable::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
    // With no whole row selected the key goes to the base class, so remove_requested always comes
    // with something to remove.
    if (!selectionModel() || selectionModel()->selectedRows().isEmpty()) {
      QTableWidget::keyPressEvent(event);
      return;
    }
    emit remove_requested();
    event->accept();
    return;
  }
  if (event->key() == Qt::Key_Menu) {
    const QModelIndex current = currentIndex();
    // visualRect is already in viewport coordinates, as the signal promises; without a current
    // cell the menu opens near the top left corner.
    const QPoint pos = current.isValid() ? visualRect(current).center() : QPoint(4, 4);
    emit row_menu_requested(pos);
    event->accept();
    return;
  }
  QTableWidget::keyPressEvent(event);
}

}  // namespace tundrel
