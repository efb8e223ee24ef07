// Writing the chat: messages, a streamed reply that grows in place, the
// thinking line, detail blocks and turn links whose ranges stay in step, cuts,
// and model text that never turns into markup or loads anything.
#include "app_gui/ui/ai/chat_document_editor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocumentFragment>

#include "app_gui/ai/chat_html.h"
#include "app_gui/ai/stream_thought_ticker.h"
#include "app_gui/system_notice.h"
#include "app_gui/ui/ai/collapsible_blocks_controller.h"
#include "chat_fixture.h"

namespace tundrel {
namespace {

using test::range_paragraphs;
using test::range_text;

// Drives a chat editor through the calls a conversation makes and compares what the document then
// reads as. Messages, tool lines, detail blocks and turn links are appended one after another,
// while a stream opens with a placeholder or a first chunk, grows within stream_range() and, once
// end_stream() has run, is found through last_stream_block(). They share one document, so an edit
// above a range has to shift it, and several tests provoke that. Elapsed times and render
// throttling follow the fixture's ms, which tests move by hand; they run the event loop only where
// a timer has to act.
class ChatDocumentEditorTest : public test::ChatTest {};

TEST_F(ChatDocumentEditorTest, MessagesCarryTheirRoleHeaderAndRenderedText) {
  editor->write_markdown_block(CHAT_ROLE_YOU, "take out the two **HeLa** tubes from box 1");
  // The leading newline is the empty first paragraph above the header; the time is the fixture's
  // fixed text.
  EXPECT_EQ(text(), "\nYou  09:30:00\ntake out the two HeLa tubes from box 1");
  EXPECT_EQ(editor->last_role(), "You");
  // Bold Markdown became bold text, not asterisks.
  EXPECT_FALSE(has("**"));

  // A list in the last message does not swallow the next one.
  editor->write_markdown_block(CHAT_ROLE_AGENT, "- one\n- two");
  editor->write_markdown_block(CHAT_ROLE_SYSTEM, "after the list");
  // If the list format carried over, this paragraph would still belong to the agent's list, so the
  // text has to stand in a block of its own with no list attached.
  const QTextBlock last = doc()->lastBlock();
  EXPECT_EQ(last.text().toStdString(), "after the list");
  EXPECT_EQ(last.textList(), nullptr);
}

TEST_F(ChatDocumentEditorTest, ToolMessagesAreCompactOnlyAfterAConversationRole) {
  struct Step {
    const char* role_before;
    const char* expected_tail;
  };
  // The role written last picks the layout: after You, Agent or another Tool the line is one row
  // without a time, while an empty chat or a System message before it gives the full header.
  const Step steps[] = {
      {"", "\nTool  09:30:00\nRunning search_records..."},    // nothing before: a full block
      {"System", "\nTool  09:30:00\nRunning search_records..."},
      {"You", "\nTool Running search_records..."},
      {"Agent", "\nTool Running search_records..."},
      {"Tool", "\nTool Running search_records..."},
  };
  for (const Step& s : steps) {
    // Each case starts from an empty chat. An empty role_before writes nothing, so the tool line
    // is then the first entry.
    editor->clear();
    if (*s.role_before) editor->write_markdown_block(s.role_before, "x");
    editor->write_tool_message("Running `search_records`...");
    const std::string all = text();
    // The next check cuts the text at its size minus the tail's size. With a shorter text that
    // unsigned difference would wrap and substr would throw, so the test stops here first.
    ASSERT_GE(all.size(), std::string(s.expected_tail).size());
    EXPECT_EQ(all.substr(all.size() - std::string(s.expected_tail).size()), s.expected_tail) << s.role_before;
    EXPECT_EQ(editor->last_role(), "Tool");
  }
}

TEST_F(ChatDocumentEditorTest, ChunksStreamIntoOneMessage) {
  editor->write_markdown_block(CHAT_ROLE_YOU, "question");
  editor->show_waiting_placeholder();
  EXPECT_TRUE(editor->stream_active());
  EXPECT_TRUE(editor->waiting());
  EXPECT_EQ(stream_text(), "Waiting for model 0.0s");

  // Time counts from the placeholder and not from the first thought: 400 ms of waiting plus 100 ms
  // of thinking reads as 0.5s.
  ms += 400;
  editor->add_thought_chunk("Looking for ");
  ms += 100;
  editor->add_thought_chunk("HeLa <tubes>");
  EXPECT_FALSE(editor->waiting());
  EXPECT_EQ(stream_text(), "Thinking 0.5s\nLooking for HeLa <tubes>");

  // The answer takes the thinking line's place.
  const char* chunks[] = {"Found ", "two tubes:\n\n", "- A1\n", "- A2\n\nBoth are", " staged."};
  for (const char* chunk : chunks) {
    // 60 ms is more than the 50 ms render interval, so each chunk is due for rendering when it
    // arrives and the range can be read right after the loop.
    ms += 60;
    editor->add_answer_chunk(chunk);
  }
  EXPECT_FALSE(editor->has_thought());
  // The chunks split a sentence and part the list items, yet the paragraphs come out as if the
  // reply had arrived whole. The buffer keeps the raw Markdown, and the finished block carries the
  // same string as its text.
  EXPECT_EQ(range_paragraphs(doc(), editor->stream_range().start, editor->stream_range().end),
            (std::vector<std::string>{"Found two tubes:", "A1", "A2", "Both are staged."}));
  EXPECT_EQ(editor->answer_buffer(), "Found two tubes:\n\n- A1\n- A2\n\nBoth are staged.");

  editor->end_stream();
  EXPECT_FALSE(editor->stream_active());
  EXPECT_EQ(editor->last_stream_block().text, editor->answer_buffer());
  EXPECT_EQ(range_paragraphs(doc(), editor->last_stream_block().start, editor->last_stream_block().end),
            (std::vector<std::string>{"Found two tubes:", "A1", "A2", "Both are staged."}));
  // One header for the whole reply, and an empty paragraph after it.
  EXPECT_EQ(text().find("Agent"), text().rfind("Agent"));
  EXPECT_TRUE(doc()->lastBlock().text().isEmpty());
  EXPECT_EQ(editor->last_role(), "Agent");
}

TEST_F(ChatDocumentEditorTest, RendersAreThrottledToOnePerFiftyMilliseconds) {
  editor->add_answer_chunk("first");  // a first chunk begins the stream
  ASSERT_TRUE(editor->stream_active());
  // Counting from here leaves out whatever rendering opened the stream, so the next comparison
  // sees only what the second chunk caused.
  const int after_first = editor->render_count();
  EXPECT_EQ(stream_text(), "first");

  ms += 10;
  editor->add_answer_chunk(" second");
  EXPECT_EQ(editor->render_count(), after_first);
  EXPECT_EQ(stream_text(), "first") << "a render 10 ms after the last waits";

  // The skipped render comes once the interval is over, without another chunk.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    // The editor's clock is ms, which real waiting does not move. Each poll therefore adds 5 while
    // qWaitFor runs the event loop for the pending render; with ms standing still the interval
    // would not pass.
    ms += 5;
    return stream_text() == "first second";
  }, 5000));

  // Only a few milliseconds have gone by since the deferred render, so without the force flag the
  // third chunk would still be held back.
  ms += 1;
  editor->add_answer_chunk(" third");
  editor->render_stream(true);
  EXPECT_EQ(stream_text(), "first second third") << "a forced render does not wait";
}

TEST_F(ChatDocumentEditorTest, AReplyOfOnlyThinkingLeavesAFrozenLine) {
  editor->show_waiting_placeholder();
  ms += 1000;
  editor->add_thought_chunk("I should check box 1 first.");
  ms += 2400;
  // No answer came, so the end keeps the time and drops the thought: 1000 + 2400 ms gives 3.4s.
  // The ticker has to stop too, or it would go on counting in a finished line.
  editor->end_stream();
  EXPECT_TRUE(editor->thought_frozen());
  EXPECT_FALSE(editor->ticker()->is_running());
  EXPECT_EQ(range_text(doc(), editor->last_stream_block().start, editor->last_stream_block().end), "Thinking 3.4s");
  EXPECT_FALSE(has("I should check box 1 first."));

  // The final text goes below it.
  editor->write_markdown_block(CHAT_ROLE_AGENT, "Box 1 holds two HeLa tubes.");
  EXPECT_LT(text().find("Thinking 3.4s"), text().find("Box 1 holds two HeLa tubes."));
}

TEST_F(ChatDocumentEditorTest, AStreamWithoutTextEndsWithItsWaitingLine) {
  editor->show_waiting_placeholder();
  ms += 700;
  // With neither thought nor answer there is nothing to replace the waiting line, so that line
  // itself becomes the last stream block, holding the 700 ms it had reached.
  editor->end_stream();
  EXPECT_EQ(range_text(doc(), editor->last_stream_block().start, editor->last_stream_block().end),
            "Waiting for model 0.7s");
}

TEST_F(ChatDocumentEditorTest, TheThinkingLineTicksWhileTheModelThinks) {
  // A thought without a placeholder opens the stream by itself, and its time starts at this chunk.
  // The clock then jumps by 1500 with no further chunk, so only a tick from the event loop can
  // bring the line to 1.5s.
  editor->add_thought_chunk("step one");
  ASSERT_TRUE(editor->ticker()->is_running());
  ms += 1500;
  ASSERT_TRUE(QTest::qWaitFor([&] { return stream_text() == "Thinking 1.5s\nstep one"; }, 5000)) << stream_text();
  // An answer ends the thinking phase, so the ticker must not write into the line any more.
  editor->add_answer_chunk("done");
  EXPECT_FALSE(editor->ticker()->is_running());
}

// A long answer is rendered in parts while it streams; what the reader sees
// is the whole answer all along, and at the end the text of one render of it.
TEST_F(ChatDocumentEditorTest, PartRendersShowTheSameTextAsAFullRender) {
  // The answer mixes blocks that are hard to cut: tables after paragraphs 7, 14, 21 and 28, code
  // after 9, 18 and 27, and a list after every fifth. The empty line inside the code looks like a
  // paragraph border but must not end the block.
  std::string answer;
  for (int i = 1; i <= 30; ++i) {
    answer += "Paragraph " + std::to_string(i) + " about tube " + std::to_string(i * 7) + ".\n\n";
    if (i % 7 == 0) answer += "| box | pos |\n|---|---|\n| " + std::to_string(i) + " | A" + std::to_string(i) + " |\n\n";
    if (i % 9 == 0) answer += "```\ncode " + std::to_string(i) + "\n\nstill code\n```\n\n";
    if (i % 5 == 0) answer += "- item " + std::to_string(i) + "\n- next\n\n";
  }
  answer += "The end.";

  // The reference gets the answer as one chunk, so its paragraphs come from a render of the whole
  // text. Its view is declared before its editor, so the editor, which was given a pointer to the
  // view, is destroyed first.
  ChatView reference_view;
  ChatDocumentEditor reference(&reference_view, nullptr, [this] { return ms; });
  reference.set_time_text([] { return std::string("09:30:00"); });
  reference.add_answer_chunk(answer);
  reference.end_stream();
  const auto full = range_paragraphs(reference_view.document(), reference.last_stream_block().start,
                                     reference.last_stream_block().end);

  for (std::size_t i = 0; i < answer.size(); i += 20) {
    // Pieces of 20 bytes cut through words, table rows and code fences; the text is ASCII, so no
    // character is split. The clock step lets the stream render on the way, which the count above
    // 20 confirms; otherwise the comparison would cover just the final render.
    ms += 60;
    editor->add_answer_chunk(std::string_view(answer).substr(i, 20));
  }
  editor->render_stream(true);
  EXPECT_GT(editor->render_count(), 20);
  // Compared both before and after end_stream(): the streamed parts must already be right, and
  // ending the stream must not disturb them.
  EXPECT_EQ(range_paragraphs(doc(), editor->stream_range().start, editor->stream_range().end), full);
  editor->end_stream();
  EXPECT_EQ(range_paragraphs(doc(), editor->last_stream_block().start, editor->last_stream_block().end), full);
  EXPECT_EQ(editor->last_stream_block().text, answer);
}

// Parts that read differently once the answer is whole (a reference defined
// at the end) are rendered again at the end.
TEST_F(ChatDocumentEditorTest, TheEndRendersAgainWhatTheWholeAnswerChanges) {
  // Until the last line has arrived, the reference has no target and its brackets are plain text,
  // so a paragraph rendered earlier is out of date by the end.
  const std::string answer = "See [the guide][g] first.\n\nThen more text.\n\n[g]: https://example.org/guide";
  for (std::size_t i = 0; i < answer.size(); i += 5) {
    ms += 60;
    editor->add_answer_chunk(std::string_view(answer).substr(i, 5));
  }
  editor->end_stream();
  const ChatRange r{editor->last_stream_block().start, editor->last_stream_block().end};
  EXPECT_EQ(range_paragraphs(doc(), r.start, r.end), (std::vector<std::string>{"See the guide first.", "Then more text."}));
  bool linked = false;
  for (int p = r.start; p < r.end && !linked; ++p) {
    // charFormat() describes the character before the cursor, so position p + 1 asks about
    // character p and the loop covers exactly the range.
    QTextCursor c(doc());
    c.setPosition(p + 1);
    linked = c.charFormat().anchorHref() == QStringLiteral("https://example.org/guide");
  }
  EXPECT_TRUE(linked) << "the reference defined at the end makes the first paragraph's link";
}

TEST_F(ChatDocumentEditorTest, RangesStayInStepWhenTextBeforeThemChanges) {
  editor->write_markdown_block(CHAT_ROLE_YOU, "q");
  editor->add_answer_chunk("The answer.");
  editor->end_stream();
  std::string details;
  // Ten lines are more than the preview shows, so this block starts collapsed. The two lines of
  // the second notice fit and need no toggle, though that block gets an id as well.
  for (int i = 1; i <= 10; ++i) details += "detail line " + std::to_string(i) + "\n";
  const std::string first = editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "First notice", Value(details));
  editor->write_turn_links(TurnLinks{"turn_1", true, false, "Try again"}, "The answer.");
  const std::string second = editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "Second notice", Value("a\nb"));
  EXPECT_EQ(first, "toggle_details_0");
  EXPECT_EQ(second, "toggle_details_1");

  // The range is asked for anew on each call, since a copy held across an edit would keep the old
  // positions.
  auto links_text = [&] {
    const ChatRange r = editor->turn_links_range("turn_1");
    return range_text(doc(), r.start, r.end);
  };
  // A missing block yields a marker text, so a lost id shows up as a readable mismatch instead of
  // a null pointer access.
  auto block_text = [&](const std::string& id) {
    const CollapsibleBlock* b = editor->blocks()->find(id);
    return b ? range_paragraphs(doc(), b->start, b->end) : std::vector<std::string>{"<gone>"};
  };
  EXPECT_EQ(links_text(), "Copy · Try again");
  EXPECT_EQ(block_text(second), (std::vector<std::string>{"a\nb"}));

  editor->handle_link("toggle_details_0");  // expand: the first block grows
  EXPECT_FALSE(editor->blocks()->find(first)->collapsed);
  EXPECT_EQ(block_text(first).front(), "▲ Collapse");
  EXPECT_EQ(links_text(), "Copy · Try again");
  EXPECT_EQ(block_text(second), (std::vector<std::string>{"a\nb"}));

  // The stream block above everything is rendered again, longer.
  ASSERT_TRUE(editor->rerender_last_stream_block("The answer, now with **more** words."));
  EXPECT_EQ(range_text(doc(), editor->last_stream_block().start, editor->last_stream_block().end),
            "The answer, now with more words.");
  EXPECT_EQ(links_text(), "Copy · Try again");

  editor->handle_link("toggle_details_0");  // collapse again: it shrinks
  // The toggle and the preview share one paragraph with line breaks inside, which range_text()
  // turns into newlines, so front() holds the count and three lines together. This also shows that
  // the block's own range survived the longer answer above it.
  EXPECT_EQ(block_text(first).front(), "▼ Expand (10 lines)\ndetail line 1\ndetail line 2\ndetail line 3");
  EXPECT_EQ(links_text(), "Copy · Try again");
  EXPECT_EQ(block_text(second), (std::vector<std::string>{"a\nb"}));
  EXPECT_FALSE(editor->blocks()->toggle("toggle_details_9"));
}

TEST_F(ChatDocumentEditorTest, CopyPutsTheAnswerOnTheClipboardAndMarksTheLink) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_NE(clipboard, nullptr);
  // The clipboard outlives a single test, so it gets a known value before anything is copied.
  clipboard->setText("before");
  editor->write_turn_links(TurnLinks{"turn_7", true, false, "Try again"}, "Two HeLa tubes are staged.");
  editor->write_turn_links(TurnLinks{"turn_8", true, false, "Retry"}, "");
  QSignalSpy status(editor.get(), &ChatDocumentEditor::status_message);

  editor->handle_link("ai_action:copy:turn_7");
  EXPECT_EQ(clipboard->text().toStdString(), "Two HeLa tubes are staged.");
  EXPECT_TRUE(editor->turn_copied("turn_7"));
  const ChatRange r7 = editor->turn_links_range("turn_7");
  EXPECT_EQ(range_text(doc(), r7.start, r7.end), "Copied · Try again");
  // The new label is two characters longer than the old one, so the row of turn_7 grows and the
  // range of turn_8 has to move by two to still read correctly.
  const ChatRange r8 = editor->turn_links_range("turn_8");
  EXPECT_EQ(range_text(doc(), r8.start, r8.end), "Copy · Retry") << "the row after it moved along";
  ASSERT_EQ(status.count(), 1);
  EXPECT_EQ(status.at(0).at(0).toString().toStdString(), "Copied");
  EXPECT_EQ(status.at(0).at(1).toInt(), 2000);

  // This turn was written with an empty answer. The failed copy reports itself but leaves the
  // clipboard and the link's state as they were.
  editor->handle_link("ai_action:copy:turn_8");  // nothing to copy
  ASSERT_EQ(status.count(), 2);
  EXPECT_EQ(status.at(1).at(0).toString().toStdString(), "Copy failed");
  EXPECT_EQ(status.at(1).at(1).toInt(), 3000);
  EXPECT_FALSE(editor->turn_copied("turn_8"));
  EXPECT_EQ(clipboard->text().toStdString(), "Two HeLa tubes are staged.");
}

TEST_F(ChatDocumentEditorTest, ActionLinksAreRoutedByTheirVerb) {
  QSignalSpy retry(editor.get(), &ChatDocumentEditor::retry_requested);
  QSignalSpy status(editor.get(), &ChatDocumentEditor::status_message);
  struct Case {
    const char* href;
    int retries;
  };
  // A retry needs the prefix, the verb and a turn id. An empty id, a missing one, another verb or
  // a web address requests nothing, and does so silently, as the status count of 0 at the end
  // shows.
  const Case cases[] = {
      {"ai_action:retry:turn_3", 1}, {"ai_action:retry:", 0}, {"ai_action:unknown:turn_3", 0},
      {"ai_action:retry", 0},        {"https://example.org", 0},
  };
  for (const Case& c : cases) {
    // The spy gathers calls, so clearing it ties each count to one link. The last case leaves it
    // empty, which is why at(0) after the loop is the final retry.
    retry.clear();
    editor->handle_link(c.href);
    EXPECT_EQ(retry.count(), c.retries) << c.href;
  }
  editor->handle_link("ai_action:retry:turn_3");
  EXPECT_EQ(retry.at(0).at(0).toString().toStdString(), "turn_3");
  EXPECT_EQ(status.count(), 0);
}

TEST_F(ChatDocumentEditorTest, RemovingFromAPositionForgetsWhatWasThere) {
  editor->write_markdown_block(CHAT_ROLE_YOU, "first question");
  editor->add_answer_chunk("first answer");
  editor->end_stream();
  editor->write_turn_links(TurnLinks{"turn_1", true, false, "Try again"}, "first answer");
  // The cut lies behind the first turn's links, so the removal has to spare both their text and
  // the range kept for turn_1.
  const int cut = editor->document_end();
  editor->write_markdown_block(CHAT_ROLE_YOU, "second question");
  editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "notice", Value("x\ny"));
  // No end_stream() is called for this reply, so remove_from() also has to close the stream whose
  // text it takes away; a later chunk would otherwise aim at a range that is gone.
  editor->add_answer_chunk("second answer");
  editor->write_turn_links(TurnLinks{"turn_2", true, false, "Try again"}, "second answer");

  editor->remove_from(cut);
  EXPECT_FALSE(has("second"));
  EXPECT_TRUE(has("first answer"));
  EXPECT_FALSE(editor->stream_active());
  EXPECT_TRUE(editor->blocks()->blocks().empty());
  EXPECT_FALSE(editor->turn_links_range("turn_2").valid());
  const ChatRange r1 = editor->turn_links_range("turn_1");
  EXPECT_EQ(range_text(doc(), r1.start, r1.end), "Copy · Try again");
  // Writing goes on after the cut as usual.
  editor->write_markdown_block(CHAT_ROLE_YOU, "again");
  EXPECT_TRUE(has("again"));
  // The only block, number 0, was cut, so numbering starts over.
  EXPECT_EQ(editor->blocks()->next_block_id(), "toggle_details_0");

  editor->clear();
  EXPECT_TRUE(doc()->isEmpty());
  // The link ranges have to go with the text, or turn_1 would still point into an empty document.
  EXPECT_FALSE(editor->turn_links_range("turn_1").valid());
}

TEST_F(ChatDocumentEditorTest, ModelTextNeverBecomesMarkupOrLoadsAnything) {
  // The same string goes in as a whole message and as a stream, and the tool line and the detail
  // block carry tags of their own, because each is a separate way into the document.
  const std::string hostile =
      "<script>alert(1)</script> <img src=\"http://evil.example/a.png\"> "
      "![pixel](http://evil.example/track.png) ![local](file:///etc/hosts) <b>raw</b>";
  editor->write_markdown_block(CHAT_ROLE_AGENT, hostile);
  editor->add_answer_chunk(hostile);
  editor->end_stream();
  editor->write_tool_message("**ok** <img src=x>");
  editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "<i>summary</i>", Value("<b>details</b>"));

  // toHtml() escapes a less-than sign that is plain text, so finding one of these tags in its
  // output would mean that it had been taken as markup.
  const std::string html = doc()->toHtml().toStdString();
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<b>raw"), std::string::npos);
  EXPECT_EQ(html.find("<i>"), std::string::npos);
  EXPECT_TRUE(has("<script>alert(1)</script>")) << "shown as text";
  EXPECT_TRUE(has("<b>raw</b>"));
  EXPECT_TRUE(has("<img src=x>"));
  EXPECT_TRUE(has("<b>details</b>"));
  // The view loads nothing, whatever the document names.
  for (const char* url : {"http://evil.example/track.png", "file:///etc/hosts", "qrc:/app_gui/assets/icons/x.svg"})
    EXPECT_FALSE(view->loadResource(QTextDocument::ImageResource, QUrl(url)).isValid()) << url;
  // The document is asked directly too, as the layout does when it looks up an image.
  EXPECT_TRUE(doc()->resource(QTextDocument::ImageResource, QUrl("file:///etc/hosts")).isNull());
}

TEST_F(ChatDocumentEditorTest, NoticesGoThroughTheDetailFormatter) {
  Value notice = build_system_notice("plan.cleared", "Plan cleared.", "info", "operations_panel", 2000, Value(),
                                     vmap({{"cleared_count", 2}}));
  // With 0 preview lines the block shows just its toggle. The 3 lines it counts are the counts,
  // the empty line and the meta line; cleared_count appears there without its suffix.
  const std::string id = editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "Plan cleared.", notice, 0);
  const CollapsibleBlock* block = editor->blocks()->find(id);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->content, "Counts: cleared=2\n\nMeta: code=plan.cleared, level=info");
  EXPECT_EQ(range_text(doc(), block->start, block->end), "▼ Expand (3 lines)");
}

}  // namespace
}  // namespace tundrel
