/*
 * Checks a dialog that lists validation failures as a table, copies them as plain text and closes
 * without accepting. The tests share one mixed set of records from messages(): its four maps
 * become rows, while a bare string and a nested list are skipped. The expected cells, tooltips,
 * row count and clipboard text are all worked out from that set, so a change to one record has to
 * be carried through each of them. The fixture provides the application and fixes the language
 * before any dialog is built.
 */
#include "app_gui/ui/dialogs/validation_error_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>

#include "app_gui/i18n.h"
#include "ui/modal_answer.h"
#include "ui/widget_checks.h"

namespace tundrel {
namespace {

class ValidationErrorDialogTest : public ::testing::Test {
 protected:
  // Widgets need an application object before the first one is constructed, and one serves the
  // whole process, so this belongs to the suite and not to SetUp.
  static void SetUpTestSuite() { test::ensure_application("validation_error_dialog_test"); }
  // Expected texts such as "Box 2 / Pos 5" are English literals, so the language is set before
  // each test.
  void SetUp() override { set_language("en"); }
};

// Detail records as the validation gives them, and what else a caller may hand in.
Value messages() {
  // The first map is complete. The second holds lists, one with a null inside. The third has no
  // rule, field or message, and the fourth has empty or null location parts, so only its tooltip
  // says anything.
  return vlist({
      vmap({{"rule", "duplicate_position"},
            {"field", "position"},
            {"record_id", 12},
            {"box", 2},
            {"position", 5},
            {"value", 5},
            {"expected", "a free position"},
            {"message", "Record 12: position 5 of box 2 is taken"}}),
      "a plain text line is not a detail record",
      vmap({{"rule", "enum"}, {"field", "cell_line"}, {"box", 3}, {"value", vlist({"K562", 7, Value()})},
            {"expected", vlist({"HeLa", "K562"})}, {"message", "<b>bold</b> value"}}),
      vmap({{"position", 81}, {"value", true}}),
      vmap({{"record_id", ""}, {"box", ""}, {"position", Value()}, {"message", "Only a message"}}),
      vlist({1, 2}),
  });
}

TEST_F(ValidationErrorDialogTest, OneRowPerDetailRecordWithItsCells) {
  ValidationErrorDialog dialog(messages());
  QTableWidget* table = dialog.table();
  ASSERT_EQ(table->columnCount(), 6);
  const char* headers[] = {"operations.validationError.columnRecordId", "operations.validationError.columnLocation",
                           "operations.validationError.columnField",    "operations.validationError.columnValue",
                           "operations.validationError.columnRule",     "operations.validationError.columnExpected"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(table->horizontalHeaderItem(c)->text().toStdString(), t(headers[c]));

  // Rows keep the order of the records, so entries 0, 2, 3 and 4 become rows 0 to 3. A list is
  // joined with ", " and its null adds an empty piece, which gives "K562, 7, " with a trailing
  // space. A location shows just the halves it has: box 3 without a position is "Box 3".
  const std::vector<std::vector<std::string>> cells = {
      {"12", "Box 2 / Pos 5", "position", "5", "duplicate_position", "a free position"},
      {"", "Box 3", "cell_line", "K562, 7, ", "enum", "HeLa, K562"},
      {"", "Pos 81", "", "True", "", ""},
      {"", "", "", "", "", ""},
  };
  const std::vector<std::string> tips = {"Record 12: position 5 of box 2 is taken", "<b>bold</b> value", "",
                                         "Only a message"};
  // This must stop the test on a mismatch, because the loop below indexes cells and tips by the
  // table's own row count.
  ASSERT_EQ(table->rowCount(), static_cast<int>(cells.size()));
  for (int r = 0; r < table->rowCount(); ++r) {
    for (int c = 0; c < 6; ++c) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      QTableWidgetItem* item = table->item(r, c);
      // Blank cells need an item too, since they also carry a tooltip.
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->text().toStdString(), cells[r][c]);
      EXPECT_FALSE(item->flags() & Qt::ItemIsEditable);
      // Without a message the tooltip is the cell's own text.
      const std::string shown = tips[r].empty() ? cells[r][c] : tips[r];
      // Qt renders a tooltip that looks like markup as rich text. Reading it back through a
      // document gives "<b>bold</b> value" only if the dialog escaped the tags; unescaped, it
      // would come out as "bold value".
      QTextDocument doc;
      doc.setHtml(item->toolTip());
      EXPECT_EQ(doc.toPlainText().toStdString(), shown) << "the tooltip shows the text literally";
    }
  }
}

TEST_F(ValidationErrorDialogTest, TheTableIsReadOnlyWithWholeRows) {
  ValidationErrorDialog dialog(messages());
  QTableWidget* table = dialog.table();
  EXPECT_EQ(dialog.windowTitle().toStdString(), t("operations.validationError.title"));
  EXPECT_GE(dialog.minimumWidth(), 720);
  EXPECT_EQ(dialog.minimumSize(), QSize(720, 420));
  // isVisibleTo() asks whether the header would show along with the dialog. isVisible() would be
  // false for every child here, because the dialog itself is not shown.
  EXPECT_FALSE(table->verticalHeader()->isVisibleTo(&dialog));
  EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(table->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_TRUE(table->horizontalHeader()->stretchLastSection());
  for (int c = 0; c < table->columnCount(); ++c)
    EXPECT_EQ(table->horizontalHeader()->sectionResizeMode(c), QHeaderView::Interactive) << c;
  // Columns are sized to their contents: the location column fits its longest text.
  const int location_width = table->fontMetrics().horizontalAdvance("Box 2 / Pos 5");
  EXPECT_GE(table->columnWidth(1), location_width);
}

TEST_F(ValidationErrorDialogTest, TheSummaryIsGivenOrCountsTheRows) {
  ValidationErrorDialog counted(messages());
  // The count is 4, the rows shown, and not 6, the entries handed in.
  EXPECT_EQ(counted.summary_label()->text().toStdString(),
            t("operations.validationError.summary", vmap({{"count", 4}})));
  EXPECT_TRUE(counted.summary_label()->wordWrap());
  // A summary from the caller replaces the counted one, and plain text format keeps any markup in
  // it as typed.
  ValidationErrorDialog given(messages(), "Plan item 3 was refused");
  EXPECT_EQ(given.summary_label()->text(), "Plan item 3 was refused");
  EXPECT_EQ(given.summary_label()->textFormat(), Qt::PlainText);
}

TEST_F(ValidationErrorDialogTest, CopyPutsEveryMessageWithItsHeaderOnTheClipboard) {
  ValidationErrorDialog dialog(messages());
  // A known text goes in first, so a click that copies nothing leaves "before" and fails the
  // comparison.
  QApplication::clipboard()->setText("before");
  QTest::mouseClick(dialog.copy_button(), Qt::LeftButton);
  // Each record gives a header line of its present parts joined by " | ", then its message
  // indented by two spaces. With no message, as for "Pos 81", the indent alone remains. With no
  // header parts the message stands alone and unindented.
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            "id=12 | Box 2 / Pos 5 | field=position | rule=duplicate_position\n"
            "  Record 12: position 5 of box 2 is taken\n"
            "Box 3 | field=cell_line | rule=enum\n"
            "  <b>bold</b> value\n"
            "Pos 81\n"
            "  \n"
            "Only a message");
}

TEST_F(ValidationErrorDialogTest, ButtonsAreCopyAndClose) {
  ValidationErrorDialog dialog(messages());
  EXPECT_EQ(dialog.copy_button()->text().toStdString(), t("operations.validationError.copy"));
  QPushButton* close = nullptr;
  for (QPushButton* b : dialog.findChildren<QPushButton*>())
    if (b->text().toStdString() == t("common.close")) close = b;
  ASSERT_NE(close, nullptr);
  // The dialog has to be visible before the click, or the check that it is hidden would hold
  // without any closing.
  dialog.show();
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(ValidationErrorDialogTest, ShowOpensAModalDialogOnlyWithSomethingToShow) {
  struct Case {
    const char* name;
    Value messages;
    bool opens;
  } cases[] = {
      {"empty list", Value::make_list(), false},
      {"not a list", vmap({{"rule", "x"}}), false},
      {"no detail record", vlist({"text", 3}), false},
      {"messages", messages(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rows = -1;
    bool modal = false;
    QString summary;
    // The answer has to be in place before the call, because a modal dialog keeps the caller
    // waiting until it is closed. The handler notes what it needs while the dialog exists, then
    // rejects it so that the call can return.
    test::ModalAnswer<ValidationErrorDialog> answer([&](ValidationErrorDialog* d) {
      rows = d->table()->rowCount();
      modal = d->isModal();
      summary = d->summary_label()->text();
      d->reject();
    });
    show_validation_error_dialog(nullptr, c.messages, "Refused");
    if (c.opens) {
      EXPECT_EQ(answer.failure(), "");
      EXPECT_EQ(rows, 4);
      EXPECT_TRUE(modal);
      EXPECT_EQ(summary, "Refused");
    } else {
      // For the first three cases the helper's failure is the wanted outcome: no dialog came up
      // for it to answer.
      EXPECT_EQ(answer.failure(), "no dialog showed");
    }
  }
}

TEST_F(ValidationErrorDialogTest, EveryControlIsNamedAndReachableByKeyboard) {
  ValidationErrorDialog dialog(messages());
  test::expect_named_and_reachable_by_tab(&dialog);
}

}  // namespace
}  // namespace tundrel
