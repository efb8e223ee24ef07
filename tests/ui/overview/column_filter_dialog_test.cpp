// The column filter dialog: which form a column type gets, and the
// configuration each form hands back.
#include "app_gui/ui/overview/column_filter_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QTest>

#include "app_gui/i18n.h"
#include "app_gui/ui/ui_text.h"

namespace tundrel {
// Builds ColumnFilterDialog objects directly, with a column type, the column's values and the
// current filter, and never runs them modally. Each test reads or changes the form's widgets
// through accessors, ends the dialog with accept_filter, clear_filter or reject, and then checks
// its outcome and configuration. A null Value means no filter, both going in and coming out. The
// fixture supplies the QApplication that widgets need and a fixed language for the texts compared.
inline void PrintTo(const Value& v, std::ostream* os) { *os << v.debug_string(); }

namespace {

// Builds the value list in the shape the dialog takes: n = 3 gives "1", "2" and "3", each with
// count 1. The tests here depend on how many entries there are, not on their content.
Value values_with_counts(int n) {
  Value out = Value::make_list();
  for (int i = 1; i <= n; ++i) out.push_back(vmap({{"value", std::to_string(i)}, {"count", 1}}));
  return out;
}

class ColumnFilterDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      // QApplication keeps a reference to argc and uses argv for as long as it lives, so both must
      // outlast this function.
      static int argc = 1;
      static char name[] = "column_filter_dialog_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
    set_language("en");
  }
  // The checkboxes follow this order, so index 0 is HeLa, 1 is CHO and 2 is Vero in the tests
  // below.
  const Value lines = vlist({vmap({{"value", "HeLa"}, {"count", 3}}), vmap({{"value", "CHO"}, {"count", 1}}),
                             vmap({{"value", "Vero"}, {"count", 2}})});
};

// A number column has two possible forms, chosen by how many values it has: 20 still gives
// checkboxes, 25 gives the minimum and maximum fields.
TEST_F(ColumnFilterDialogTest, EachColumnTypeGetsItsForm) {
  struct Case {
    std::string type;
    Value values;
    std::string kind;
  } cases[] = {
      {"list", values_with_counts(3), "list"},
      {"number", values_with_counts(20), "list"},
      {"number", values_with_counts(25), "number"},
      {"text", Value(), "text"},
      {"date", Value(), "date"},
  };
  for (const Case& c : cases) {
    ColumnFilterDialog dialog("Col", c.type, c.values, Value());
    EXPECT_EQ(dialog.shown_kind(), c.kind) << c.type << " with " << c.values.size() << " values";
  }
}

TEST_F(ColumnFilterDialogTest, AListFilterKeepsTheCheckedValuesAndEveryOrNoneMeansNoFilter) {
  ColumnFilterDialog dialog("Cell line", "list", lines, vmap({{"type", "list"}, {"values", vlist({"HeLa", "Vero"})}}));
  ASSERT_EQ(dialog.value_boxes().size(), 3u);
  EXPECT_EQ(dialog.value_boxes()[0]->text(), "HeLa (3)");
  EXPECT_TRUE(dialog.value_boxes()[0]->isChecked());
  EXPECT_FALSE(dialog.value_boxes()[1]->isChecked());
  EXPECT_EQ(dialog.select_all_box()->checkState(), Qt::PartiallyChecked);
  // Accepting without a change must hand back the filter that was passed in.
  dialog.accept_filter();
  EXPECT_EQ(dialog.outcome(), ColumnFilterDialog::Outcome::Applied);
  EXPECT_EQ(dialog.configuration(), vmap({{"type", "list"}, {"values", vlist({"HeLa", "Vero"})}}));

  ColumnFilterDialog all("Cell line", "list", lines, Value());
  for (QCheckBox* box : all.value_boxes()) EXPECT_TRUE(box->isChecked()) << "no filter: everything checked";
  all.accept_filter();
  EXPECT_TRUE(all.configuration().is_null()) << "every value checked removes the filter";

  ColumnFilterDialog none("Cell line", "list", lines, Value());
  QTest::mouseClick(none.select_all_box(), Qt::LeftButton);
  for (QCheckBox* box : none.value_boxes()) EXPECT_FALSE(box->isChecked());
  // With nothing checked the result is null, the same as with everything checked, rather than a
  // filter that matches no row.
  none.accept_filter();
  EXPECT_TRUE(none.configuration().is_null());
}

TEST_F(ColumnFilterDialogTest, SearchingHidesValuesAndSelectAllActsOnTheShownOnes) {
  ColumnFilterDialog dialog("Cell line", "list", lines, Value());
  // isVisible is true only when the parents are shown as well, so the dialog has to be on screen
  // for the checks below.
  dialog.show();
  QTest::keyClicks(dialog.search_edit(), "he");
  EXPECT_TRUE(dialog.value_boxes()[0]->isVisible());
  EXPECT_FALSE(dialog.value_boxes()[1]->isVisible());
  dialog.select_all_box()->setFocus();
  QTest::keyClick(dialog.select_all_box(), Qt::Key_Space);  // unchecks HeLa only
  EXPECT_FALSE(dialog.value_boxes()[0]->isChecked());
  EXPECT_TRUE(dialog.value_boxes()[1]->isChecked());
  EXPECT_EQ(dialog.select_all_box()->checkState(), Qt::Unchecked) << "of the shown boxes none is checked";
  dialog.search_edit()->clear();
  EXPECT_EQ(dialog.select_all_box()->checkState(), Qt::PartiallyChecked);
  dialog.accept_filter();
  // CHO and Vero were hidden by the search when HeLa was unchecked, yet they are in the result:
  // searching changes the view, not the choice.
  EXPECT_EQ(dialog.configuration(), vmap({{"type", "list"}, {"values", vlist({"CHO", "Vero"})}}));
}

TEST_F(ColumnFilterDialogTest, TextNumberAndDateConfigurations) {
  ColumnFilterDialog text("Note", "text", Value(), vmap({{"type", "text"}, {"text", "old"}}));
  EXPECT_EQ(text.text_edit()->text(), "old");
  // Surrounding blanks are trimmed on accepting, so text made only of blanks becomes empty and
  // yields no filter.
  text.text_edit()->setText("  frozen  ");
  text.accept_filter();
  EXPECT_EQ(text.configuration(), vmap({{"type", "text"}, {"text", "frozen"}}));
  text.text_edit()->setText("  ");
  text.accept_filter();
  EXPECT_TRUE(text.configuration().is_null());

  // 25 values are needed here, since a shorter list would give the checkbox form, which has no
  // minimum or maximum field.
  ColumnFilterDialog number("Passage", "number", values_with_counts(25), vmap({{"type", "number"}, {"min", 2.5}}));
  EXPECT_EQ(number.min_edit()->text(), "2.5");
  number.max_edit()->setText("10");
  number.accept_filter();
  EXPECT_EQ(number.configuration(), vmap({{"type", "number"}, {"min", 2.5}, {"max", 10.0}}));
  number.min_edit()->clear();
  number.max_edit()->setText("x");
  number.accept_filter();
  EXPECT_TRUE(number.configuration().is_null()) << "nothing usable in either field";

  ColumnFilterDialog date("Stored", "date", Value(), vmap({{"type", "date"}, {"from", "2024-01-02"}, {"to", "2024-03-04"}}));
  EXPECT_EQ(date.from_edit()->date(), QDate(2024, 1, 2));
  date.to_edit()->setDate(QDate(2024, 5, 6));
  date.accept_filter();
  EXPECT_EQ(date.configuration(), vmap({{"type", "date"}, {"from", "2024-01-02"}, {"to", "2024-05-06"}}));
}

// The configuration is null after clearing and also after applying an empty form, so a caller has
// to look at the outcome to tell these apart.
TEST_F(ColumnFilterDialogTest, ClearAndCancelAreTheirOwnOutcomes) {
  ColumnFilterDialog cleared("Note", "text", Value(), vmap({{"type", "text"}, {"text", "x"}}));
  cleared.clear_filter();
  EXPECT_EQ(cleared.outcome(), ColumnFilterDialog::Outcome::Cleared);
  EXPECT_TRUE(cleared.configuration().is_null());
  ColumnFilterDialog cancelled("Note", "text", Value(), Value());
  cancelled.reject();
  EXPECT_EQ(cancelled.outcome(), ColumnFilterDialog::Outcome::Cancelled);
  EXPECT_EQ(cancelled.windowTitle(), "Filter: Note");
}

}  // namespace
}  // namespace tundrel
