/*
 * Checks the message box helpers: how a box is built from its content, what the asking and showing
 * functions return, and how info labels, wrapping labels and dialog widths are set up. Boxes from
 * create_message_box are inspected without being shown. The functions that ask or show block in
 * their own modal loop, so a ModalAnswer is created before each call; its callback gets the open
 * box, notes its properties and presses a key or button. The notes are compared after the call has
 * returned, together with the answerer's failure text.
 */
#include "app_gui/ui/dialogs/message_boxes.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>

#include "ui/modal_answer.h"

namespace tundrel {
namespace {

using test::ModalAnswer;

class MessageBoxesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("message_boxes_test"); }
};

// The labels that carry the box's texts. Empty labels are left out, and so is one that shows a
// picture, such as the box's icon.
std::vector<QLabel*> text_labels(QMessageBox* box) {
  std::vector<QLabel*> out;
  for (QLabel* l : box->findChildren<QLabel*>())
    if (!l->text().isEmpty() && l->pixmap().isNull()) out.push_back(l);
  return out;
}

TEST_F(MessageBoxesTest, CreateSetsWhatIsGivenAndKeepsTheWidths) {
  struct Case {
    const char* name;
    MessageBoxContent content;
  };
  // The values follow the field order of MessageBoxContent: title, text, informative, detailed,
  // icon, buttons and default button, then the minimum and text widths that the last two contents
  // set.
  MessageBoxContent full{"Title", "Text", "More", "Details", QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
                      QMessageBox::No};
  // All but the text keeps its default. Where the content names no buttons or no default button,
  // the matching check below is skipped.
  MessageBoxContent bare;
  bare.text = "Only text";
  MessageBoxContent narrow{"T", "Narrow", {}, {}, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, 300, 200};
  MessageBoxContent wide{"T", "Wide", {}, {}, QMessageBox::NoIcon, QMessageBox::Ok, QMessageBox::Ok, 900, 500};
  const Case cases[] = {{"full", full}, {"bare", bare}, {"narrow", narrow}, {"wide", wide}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The box has no parent, so the unique_ptr is what deletes it.
    std::unique_ptr<QMessageBox> box(create_message_box(nullptr, c.content));
    EXPECT_EQ(box->windowTitle(), c.content.title);
    EXPECT_EQ(box->text(), c.content.text);
    EXPECT_EQ(box->informativeText(), c.content.informative);
    EXPECT_EQ(box->detailedText(), c.content.detailed);
    EXPECT_EQ(box->icon(), c.content.icon);
    if (c.content.buttons != QMessageBox::NoButton) EXPECT_EQ(box->standardButtons(), c.content.buttons);
    if (c.content.default_button != QMessageBox::NoButton)
      EXPECT_EQ(box->defaultButton(), box->button(c.content.default_button));
    EXPECT_EQ(box->minimumWidth(), c.content.min_width);
    // The label's minimum leaves 120 pixels of the box width free but never goes above the text
    // width. The narrow box gives min(300 - 120, 200) = 180, the wide one min(900 - 120, 500) =
    // 500.
    const int label_min = std::min(c.content.min_width - 120, c.content.text_width);
    // Without this the loop below would pass for a box in which no label was found.
    ASSERT_FALSE(text_labels(box.get()).empty());
    for (QLabel* label : text_labels(box.get())) {
      SCOPED_TRACE(label->text().toStdString());
      EXPECT_TRUE(label->wordWrap());
      EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
      EXPECT_TRUE(label->textInteractionFlags() & Qt::LinksAccessibleByMouse);
      EXPECT_TRUE(label->openExternalLinks());
      EXPECT_EQ(label->maximumWidth(), c.content.text_width);
      EXPECT_EQ(label->minimumWidth(), label_min);
    }
    // The spacer row spans the whole grid below everything else.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    // The loop below reads the grid, so a box with another kind of layout has to stop the test
    // here.
    ASSERT_NE(grid, nullptr);
    bool spacer = false;
    for (int i = 0; i < grid->count(); ++i) {
      int row, column, rows, columns;
      grid->getItemPosition(i, &row, &column, &rows, &columns);
      // Only a spacer in the last row counts. Spacers that QMessageBox puts in other rows are
      // passed over.
      if (QSpacerItem* s = grid->itemAt(i)->spacerItem(); s && row == grid->rowCount() - 1) {
        spacer = true;
        EXPECT_EQ(column, 0);
        EXPECT_EQ(columns, grid->columnCount());
        EXPECT_EQ(s->sizeHint().width(), c.content.min_width);
      }
    }
    EXPECT_TRUE(spacer);
    // The spacer's width has to reach the grid's own minimum, which is what keeps the laid-out box
    // from being narrower.
    EXPECT_GE(grid->minimumSize().width(), c.content.min_width);
  }
}

// Box names, tags and paths may contain markup characters. The format is checked on the box and
// again on each text label, so the informative text is covered too.
TEST_F(MessageBoxesTest, TextsThatLookLikeMarkupAreShownAsTheyAre) {
  MessageBoxContent content;
  content.text = "<b>box</b> & <i>tag</i>";
  content.informative = "<a href='x'>path</a>";
  std::unique_ptr<QMessageBox> box(create_message_box(nullptr, content));
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  for (QLabel* label : text_labels(box.get())) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

// The user's way out of each question, and what the helper makes of it.
TEST_F(MessageBoxesTest, ConfirmationsAreTrueOnlyForTheAcceptButton) {
  struct Case {
    const char* name;
    // What the user does with the open box.
    std::function<void(QMessageBox*)> answer;
    QMessageBox::StandardButton accept;
    QMessageBox::StandardButton default_button;
    bool expected;
  };
  // Both helpers build an answer for the table. They capture the button or key by value, because
  // the answer runs later, inside the modal loop.
  auto click = [](QMessageBox::StandardButton b) {
    return [b](QMessageBox* box) { QTest::mouseClick(box->button(b), Qt::LeftButton); };
  };
  auto key = [](Qt::Key k) { return [k](QMessageBox* box) { QTest::keyClick(box, k); }; };
  // The result is compared with the accept button, not with Yes: in the last row No is the accept
  // button, so clicking it gives true. Escape gives false even when Yes is the default, while
  // Enter follows the default button.
  const Case cases[] = {
      {"yes clicked", click(QMessageBox::Yes), QMessageBox::Yes, QMessageBox::No, true},
      {"no clicked", click(QMessageBox::No), QMessageBox::Yes, QMessageBox::No, false},
      {"enter takes the default No", key(Qt::Key_Return), QMessageBox::Yes, QMessageBox::No, false},
      {"enter takes a default Yes", key(Qt::Key_Return), QMessageBox::Yes, QMessageBox::Yes, true},
      {"escape", key(Qt::Key_Escape), QMessageBox::Yes, QMessageBox::Yes, false},
      {"another accept button", click(QMessageBox::No), QMessageBox::No, QMessageBox::Yes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty if no box was met, so the comparison with Question then fails.
    std::optional<QMessageBox::Icon> icon;
    QString title;
    // Must exist before ask_confirmation is called, since that call does not return until the box
    // is closed.
    ModalAnswer<QMessageBox> answer([&](QMessageBox* box) {
      icon = box->icon();
      title = box->windowTitle();
      c.answer(box);
    });
    const bool result = ask_confirmation(nullptr, "Confirm", "Go on?", {}, {}, QMessageBox::Question,
                                         QMessageBox::Yes | QMessageBox::No, c.accept, c.default_button);
    EXPECT_EQ(answer.failure(), "");
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(icon, QMessageBox::Question);
    EXPECT_EQ(title, "Confirm");
  }
}

TEST_F(MessageBoxesTest, AskYesNoDefaultsToNo) {
  for (const auto& [key, expected] : {std::pair{Qt::Key_Return, false}, std::pair{Qt::Key_Y, true}}) {
    QMessageBox::StandardButtons buttons;
    ModalAnswer<QMessageBox> answer([&](QMessageBox* box) {
      buttons = box->standardButtons();
      // Key_Y only marks the accepting case: Yes is clicked with the mouse, and no Y key is sent.
      if (key == Qt::Key_Y)
        QTest::mouseClick(box->button(QMessageBox::Yes), Qt::LeftButton);
      else
        QTest::keyClick(box, key);
    });
    EXPECT_EQ(ask_yes_no(nullptr, "T", "Sure?"), expected);
    EXPECT_EQ(answer.failure(), "");
    EXPECT_EQ(buttons, QMessageBox::Yes | QMessageBox::No);
  }
}

TEST_F(MessageBoxesTest, WarningAndInformationHaveOneOkButton) {
  struct Case {
    const char* name;
    // Both functions have this signature, so one loop can run them through a pointer.
    int (*show)(QWidget*, const QString&, const QString&, const QString&, const QString&);
    QMessageBox::Icon icon;
  } cases[] = {{"warning", &show_warning_message, QMessageBox::Warning},
               {"info", &show_info_message, QMessageBox::Information}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as an icon that neither case expects, so a callback that never ran cannot pass.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QString detailed, informative;
    bool ok_is_default = false;
    ModalAnswer<QMessageBox> answer([&](QMessageBox* box) {
      icon = box->icon();
      buttons = box->standardButtons();
      informative = box->informativeText();
      detailed = box->detailedText();
      ok_is_default = box->defaultButton() == box->button(QMessageBox::Ok);
      // Return presses the default button, which ends the modal loop and gives the function its
      // result.
      QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(c.show(nullptr, "Title", "Text", "Informative", "Details"), QMessageBox::Ok);
    EXPECT_EQ(answer.failure(), "");
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(buttons, QMessageBox::Ok);
    EXPECT_TRUE(ok_is_default);
    EXPECT_EQ(informative, "Informative");
    EXPECT_EQ(detailed, "Details");
  }
}

TEST_F(MessageBoxesTest, InfoLabelIsThePlainLabelWithoutATooltip) {
  // A tooltip of blanks and line breaks alone counts as none.
  for (const char* tooltip : {"", "   \n "}) {
    std::unique_ptr<QWidget> w(info_label("Data root", tooltip));
    // The returned widget is itself the label here, while with a tooltip it is a row that holds
    // the label and a badge.
    auto* label = qobject_cast<QLabel*>(w.get());
    ASSERT_NE(label, nullptr) << "a label, no badge row";
    EXPECT_EQ(label->text(), "Data root");
    EXPECT_EQ(w->findChild<QLabel*>("settingsInlineInfoLabel"), nullptr);
  }
}

TEST_F(MessageBoxesTest, InfoLabelCarriesTheTooltipOnARoundBadge) {
  // The blanks at both ends, the markup characters and the line break each have their own expected
  // treatment below.
  std::unique_ptr<QWidget> row(info_label("Port", "  Only <this> machine\n& nobody else  "));
  auto* layout = qobject_cast<QHBoxLayout*>(row->layout());
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->spacing(), 4);
  EXPECT_EQ(layout->contentsMargins(), QMargins(0, 0, 0, 0));
  // Label, badge and stretch, in this order; the fixed indexes below rely on it.
  ASSERT_EQ(layout->count(), 3);
  auto* label = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Port");
  auto* badge = qobject_cast<QLabel*>(layout->itemAt(1)->widget());
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->objectName(), "settingsInlineInfoLabel");
  EXPECT_EQ(badge->text(), "i");
  // Equal minimum and maximum fix the badge at 12 by 12 pixels, and the 6 pixel border radius in
  // its style is half of that, which makes it round.
  EXPECT_EQ(badge->minimumSize(), QSize(12, 12));
  EXPECT_EQ(badge->maximumSize(), QSize(12, 12));
  EXPECT_EQ(badge->alignment(), Qt::AlignCenter);
  EXPECT_EQ(layout->itemAt(1)->alignment(), Qt::AlignTop);
  EXPECT_NE(layout->itemAt(2)->spacerItem(), nullptr) << "a stretch behind";
  // The tooltip is HTML: the text is trimmed, <, > and & are escaped, and the line break becomes
  // <br>. The div allows wrapping and limits the width.
  EXPECT_EQ(badge->toolTip(),
            "<div style=\"white-space: normal; max-width: 420px;\">Only &lt;this&gt; machine<br>&amp; nobody "
            "else</div>");
  // The accessible name is trimmed as well but keeps the plain characters and the line break, as
  // it is read out and not rendered.
  EXPECT_EQ(badge->accessibleName(), "Only <this> machine\n& nobody else");
  const QString style = badge->styleSheet();
  // Looked for one by one, so their order and the spacing between them do not matter.
  for (const char* part : {"1px solid rgba(127,127,127,150)", "border-radius: 6px", "font-size: 8px",
                           "font-weight: 600", "color: rgba(127,127,127,220)", "background: transparent"})
    EXPECT_TRUE(style.contains(part)) << part;
}

TEST_F(MessageBoxesTest, WrappingLabelAndDialogWidth) {
  for (bool rich : {false, true}) {
    // The same markup is used both times: only the rich flag decides whether it is rendered or
    // shown as typed.
    std::unique_ptr<QLabel> label(create_wrapping_label("<b>x</b>", rich, 480));
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->textFormat(), rich ? Qt::RichText : Qt::PlainText);
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(label->openExternalLinks());
    EXPECT_EQ(label->maximumWidth(), 480);
  }
  QDialog dialog;
  configure_dialog(&dialog);
  EXPECT_EQ(dialog.minimumWidth(), DEFAULT_DIALOG_MIN_WIDTH);
  // The second call is made on the same dialog, so it also shows that a given width replaces the
  // default set before.
  configure_dialog(&dialog, 700);
  EXPECT_EQ(dialog.minimumWidth(), 700);
}

}  // namespace
}  // namespace tundrel
