// A small chat window as the AI panel will hold it: a conversation with
// thinking, tool lines, a detail block, a notice and turn links, the
// new-messages button and the activity indicator. Every control is named and
// reached from the keyboard. With TUNDREL_SCREENSHOT_DIR set, it is pictured
// in both themes (run under a virtual display for real fonts).
#include <QDir>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>

#include "app_gui/ai/chat_html.h"
#include "app_gui/ai/tool_lines.h"
#include "app_gui/system_notice.h"
#include "app_gui/ui/ai/activity_indicator.h"
#include "app_gui/ui/ai/chat_view_anchor_controller.h"
#include "app_gui/ui/ai/collapsible_blocks_controller.h"
#include "app_gui/ui/icons.h"
#include "support/test_support.h"
#include "app_gui/ui/theme.h"
#include "chat_fixture.h"
#include "ui/widget_checks.h"

namespace tundrel {
namespace {

// Builds a chat view, its editor and an activity indicator in one window and plays a scripted
// conversation of two turns into it. The script writes through the editor in the order a real
// exchange would, starts and stops the indicator alongside, and leaves the second turn waiting, so
// a test finds both finished and running entries. The editor and the indicator read the caller's
// ms, which the script moves on and which therefore has to outlive the window. The tests then
// check the text, the keyboard access and the painting in both themes.
class ChatWindow {
 public:
  explicit ChatWindow(std::int64_t& ms) {
    window.resize(440, 720);
    window.setWindowTitle(QStringLiteral("Chat"));
    auto* layout = new QVBoxLayout(&window);
    view = new ChatView(&window);
    // No fixed header time is set here, so headers show a time that varies, and the text check
    // looks only for the role and the spaces after it.
    editor = std::make_unique<ChatDocumentEditor>(view, nullptr, [&ms] { return ms; });
    indicator = new ActivityIndicator(&window, [&ms] { return ms; });
    // The stretch of 1 gives spare height to the view, while the indicator keeps the height it
    // asks for.
    layout->addWidget(view, 1);
    layout->addWidget(indicator);
  }

  // A conversation of two turns.
  void converse(std::int64_t& ms) {
    editor->write_markdown_block(CHAT_ROLE_YOU, "take out the two HeLa tubes from box 1");
    indicator->start(QStringLiteral("Thinking"));
    editor->show_waiting_placeholder();
    // The wait belongs to the thinking time: 300 + 1800 ms freezes as 2.1s when the stream ends
    // without an answer.
    ms += 300;
    editor->add_thought_chunk("The user wants the HeLa tubes of box 1. I will search first.");
    ms += 1800;
    editor->end_stream();
    const Value start = vmap({{"data", vmap({{"name", "search_records"}})}});
    editor->write_tool_message(tool_start_line(start));
    editor->write_tool_message(
        tool_end_line("search_records", vmap({{"ok", true}, {"message", "2 records: A1, A2"}}), 0.42));
    editor->write_tool_message("Running `takeout`...");
    editor->write_tool_message(tool_end_line("takeout", vmap({{"ok", true}, {"message", "Staged 2 takeouts"}}), 0.18));
    // The one blocked item is what the summary counts. Its details become the first collapsible
    // block, so it gets the id toggle_details_0 that the picture test expands.
    const ToolBlockedBlock blocked = tool_blocked_block(
        "move", vmap({{"ok", false},
                      {"blocked_items", vlist({vmap({{"action", "move"}, {"record_id", 8}, {"box", 1}, {"position", 3},
                                                     {"to_position", 5}, {"error_code", "position_conflict"},
                                                     {"message", "Target position 5 is occupied"}})})}}));
    editor->write_collapsible_message(CHAT_ROLE_SYSTEM, blocked.summary, Value(blocked.details), 3);
    const char* answer =
        "I staged **2 takeouts** for the HeLa tubes in box 1:\n\n"
        "| ID | Position | Cell line |\n|---|---|---|\n| 12 | A1 | HeLa |\n| 13 | A2 | HeLa |\n\n"
        "Execute them from the plan table. Use `list_audit_timeline` to review later.";
    // Walks the answer in pieces of 20 bytes. Taking the smaller of 20 and the remaining length
    // makes the last step land exactly on the terminator, so neither the pointer nor the view runs
    // past the end.
    for (const char* p = answer; *p; p += std::min<std::size_t>(20, std::strlen(p))) {
      ms += 60;
      editor->add_answer_chunk(std::string_view(p, std::min<std::size_t>(20, std::strlen(p))));
    }
    editor->end_stream();
    // The links carry the raw Markdown of the answer, which is what Copy takes, and not the
    // rendered text.
    editor->write_turn_links(TurnLinks{"turn_1", true, false, tr("ai.actionTryAgain", "Try again")}, answer);
    indicator->stop();

    Value notice = build_system_notice(
        "plan.execute.result", "All 2 operation(s) succeeded.", "success", "operations_panel", 5000, Value(),
        vmap({{"stats", vmap({{"total", 2}, {"ok", 2}, {"applied", 2}})},
              {"sample", vlist({"OK: takeout (ID 12, Box 1:A1)", "OK: takeout (ID 13, Box 1:A2)"})},
              {"report", vmap({{"backup_path", "backups/inventory.yaml.20260102-101112.bak"}})}}));
    notice.set("timestamp", "2026-01-02T10:11:12");
    // With 0 preview lines, this second block shows its summary and a toggle but none of its
    // details.
    editor->write_collapsible_message(CHAT_ROLE_SYSTEM, "All 2 operation(s) succeeded.", notice, 0);
    editor->write_markdown_block(CHAT_ROLE_YOU, "what is left in box 1?");
    indicator->start(QStringLiteral("Thinking"));
    indicator->set_tool_name(QStringLiteral("search_records"));
    // This stream stays open, which is why the waiting line is still in the text after the script
    // has run.
    editor->show_waiting_placeholder();
  }

  // Members are destroyed in reverse order, so the editor goes before the window, and the window
  // then deletes its children, the view and the indicator. With the window declared after the
  // editor, the editor would outlive the view it works on.
  QWidget window;
  ChatView* view;
  std::unique_ptr<ChatDocumentEditor> editor;
  ActivityIndicator* indicator;
};

class ChatWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_application("chat_window_test"); }
  // The tests compare visible labels, so the language has to be set before a window is built.
  void SetUp() override { ASSERT_TRUE(set_language("en")); }
  std::int64_t ms = 1000;
};

TEST_F(ChatWindowTest, TheConversationShowsEveryKindOfEntry) {
  ChatWindow w(ms);
  w.converse(ms);
  const std::string text = w.view->document()->toPlainText().toStdString();
  // The parts cover both turns. The tool's 0.42 seconds are rounded to 0.4s, and the bold marks
  // around the takeouts are gone.
  for (const char* part : {"You  ", "Thinking 2.1s", "Tool Running search_records...",
                           "search_records · 2 records: A1, A2 · 0.4s", "Tool blocked move: 1 item(s) failed validation",
                           "▼ Expand", "I staged 2 takeouts", "Copy · Try again", "All 2 operation(s) succeeded.",
                           "Waiting for model"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " is not in:\n" << text;
  }
  EXPECT_EQ(text.find("The user wants"), std::string::npos) << "a frozen thinking line shows no thought text";
}

TEST_F(ChatWindowTest, EveryControlIsNamedAndReachedByTab) {
  ChatWindow w(ms);
  // The low window makes the conversation longer than the view, so scrolling to the top really
  // leaves the bottom and the next message brings up the button.
  w.window.resize(440, 300);
  w.window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
  w.converse(ms);
  QApplication::processEvents();
  // A reader up in the conversation gets the new-messages button.
  w.view->verticalScrollBar()->setValue(0);
  w.editor->write_markdown_block(CHAT_ROLE_AGENT, "news");
  // The button has to be on screen before the Tab check, since focus skips hidden widgets and the
  // check would then miss it.
  ASSERT_TRUE(w.editor->anchor()->new_messages_button()->isVisible());
  test::expect_named_and_reachable_by_tab(&w.window);
  EXPECT_FALSE(w.view->accessibleName().isEmpty());
  EXPECT_FALSE(w.indicator->accessibleName().isEmpty());
}

TEST_F(ChatWindowTest, Pictures) {
  // The pictures go to TUNDREL_SCREENSHOT_DIR to be looked at, else to a
  // temporary folder: either way both themes must paint the whole conversation.
  test::TempDir temp;
  // An unset and an empty variable are treated alike; both choose the temporary folder.
  const char* wanted = std::getenv("TUNDREL_SCREENSHOT_DIR");
  const std::string target = wanted && *wanted ? std::string(wanted) : temp.path().string();
  // The pointer leads into target, so target must stay alive and unchanged while dir is used.
  const char* dir = target.c_str();
  QDir().mkpath(QString::fromLocal8Bit(dir));
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    apply_theme(mode);
    // Theme and icon color are set before the window is built, and each theme gets a new window,
    // so nothing painted for dark is carried into light. White is the fallback if the token does
    // not resolve.
    set_icon_color(QString::fromStdString(resolve_theme_token("icon-default", mode, "#ffffff")));
    ChatWindow w(ms);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    // The style is refreshed before anything is written, so the conversation is laid out with the
    // current theme from its first entry.
    w.editor->refresh_style();
    w.converse(ms);
    w.editor->handle_link("toggle_details_0");  // the blocked item, expanded
    QApplication::processEvents();
    const QString name = mode == ThemeMode::Dark ? QStringLiteral("chat-dark") : QStringLiteral("chat-light");
    ASSERT_TRUE(w.window.grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral(".png")));
    // The reader scrolled up: the button over the view.
    w.view->verticalScrollBar()->setValue(w.view->verticalScrollBar()->maximum() / 3);
    // With the bar at a third of its range the view is not following, so this message counts as
    // unseen and the button appears in the second picture.
    w.editor->write_markdown_block(CHAT_ROLE_AGENT, "Box 1 now holds 79 empty positions.");
    QApplication::processEvents();
    // Each theme leaves two files, such as chat-dark.png and chat-dark-reader.png. A folder that
    // cannot be written makes save() return false and fails the test.
    ASSERT_TRUE(w.window.grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + name + QStringLiteral("-reader.png")));
  }
}

}  // namespace
}  // namespace tundrel
