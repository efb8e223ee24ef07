/*
 * Checks that what the user picks in ManageBoxesDialog comes out as the right request value, and
 * that the form follows the layout it was opened with. The layouts come from one helper with gaps
 * in the box numbers, because the choice of a renumbering mode depends on which box is removed.
 * Tests of the dialog's result queue a zero timer and then call exec, so the timer's lambda acts
 * as the user inside the modal loop. The others set the widgets directly and never show the
 * dialog.
 */
#include "app_gui/ui/dialogs/manage_boxes_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>

#include <functional>

#include "app_gui/i18n.h"
#include "ui/modal_answer.h"
#include "ui/widget_checks.h"

namespace tundrel {
namespace {

class ManageBoxesDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("manage_boxes_dialog_test"); }
  void SetUp() override { set_language("en"); }
};

// Boxes 1, 2 and 5, two of them tagged.
Value gapped_layout() {
  // Numbers 3 and 4 are missing, so a box's number and its position differ: box 5 is the third
  // entry. Box 1 has no tag, and the angle brackets in the last tag show that it is treated as
  // plain text.
  return vmap({{"rows", 9},
               {"cols", 9},
               {"box_count", 3},
               {"box_numbers", vlist({1, 2, 5})},
               {"box_tags", vmap({{"2", "Media"}, {"5", "Old <lines>"}})}});
}

// Gives the first button whose text matches exactly, or null if there is none. Buttons are found
// by what the user reads, so the texts depend on the language set in SetUp.
QPushButton* button_with_text(QDialog& dialog, const QString& text) {
  for (QPushButton* b : dialog.findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Selects by the item's data, not by its text or row. A failed ASSERT leaves only this helper: the
// calling test goes on with the old selection.
void choose(QComboBox* combo, const QVariant& data) {
  const int row = combo->findData(data);
  ASSERT_GE(row, 0) << data.toString().toStdString();
  combo->setCurrentIndex(row);
}

// The user fills the dialog, then presses OK; the request it gives.
struct RequestCase {
  const char* name;
  // Runs while the dialog is open, just before OK is pressed.
  std::function<void(ManageBoxesDialog&)> fill;
  Value expected;
};

TEST_F(ManageBoxesDialogTest, EachActionGivesItsRequest) {
  const RequestCase cases[] = {
      {"add, as opened", [](ManageBoxesDialog&) {}, vmap({{"operation", "add"}, {"count", 1}})},
      {"add three",
       [](ManageBoxesDialog& d) {
         // The spin box already holds 1; selecting it lets the typed 3 replace it instead of
         // joining it as a second digit.
         d.add_count_spin()->selectAll();
         QTest::keyClicks(d.add_count_spin(), "3");
       },
       vmap({{"operation", "add"}, {"count", 3}})},
      {"remove the last box: no mode",
       [](ManageBoxesDialog& d) {
         choose(d.action_combo(), "remove");
         // No box is above 5, so nothing could be renumbered and the request has no renumber_mode
         // key.
         choose(d.remove_box_combo(), qlonglong(5));
       },
       vmap({{"operation", "remove"}, {"box", 5}})},
      {"remove a middle box, keeping the gap",
       [](ManageBoxesDialog& d) {
         choose(d.action_combo(), "remove");
         // Box 5 is above box 2, so a mode is part of the request; with the mode combo left alone
         // it is keep_gaps.
         choose(d.remove_box_combo(), qlonglong(2));
       },
       vmap({{"operation", "remove"}, {"box", 2}, {"renumber_mode", "keep_gaps"}})},
      {"remove the first box, renumbering",
       [](ManageBoxesDialog& d) {
         choose(d.action_combo(), "remove");
         choose(d.remove_box_combo(), qlonglong(1));
         choose(d.remove_mode_combo(), "renumber_contiguous");
       },
       vmap({{"operation", "remove"}, {"box", 1}, {"renumber_mode", "renumber_contiguous"}})},
      {"tag as typed, blanks kept",
       [](ManageBoxesDialog& d) {
         choose(d.action_combo(), "set_tag");
         choose(d.tag_box_combo(), qlonglong(2));
         // Choosing box 2 has filled the line with its tag "Media"; without clearing, the typed
         // text would be added to it.
         d.tag_edit()->clear();
         QTest::keyClicks(d.tag_edit(), " Serum ");
       },
       vmap({{"operation", "set_tag"}, {"box", 2}, {"tag", " Serum "}})},
      {"tag cleared",
       [](ManageBoxesDialog& d) {
         choose(d.action_combo(), "set_tag");
         choose(d.tag_box_combo(), qlonglong(5));
         // An emptied line still gives a tag key, with an empty string: that is how a tag is
         // removed.
         d.tag_edit()->clear();
       },
       vmap({{"operation", "set_tag"}, {"box", 5}, {"tag", ""}})},
      {"indexing",
       [](ManageBoxesDialog& d) {
         choose(d.action_combo(), "set_indexing");
         choose(d.indexing_combo(), "alphanumeric");
       },
       vmap({{"operation", "set_indexing"}, {"indexing", "alphanumeric"}})},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ManageBoxesDialog dialog(gapped_layout());
    std::string failure;
    // Queued before exec, so it fires once the modal loop runs. The captured locals stay alive
    // because exec returns within the same round.
    QTimer::singleShot(0, &dialog, [&] {
      c.fill(dialog);
      QPushButton* ok = button_with_text(dialog, "OK");
      if (!ok) failure = "no OK button";
      if (ok) QTest::mouseClick(ok, Qt::LeftButton);
      // If OK did not close the dialog, this ends the modal loop, so the test fails on the exec
      // result instead of hanging.
      if (dialog.isVisible()) dialog.reject();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(dialog.get_request(), c.expected) << dialog.get_request().debug_string();
    // The text form is compared as well, since it shows the order of the keys.
    EXPECT_EQ(dialog.get_request().debug_string(), c.expected.debug_string()) << "keys in this order";
  }
}

TEST_F(ManageBoxesDialogTest, CancelAndEscapeReject) {
  for (bool escape : {false, true}) {
    ManageBoxesDialog dialog(gapped_layout());
    QTimer::singleShot(0, &dialog, [&] {
      if (escape)
        QTest::keyClick(&dialog, Qt::Key_Escape);
      else
        QTest::mouseClick(button_with_text(dialog, "Cancel"), Qt::LeftButton);
      // The fallback accepts on purpose: a dialog that ignored Cancel or Escape then gives the
      // wrong result and the check below fails.
      if (dialog.isVisible()) dialog.accept();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected) << escape;
  }
}

TEST_F(ManageBoxesDialogTest, ItsFormAndPages) {
  ManageBoxesDialog dialog(gapped_layout());
  EXPECT_EQ(dialog.windowTitle().toStdString(), t("main.manageBoxes"));
  EXPECT_EQ(dialog.minimumWidth(), 380);
  QComboBox* action = dialog.action_combo();
  ASSERT_EQ(action->count(), 4);
  // Both arrays run in the order of the combo's rows, and the same index is also the page number.
  const char* keys[] = {"main.boxOpAdd", "main.boxOpRemove", "main.boxOpSetTag", "main.boxOpSetIndexing"};
  const char* ops[] = {"add", "remove", "set_tag", "set_indexing"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(action->itemText(i).toStdString(), t(keys[i]));
    EXPECT_EQ(action->itemData(i).toString().toStdString(), ops[i]);
    action->setCurrentIndex(i);
    EXPECT_EQ(dialog.pages()->currentIndex(), i) << "the page follows the action";
  }
  EXPECT_EQ(dialog.add_count_spin()->minimum(), 1);
  EXPECT_EQ(dialog.add_count_spin()->maximum(), 200);
  for (QComboBox* boxes : {dialog.remove_box_combo(), dialog.tag_box_combo()}) {
    ASSERT_EQ(boxes->count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(boxes->itemText(i), QString::number(boxes->itemData(i).toLongLong()));
    // The third entry carries box number 5, not its position.
    EXPECT_EQ(boxes->itemData(2).toLongLong(), 5);
  }
  EXPECT_EQ(dialog.remove_mode_hint()->property("role").toString(), "settingsHint");
  EXPECT_TRUE(dialog.remove_mode_hint()->wordWrap());
}

TEST_F(ManageBoxesDialogTest, TheModeChoiceIsOfferedOnlyWhenHigherBoxesFollow) {
  ManageBoxesDialog dialog(gapped_layout());
  // Box 2 comes twice: after box 5 has switched the mode off, going back must switch it on again.
  for (const auto& [box, middle] : {std::pair{1, true}, std::pair{2, true}, std::pair{5, false}, std::pair{2, true}}) {
    choose(dialog.remove_box_combo(), qlonglong(box));
    EXPECT_EQ(dialog.remove_mode_combo()->isEnabled(), middle) << box;
    // isHidden is asked because the dialog is never shown; isVisible would be false for the hint
    // in either case.
    EXPECT_EQ(dialog.remove_mode_hint()->isHidden(), !middle) << box;
  }
}

TEST_F(ManageBoxesDialogTest, TheTagLineShowsTheChosenBoxsTag) {
  Value layout = gapped_layout();
  // Now the first box is a tagged one, so the text at opening can be told from an empty line, and
  // box 7 has no tag.
  layout["box_numbers"] = vlist({2, 5, 7});
  layout["box_count"] = 3;
  ManageBoxesDialog dialog(layout);
  EXPECT_EQ(dialog.tag_edit()->text(), "Media") << "at opening, for the first box";
  choose(dialog.tag_box_combo(), qlonglong(5));
  EXPECT_EQ(dialog.tag_edit()->text(), "Old <lines>");
  // Text typed for one box must not carry over to the next one chosen.
  dialog.tag_edit()->setText("typed");
  choose(dialog.tag_box_combo(), qlonglong(7));
  EXPECT_EQ(dialog.tag_edit()->text(), "") << "an untagged box";
}

// The layout's indexing is matched after trimming and without regard to case, so " Alphanumeric "
// selects alphanumeric. A missing or unknown value falls back to numeric.
TEST_F(ManageBoxesDialogTest, TheIndexingChoiceStartsAtTheLayouts) {
  struct Case {
    Value indexing;
    const char* selected;
  } cases[] = {{Value(), "numeric"},
               {Value("numeric"), "numeric"},
               {Value(" Alphanumeric "), "alphanumeric"},
               {Value("letters"), "numeric"}};
  for (const Case& c : cases) {
    Value layout = gapped_layout();
    // The null case leaves the key out altogether instead of storing a null.
    if (!c.indexing.is_null()) layout["indexing"] = c.indexing;
    ManageBoxesDialog dialog(layout);
    ASSERT_EQ(dialog.indexing_combo()->count(), 2);
    EXPECT_EQ(dialog.indexing_combo()->itemText(0).toStdString(), t("main.indexNumeric"));
    EXPECT_EQ(dialog.indexing_combo()->itemText(1).toStdString(), t("main.indexAlpha"));
    EXPECT_EQ(dialog.indexing_combo()->currentData().toString().toStdString(), c.selected) << c.indexing.debug_string();
  }
}

// With no box to choose the request carries box 0, which the flow refuses
// with its own message.
TEST_F(ManageBoxesDialogTest, NoBoxToChooseGivesBoxZero) {
  ManageBoxesDialog dialog(gapped_layout());
  // Emptied after construction, which leaves both combos without current data.
  dialog.remove_box_combo()->clear();
  dialog.tag_box_combo()->clear();
  choose(dialog.action_combo(), "remove");
  // Without a chosen box there is no renumber_mode key either.
  EXPECT_EQ(dialog.get_request(), vmap({{"operation", "remove"}, {"box", 0}}));
  choose(dialog.action_combo(), "set_tag");
  EXPECT_EQ(dialog.get_request(), vmap({{"operation", "set_tag"}, {"box", 0}, {"tag", ""}}));
}

TEST_F(ManageBoxesDialogTest, EveryPageIsNamedAndReachableByKeyboard) {
  for (const char* op : {"add", "remove", "set_tag", "set_indexing"}) {
    SCOPED_TRACE(op);
    ManageBoxesDialog dialog(gapped_layout());
    choose(dialog.action_combo(), op);
    // Box 1 has higher boxes after it, so the mode combo is enabled and takes part in the keyboard
    // check; a disabled widget cannot get the focus.
    if (std::string(op) == "remove") choose(dialog.remove_box_combo(), qlonglong(1));
    test::expect_named_and_reachable_by_tab(&dialog);
  }
}

}  // namespace
}  // namespace tundrel
