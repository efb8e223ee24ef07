/*
 * Drives NewDatasetDialog through its accessors and through real clicks and keys, then compares
 * the layout it returns with plain values. Control runs from a preset to the row and column spin
 * boxes, and from those and the box count into get_layout(), whose box numbers are a list starting
 * at 1. The modal test queues its user actions before entering exec(), because exec() blocks until
 * the dialog ends. Preset positions are used as bare indexes throughout, so reordering the combo
 * box breaks several tests at once.
 */
#include "app_gui/ui/dialogs/new_dataset_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <functional>

#include "app_gui/i18n.h"
#include "ui/modal_answer.h"
#include "ui/widget_checks.h"

namespace tundrel {
namespace {

class NewDatasetDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("new_dataset_dialog_test"); }
  void SetUp() override { set_language("en"); }
};

// Compares the whole text and returns the first match, or null when no button has it, so callers
// check the result before clicking.
QPushButton* button_with_text(QDialog& dialog, const QString& text) {
  for (QPushButton* b : dialog.findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Builds the list 1 to n, so boxes(2) is [1, 2] and boxes(0) is an empty list.
Value boxes(int n) {
  Value out = Value::make_list();
  for (int i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

TEST_F(NewDatasetDialogTest, OpensOnTheFirstPresetWithFiveBoxes) {
  NewDatasetDialog dialog;
  EXPECT_EQ(dialog.windowTitle().toStdString(), t("main.newDatasetLayout"));
  EXPECT_EQ(dialog.minimumWidth(), 360);
  QComboBox* presets = dialog.preset_combo();
  const std::vector<std::string> texts = {"9 x 9  (81)", "10 x 10  (100)", "8 x 12  (96)", "5 x 5  (25)",
                                          t("main.custom")};
  ASSERT_EQ(presets->count(), static_cast<int>(texts.size()));
  for (int i = 0; i < presets->count(); ++i) EXPECT_EQ(presets->itemText(i).toStdString(), texts[i]);
  EXPECT_EQ(presets->currentIndex(), 0);
  for (QSpinBox* spin : {dialog.rows_spin(), dialog.cols_spin()}) {
    EXPECT_EQ(spin->minimum(), 1);
    EXPECT_EQ(spin->maximum(), 26);
    EXPECT_FALSE(spin->isEnabled());
  }
  EXPECT_EQ(dialog.box_count_spin()->minimum(), 1);
  EXPECT_EQ(dialog.box_count_spin()->maximum(), 200);
  EXPECT_EQ(dialog.get_layout(),
            vmap({{"rows", 9}, {"cols", 9}, {"box_count", 5}, {"box_numbers", boxes(5)}}));
  EXPECT_EQ(dialog.indexing_combo()->itemData(0).toString(), "numeric");
  EXPECT_EQ(dialog.indexing_combo()->itemData(1).toString(), "alphanumeric");
  EXPECT_EQ(dialog.import_button()->toolTip().toStdString(), t("main.importExistingDataHint"));
}

TEST_F(NewDatasetDialogTest, PresetsSetTheSizeAndCustomFreesIt) {
  struct Case {
    // Index 0 comes last because the dialog already opens on it; coming back from 5 x 5 makes the
    // return to 9 x 9 a real change.
    int preset;
    int rows, cols;
  } cases[] = {{1, 10, 10}, {2, 8, 12}, {3, 5, 5}, {0, 9, 9}};
  NewDatasetDialog dialog;
  for (const Case& c : cases) {
    dialog.preset_combo()->setCurrentIndex(c.preset);
    EXPECT_EQ(dialog.rows_spin()->value(), c.rows) << c.preset;
    EXPECT_EQ(dialog.cols_spin()->value(), c.cols) << c.preset;
    EXPECT_FALSE(dialog.rows_spin()->isEnabled());
    EXPECT_FALSE(dialog.cols_spin()->isEnabled());
  }
  // Passing through 8 x 12 first shows that the custom entry keeps the last size: a reset to the
  // opening 9 x 9 would fail here.
  dialog.preset_combo()->setCurrentIndex(2);
  dialog.preset_combo()->setCurrentIndex(4);  // custom, after 8 x 12
  EXPECT_TRUE(dialog.rows_spin()->isEnabled());
  EXPECT_TRUE(dialog.cols_spin()->isEnabled());
  EXPECT_EQ(dialog.rows_spin()->value(), 8);
  EXPECT_EQ(dialog.cols_spin()->value(), 12);
}

// What the user does, how the dialog ends and the layout it gives.
TEST_F(NewDatasetDialogTest, EndsAndGivesTheLayout) {
  struct Case {
    const char* name;
    std::function<void(NewDatasetDialog&)> act;
    int result;
    // A null layout means that the case checks just the result code.
    Value layout;
  };
  auto type_into = [](QSpinBox* spin, const char* text) {
    // Selecting first makes the typed digits replace the old value instead of joining it.
    spin->selectAll();
    QTest::keyClicks(spin, text);
  };
  auto press = [](NewDatasetDialog& d, const char* text) {
    QPushButton* b = button_with_text(d, text);
    // A failed assertion leaves just this lambda; the dialog is then still visible and the timer
    // below closes it.
    ASSERT_NE(b, nullptr) << text;
    QTest::mouseClick(b, Qt::LeftButton);
  };
  const Case cases[] = {
      {"OK as opened", [&](NewDatasetDialog& d) { press(d, "OK"); }, QDialog::Accepted,
       vmap({{"rows", 9}, {"cols", 9}, {"box_count", 5}, {"box_numbers", boxes(5)}})},
      {"custom 3 x 26, two boxes, letters",
       [&](NewDatasetDialog& d) {
         // The spin boxes are disabled under a fixed preset, so the custom entry has to be chosen
         // before typing.
         d.preset_combo()->setCurrentIndex(4);
         type_into(d.rows_spin(), "3");
         type_into(d.cols_spin(), "26");
         type_into(d.box_count_spin(), "2");
         d.indexing_combo()->setCurrentIndex(1);
         press(d, "OK");
       },
       QDialog::Accepted,
       vmap({{"rows", 3}, {"cols", 26}, {"box_count", 2}, {"box_numbers", boxes(2)}, {"indexing", "alphanumeric"}})},
      {"Enter accepts", [](NewDatasetDialog& d) { QTest::keyClick(d.box_count_spin(), Qt::Key_Return); },
       QDialog::Accepted, Value()},
      {"Cancel", [&](NewDatasetDialog& d) { press(d, "Cancel"); }, QDialog::Rejected, Value()},
      {"import instead", [&](NewDatasetDialog& d) { QTest::mouseClick(d.import_button(), Qt::LeftButton); },
       NewDatasetDialog::RESULT_IMPORT_EXISTING, Value()},
  };
  EXPECT_EQ(NewDatasetDialog::RESULT_IMPORT_EXISTING, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewDatasetDialog dialog;
    // The timer fires once exec() runs its event loop, so the action meets a dialog that is
    // already open.
    QTimer::singleShot(0, &dialog, [&] {
      c.act(dialog);
      // Ends a dialog the action failed to close; -1 matches no expected result, so the case fails
      // instead of hanging.
      if (dialog.isVisible()) dialog.done(-1);
    });
    EXPECT_EQ(dialog.exec(), c.result);
    if (!c.layout.is_null()) EXPECT_EQ(dialog.get_layout().debug_string(), c.layout.debug_string());
  }
}

TEST_F(NewDatasetDialogTest, EveryControlIsNamedAndReachableByKeyboard) {
  // Preset 0 has the size boxes disabled and 4 has them enabled, which gives two different sets of
  // controls to tab through.
  for (int preset : {0, 4}) {
    NewDatasetDialog dialog;
    dialog.preset_combo()->setCurrentIndex(preset);
    test::expect_named_and_reachable_by_tab(&dialog);
  }
}

}  // namespace
}  // namespace tundrel
