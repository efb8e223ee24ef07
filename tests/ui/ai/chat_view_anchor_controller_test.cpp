// Following the output: a reader at the bottom sees new output; a reader who
// scrolled up keeps the place while output arrives, and the new-messages
// button counts what came and brings the reader down.
#include "app_gui/ui/ai/chat_view_anchor_controller.h"

#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include "app_gui/ai/chat_html.h"
#include "chat_fixture.h"

namespace tundrel {
namespace {

// Checks when the chat view follows new output and when it stays put, by writing through the
// editor and reading the scroll bar and the new-messages button. SetUp shows a small view holding
// more text than fits, since the scroll range depends on the layout. A test then puts the bar
// where a reader would, writes, and looks at the position, auto_follow() and unseen_count(). These
// have to agree: following goes with a count of 0 and a hidden button.
class ChatViewAnchorTest : public test::ChatTest {
 protected:
  void SetUp() override {
    // The base creates the view and the editor, so it has to run first; the smaller size set next
    // replaces the one it chose.
    test::ChatTest::SetUp();
    view->resize(360, 240);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    for (int i = 0; i < 30; ++i) editor->write_markdown_block(CHAT_ROLE_AGENT, "Message " + std::to_string(i));
    QApplication::processEvents();
    // Later tests read at 0 and 40, which count as scrolled up only while the bottom is farther
    // away than the threshold.
    ASSERT_GT(bar()->maximum(), 200) << "the test needs a document longer than the view";
  }
  QScrollBar* bar() const { return view->verticalScrollBar(); }
  ChatViewAnchorController* anchor() const { return editor->anchor(); }
  QPushButton* button() const { return anchor()->new_messages_button(); }
  bool at_bottom() const { return bar()->maximum() - bar()->value() <= CHAT_BOTTOM_THRESHOLD_PX; }
  // The reader drags the scroll bar.
  void read_at(int value) {
    // setValue() moves the bar and emits its valueChanged signal, as a drag does. Running events
    // lets pending work settle before the test goes on.
    bar()->setValue(value);
    QApplication::processEvents();
  }
};

TEST_F(ChatViewAnchorTest, AtTheBottomTheViewFollowsNewOutput) {
  EXPECT_TRUE(anchor()->auto_follow());
  EXPECT_TRUE(at_bottom());
  const int before = bar()->maximum();
  editor->write_markdown_block(CHAT_ROLE_AGENT, "one more\n\nand another paragraph");
  QApplication::processEvents();
  // The range must have grown, or being at the bottom would say nothing about following.
  EXPECT_GT(bar()->maximum(), before);
  EXPECT_TRUE(at_bottom());
  EXPECT_EQ(anchor()->unseen_count(), 0);
  EXPECT_FALSE(button()->isVisible());
}

TEST_F(ChatViewAnchorTest, AReaderWhoScrolledUpKeepsThePlaceWhileOutputArrives) {
  read_at(40);
  EXPECT_FALSE(anchor()->auto_follow());

  // New messages, a stream that grows, a tool line: the place stays.
  editor->write_markdown_block(CHAT_ROLE_YOU, "a new question");
  editor->write_tool_message("Running `search_records`...");
  editor->add_answer_chunk("Streaming ");
  // The clock step is longer than the render interval, so the stream is rendered again and again
  // under the reader and not just once at the end.
  for (int i = 0; i < 5; ++i) {
    ms += 60;
    editor->add_answer_chunk("more text\n\n");
  }
  editor->end_stream();
  editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "a notice", Value("1\n2\n3\n4"));
  QApplication::processEvents();
  EXPECT_EQ(bar()->value(), 40);
  EXPECT_FALSE(anchor()->auto_follow());
  // Messages are counted; re-renders of the stream are not.
  EXPECT_EQ(anchor()->unseen_count(), 4);
  ASSERT_TRUE(button()->isVisible());
  EXPECT_EQ(button()->text().toStdString(), "4 new messages · Jump to latest");
  EXPECT_EQ(button()->accessibleName(), button()->text());
  // It floats at the viewport's bottom-right corner.
  const QRect vp = view->viewport()->geometry();
  // right() and bottom() name the last pixel inside a rectangle, so both sides are measured alike
  // and the gap is exactly the margin.
  EXPECT_EQ(button()->geometry().right(), vp.right() - CHAT_NEW_MESSAGES_MARGIN_PX);
  EXPECT_EQ(button()->geometry().bottom(), vp.bottom() - CHAT_NEW_MESSAGES_MARGIN_PX);
}

TEST_F(ChatViewAnchorTest, TheButtonBringsTheReaderDown) {
  struct Case {
    const char* how;
    std::function<void(QPushButton*)> press;
  };
  const Case cases[] = {
      {"mouse", [](QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton); }},
      {"keyboard", [](QPushButton* b) {
         // Space presses a button only when it has the focus, so focus is given first, with the
         // reason Tab would give.
         b->setFocus(Qt::TabFocusReason);
         QTest::keyClick(b, Qt::Key_Space);
       }},
  };
  for (const Case& c : cases) {
    // A pass ends with the view following, so the next one has to scroll up again before a message
    // can bring the button back.
    read_at(0);
    editor->write_markdown_block(CHAT_ROLE_AGENT, std::string("news by ") + c.how);
    QApplication::processEvents();
    ASSERT_TRUE(button()->isVisible()) << c.how;
    c.press(button());
    QApplication::processEvents();
    EXPECT_TRUE(at_bottom()) << c.how;
    EXPECT_TRUE(anchor()->auto_follow()) << c.how;
    EXPECT_EQ(anchor()->unseen_count(), 0) << c.how;
    EXPECT_FALSE(button()->isVisible()) << c.how;
    // Following again: the next message is seen at once.
    editor->write_markdown_block(CHAT_ROLE_AGENT, "seen");
    QApplication::processEvents();
    EXPECT_TRUE(at_bottom()) << c.how;
    EXPECT_FALSE(button()->isVisible()) << c.how;
  }
}

TEST_F(ChatViewAnchorTest, ScrollingBackToTheBottomFollowsAgain) {
  read_at(0);
  editor->write_markdown_block(CHAT_ROLE_AGENT, "unseen");
  QApplication::processEvents();
  EXPECT_EQ(anchor()->unseen_count(), 1);
  // The distance left is the threshold minus 4 pixels, which already counts as the bottom, so the
  // reader need not hit the very end.
  read_at(bar()->maximum() - CHAT_BOTTOM_THRESHOLD_PX + 4);
  EXPECT_TRUE(anchor()->auto_follow());
  EXPECT_EQ(anchor()->unseen_count(), 0);
  EXPECT_FALSE(button()->isVisible());
}

TEST_F(ChatViewAnchorTest, AWriteThatForcesFollowingTakesTheReaderDown) {
  read_at(0);
  { auto scope = anchor()->write(true, true); editor->document()->setHtml(editor->document()->toHtml() + "<p>x</p>"); }
  // The braces ended the write scope before events run. Inside it setHtml() replaced the whole
  // document, and even so the reader at 0 has to end up at the bottom with nothing counted as
  // unseen.
  QApplication::processEvents();
  EXPECT_TRUE(anchor()->auto_follow());
  EXPECT_TRUE(at_bottom());
  EXPECT_EQ(anchor()->unseen_count(), 0);
}

TEST_F(ChatViewAnchorTest, ANewChatFollowsAgain) {
  read_at(0);
  editor->write_markdown_block(CHAT_ROLE_AGENT, "unseen");
  editor->clear();
  // No events run between clear() and these checks, so the reset has to happen within the call
  // itself.
  EXPECT_TRUE(anchor()->auto_follow());
  EXPECT_EQ(anchor()->unseen_count(), 0);
  EXPECT_FALSE(button()->isVisible());
}

}  // namespace
}  // namespace tundrel
