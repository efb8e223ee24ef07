// Detail blocks as a user works them: the expand and collapse links by mouse
// and by keyboard, through the real view; and the links the view passes on
// or opens.
#include "app_gui/ui/ai/collapsible_blocks_controller.h"

#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

#include "app_gui/ai/chat_html.h"
#include "chat_fixture.h"

namespace tundrel {
namespace {

using test::range_paragraphs;
using test::range_text;

// Each test starts with the same chat in a shown view: a question, a system message with ten
// detail lines that starts out folded, and an answer with a link row for turn_1. Those are the
// links that Tab walks through.
class CollapsibleBlocksTest : public test::ChatTest {
 protected:
  void SetUp() override {
    test::ChatTest::SetUp();
    view->resize(480, 600);
    view->show();
    // The tests turn text positions into points to click, so the view has to be laid out on screen
    // first. A failed assertion here also keeps the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    std::string details;
    // Ten lines exceed the preview of three, so the block has something to hide. The newline after
    // the last line does not count as an eleventh.
    for (int i = 1; i <= 10; ++i) details += "line " + std::to_string(i) + "\n";
    editor->write_markdown_block(CHAT_ROLE_YOU, "question");
    id = editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "Tool blocked", Value(details));
    editor->write_turn_links(TurnLinks{"turn_1", true, false, "Try again"}, "answer");
  }
  // Looked up anew at each call, because a toggle rewrites the text and changes the block's range.
  // The id has to name an existing block, as the result is dereferenced at once.
  const CollapsibleBlock& block() const { return *editor->blocks()->find(id); }
  std::string first_line() const { return range_paragraphs(doc(), block().start, block().end).front(); }
  // Where the block's link is drawn, in viewport coordinates.
  QPoint link_point() const {
    // A cursor reports the format of the character before it, so position p + 1 is used to read
    // the character at p.
    for (int p = block().start; p < block().end; ++p) {
      QTextCursor c(doc());
      c.setPosition(p + 1);
      if (c.charFormat().anchorHref().toStdString() == id) {
        // The first point of that line that the view finds the link at.
        const QRect r = view->cursorRect(c);
        // The cursor gives only the line's height reliably enough for a click, so x is searched
        // from the left edge. Two pixels past the first hit lands inside the link rather than on
        // its border.
        for (int x = 0; x < view->viewport()->width(); ++x)
          if (view->anchorAt(QPoint(x, r.center().y())).toStdString() == id) return QPoint(x + 2, r.center().y());
      }
    }
    // Marks the test as failed but still returns, since the fatal form cannot be used in a
    // function with a return value.
    ADD_FAILURE() << "no link in the block";
    return {};
  }
  // The range is asked for at each call because the row lies below the block and moves when the
  // block grows or shrinks.
  std::string links_text() const {
    const ChatRange r = editor->turn_links_range("turn_1");
    return range_text(doc(), r.start, r.end);
  }
  std::string id;
};

TEST_F(CollapsibleBlocksTest, ShowsAPreviewUntilExpanded) {
  EXPECT_EQ(id, "toggle_details_0");
  EXPECT_TRUE(block().collapsed);
  EXPECT_EQ(block().preview_lines, 3);
  // The link and the preview share one paragraph and are parted by line breaks, so the first
  // paragraph holds all four lines.
  EXPECT_EQ(first_line(), "▼ Expand (10 lines)\nline 1\nline 2\nline 3");
}

TEST_F(CollapsibleBlocksTest, TheMouseExpandsAndCollapses) {
  QSignalSpy toggled(editor->blocks(), &CollapsibleBlocksController::block_toggled);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, link_point());
  ASSERT_EQ(toggled.count(), 1);
  EXPECT_FALSE(block().collapsed);
  // Expanded, the link stands alone in its paragraph and the ten lines form a second one.
  EXPECT_EQ(range_paragraphs(doc(), block().start, block().end),
            (std::vector<std::string>{"▲ Collapse", "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\n"
                                                     "line 9\nline 10"}));
  // Seven more detail lines now stand above the row; reading the same text shows that its stored
  // range moved along.
  EXPECT_EQ(links_text(), "Copy · Try again");

  // The point is worked out again because the link was drawn anew with another label.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, link_point());
  ASSERT_EQ(toggled.count(), 2);
  EXPECT_TRUE(block().collapsed);
  EXPECT_EQ(first_line(), "▼ Expand (10 lines)\nline 1\nline 2\nline 3");
  EXPECT_EQ(links_text(), "Copy · Try again");
}

TEST_F(CollapsibleBlocksTest, TheKeyboardReachesTheLinkAndTogglesIt) {
  view->setFocus(Qt::TabFocusReason);
  // Tab walks the links of the chat; Enter activates the one it is on.
  QTest::keyClick(view.get(), Qt::Key_Home, Qt::ControlModifier);
  // The number of Tabs is bounded, so a link that cannot be reached fails the assertion below
  // instead of looping for ever.
  for (int i = 0; i < 5 && view->textCursor().charFormat().anchorHref().toStdString() != id; ++i)
    QTest::keyClick(view.get(), Qt::Key_Tab);
  ASSERT_EQ(view->textCursor().charFormat().anchorHref().toStdString(), id) << "Tab does not reach the link";
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_FALSE(block().collapsed);
  EXPECT_EQ(first_line(), "▲ Collapse");
  // The focus stays on the link drawn anew, so Return again folds it back.
  EXPECT_EQ(view->textCursor().charFormat().anchorHref().toStdString(), id);
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_TRUE(block().collapsed);
  EXPECT_EQ(view->textCursor().charFormat().anchorHref().toStdString(), id);
}

TEST_F(CollapsibleBlocksTest, LinksOfTheViewGoToTheChatOrToTheBrowserOnlyForTheWeb) {
  std::vector<std::string> opened;
  // Recording the URL in place of opening it keeps the test from starting a browser.
  view->set_external_opener([&](const QUrl& url) { opened.push_back(url.toString().toStdString()); });
  QSignalSpy chat_links(view.get(), &ChatView::chat_link_activated);
  struct Case {
    const char* href;
    const char* chat_link;  // what the chat gets, or null
    bool opened;
  };
  // Having no scheme is not enough to count as a chat link: "toggle_details_0" is passed on, while
  // "relative/page.html" goes nowhere.
  const Case cases[] = {
      {"toggle_details_0", "toggle_details_0", false},
      {"https://example.org/docs", nullptr, true},
      {"http://example.org", nullptr, true},
      {"file:///etc/passwd", nullptr, false},
      {"mailto:a@example.org", nullptr, false},
      {"javascript:alert(1)", nullptr, false},
      {"#", nullptr, false},
      {"relative/page.html", nullptr, false},
  };
  for (const Case& c : cases) {
    chat_links.clear();
    opened.clear();
    // Emitting the signal directly tries addresses that no link in the document has.
    emit view->anchorClicked(QUrl(QString::fromLatin1(c.href)));
    if (c.chat_link) {
      // Fatal, because the next line reads the first recorded signal.
      ASSERT_EQ(chat_links.count(), 1) << c.href;
      EXPECT_EQ(chat_links.at(0).at(0).toString().toStdString(), c.chat_link);
    } else {
      EXPECT_EQ(chat_links.count(), 0) << c.href;
    }
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.href;
  }
  // The chat's own link expanded the block.
  EXPECT_FALSE(block().collapsed);
}

// "ai_action:copy:turn_1" is no valid URL: the view reads it as written.
TEST_F(CollapsibleBlocksTest, ActionLinksArePassedOnAsWrittenByMouseAndKeyboard) {
  QSignalSpy chat_links(view.get(), &ChatView::chat_link_activated);
  const ChatRange row = editor->turn_links_range("turn_1");
  QTextCursor c(doc());
  c.setPosition(row.start);
  const QRect r = view->cursorRect(c);
  // The row begins with the Copy link, so six pixels right of its start falls on that link.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(r.right() + 6, r.center().y()));
  ASSERT_EQ(chat_links.count(), 1);
  EXPECT_EQ(chat_links.at(0).at(0).toString().toStdString(), "ai_action:copy:turn_1");

  view->setFocus(Qt::TabFocusReason);
  QTest::keyClick(view.get(), Qt::Key_Home, Qt::ControlModifier);
  // The walk compares addresses and not labels, since the label of a copy link changes once it is
  // used.
  for (int i = 0; i < 6 && view->textCursor().charFormat().anchorHref().toStdString() != "ai_action:retry:turn_1"; ++i)
    QTest::keyClick(view.get(), Qt::Key_Tab);
  ASSERT_EQ(view->textCursor().charFormat().anchorHref().toStdString(), "ai_action:retry:turn_1");
  QTest::keyClick(view.get(), Qt::Key_Return);
  // The spy was not cleared after the mouse click, so the keyboard's signal is the second one, at
  // index 1.
  ASSERT_EQ(chat_links.count(), 2);
  EXPECT_EQ(chat_links.at(1).at(0).toString().toStdString(), "ai_action:retry:turn_1");
}

TEST_F(CollapsibleBlocksTest, CopyFromTheKeyboardKeepsTheFocusOnTheLinkDrawnAnew) {
  view->setFocus(Qt::TabFocusReason);
  QTest::keyClick(view.get(), Qt::Key_Home, Qt::ControlModifier);
  for (int i = 0; i < 6 && view->textCursor().charFormat().anchorHref().toStdString() != "ai_action:copy:turn_1"; ++i)
    QTest::keyClick(view.get(), Qt::Key_Tab);
  ASSERT_EQ(view->textCursor().charFormat().anchorHref().toStdString(), "ai_action:copy:turn_1");
  QTest::keyClick(view.get(), Qt::Key_Return);
  EXPECT_TRUE(editor->turn_copied("turn_1"));
  EXPECT_EQ(links_text(), "Copied · Try again");
  // The focused link is the cursor's selection. Finding the new label selected shows that the
  // focus was set again after the row's text was replaced.
  EXPECT_EQ(view->textCursor().selectedText().toStdString(), "Copied");
}

TEST_F(CollapsibleBlocksTest, TheViewIsNamedAndTakesTheFocus) {
  EXPECT_EQ(view->objectName().toStdString(), "aiChatArea");
  EXPECT_FALSE(view->accessibleName().isEmpty());
  // Tests the one bit, since the wider focus policies include it along with others.
  EXPECT_TRUE(view->focusPolicy() & Qt::TabFocus);
  EXPECT_TRUE(view->isReadOnly());
  EXPECT_EQ(view->placeholderText().toStdString(), t("ai.chatPlaceholder"));
  // Qt applies this style sheet only to HTML inserted after it is set, so it has to be in place
  // before the first message is written.
  EXPECT_EQ(doc()->defaultStyleSheet().toStdString(), "p { margin-top: 2px; margin-bottom: 2px; }");
}

}  // namespace
}  // namespace tundrel
