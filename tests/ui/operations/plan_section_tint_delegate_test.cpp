// The tinted-row delegate the plan table draws with: the tint under its role
// fills unselected cells only, and wrapped text keeps within the cell's lines.
#include "app_gui/ui/operations/tinted_row_delegate.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QTableWidget>

namespace tundrel {
namespace {

// Both tests work with widgets, fonts or metrics, which Qt supports only once a QApplication
// exists. The fixture makes one up front and adds two helpers: fill() lays out a one-column table,
// and centre_of() shows it and reads back one pixel per row.
class TintedTableDelegateTest : public ::testing::Test {
 protected:
  // An application that already exists is reused, because Qt allows one per process. argc and argv
  // are static since QApplication keeps referring to them after its constructor returns. The
  // object is not deleted, so it outlives the tests.
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "tinted_row_delegate_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  // One 200 x 60 cell per row; the colour in the middle of row `row`.
  QColor centre_of(QTableWidget& table, int row) {
    // Three rows of 60 px put the centre of the last one near y = 150 of the viewport, so a height
    // of 200 keeps it in the picture even after the header has taken its share.
    table.resize(260, 200);
    table.show();
    // Lets the pending show, resize and layout events run first, so that the picture and the cell
    // rectangle below describe the same final geometry.
    QApplication::processEvents();
    const QImage image = table.viewport()->grab().toImage();
    // visualRect() answers in viewport coordinates, which is why the viewport is grabbed and not
    // the whole table: the cell's centre can then index the image directly.
    const QRect cell = table.visualRect(table.model()->index(row, 0));
    return image.pixelColor(cell.center());
  }
  void fill(QTableWidget& table, int rows) {
    table.setRowCount(rows);
    table.setColumnCount(1);
    table.horizontalHeader()->resizeSection(0, 200);
    table.verticalHeader()->setDefaultSectionSize(60);
    // Every row gets an item, because the tests call setData() on what item() returns, and that is
    // null for a cell without one. The table owns the items.
    for (int r = 0; r < rows; ++r) table.setItem(r, 0, new QTableWidgetItem());
  }
};

TEST_F(TintedTableDelegateTest, TheTintFillsUnselectedCellsOnly) {
  QTableWidget table;
  fill(table, 3);
  // A view does not take ownership of its delegate, so the table is passed as the parent and
  // deletes it.
  table.setItemDelegate(new TintedTableDelegate(PLAN_TINT_ROLE, true, &table));
  table.item(0, 0)->setData(PLAN_TINT_ROLE, QColor("#ff0000"));
  table.item(1, 0)->setData(PLAN_TINT_ROLE, QColor("#ff0000"));
  // Another role's colour is not the delegate's business.
  table.item(2, 0)->setData(PLAN_TINT_ROLE + 1, QColor("#ff0000"));
  table.setSelectionBehavior(QAbstractItemView::SelectRows);
  // Row 1 carries the same tint as row 0, so a difference between their pixels comes from the
  // selection.
  table.selectRow(1);
  const QColor tinted = centre_of(table, 0);
  const QColor selected = centre_of(table, 1);
  const QColor plain = centre_of(table, 2);
  // Red minus green measures the tint whatever the theme's grey is: a grey pixel gives 0 and pure
  // red 255. The wide limits leave room for a tint blended with the background.
  EXPECT_GT(tinted.red() - tinted.green(), 60) << tinted.name().toStdString();
  EXPECT_LT(selected.red() - selected.green(), 60) << selected.name().toStdString();
  EXPECT_LT(plain.red() - plain.green(), 30) << plain.name().toStdString();
}

TEST_F(TintedTableDelegateTest, WrappedTextStaysWithinTheLinesThatFit) {
  const QFontMetrics metrics(QApplication::font());
  const int line = metrics.lineSpacing();
  const QString text = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda";
  // The width is taken from the words themselves, so the first three fit on a line whatever the
  // application font is. The heights below are likewise built from the line spacing.
  const int width = metrics.horizontalAdvance("alpha beta gamma");
  struct Case {
    const char* name;
    QString text;
    int height;
    int lines;
  };
  // A line count of 0 means that no exact number is expected, as for the 40 letters, whose number
  // of lines depends on the font. Such a case still has to give at least one line, and lines
  // within the width.
  const std::vector<Case> cases = {
      {"two lines fit", text, 2 * line + 2, 2},
      {"less than a line still shows one", text, line / 2, 1},
      {"a short text needs one", "alpha", 5 * line, 1},
      {"a word longer than the width breaks anywhere", QString(40, 'w'), 10 * line, 0},
  };
  for (const Case& c : cases) {
    const QStringList lines = TintedTableDelegate::wrapped_lines(c.text, metrics, width, c.height);
    if (c.lines > 0) EXPECT_EQ(lines.size(), c.lines) << c.name;
    EXPECT_GE(lines.size(), 1) << c.name;
    for (const QString& l : lines) EXPECT_LE(metrics.horizontalAdvance(l), width) << c.name << ": " << l.toStdString();
  }
  // The last line carries the rest, elided.
  const QStringList two = TintedTableDelegate::wrapped_lines(text, metrics, width, 2 * line + 2);
  // 0x2026 is the single ellipsis character, not three dots.
  EXPECT_TRUE(two.last().endsWith(QChar(0x2026))) << two.last().toStdString();
  EXPECT_TRUE(two.first().startsWith("alpha"));
  const QStringList broken = TintedTableDelegate::wrapped_lines(QString(40, 'w'), metrics, width, 10 * line);
  EXPECT_GT(broken.size(), 1) << "no blank to break at: broken anywhere";
  // The ellipsis counts as one letter, so the 40 letters may lose one to it and one more: 38
  // letters and an ellipsis give 39 and still pass.
  EXPECT_EQ(broken.join("").count('w') + (broken.last().endsWith(QChar(0x2026)) ? 1 : 0) >= 39, true);
}

}  // namespace
}  // namespace tundrel
