// The chat's HTML: model text only through Markdown without raw HTML, every
// other text escaped before any markup of ours, the chat's styles on what the
// renderer writes, detail blocks, and where a growing answer may be cut.
#include "app_gui/ai/chat_html.h"

#include <gtest/gtest.h>

#include "app_gui/ai/elapsed_text.h"
#include "app_gui/i18n.h"
#include "app_gui/theme_tokens.h"

namespace tundrel {
namespace {

// Looks for fragments that must or must not occur in the HTML the chat functions return, so markup
// around them can change without touching most tests. The fixture selects English and builds one
// dark style, and colours are compared with the fields of that style instead of literal values.
// Exact results are kept for short outputs: escaping, tool lines, the offset where a growing
// answer may be cut, and elapsed times. Most tests walk a table of cases and print the offending
// HTML, so one run shows every failing row.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class ChatHtmlTest : public ::testing::Test {
 protected:
  // The labels expected below, such as "Thinking", "Copied" and "Expand (10 lines)", are the
  // English ones. If the language cannot be set, the fatal assertion keeps the test body from
  // running.
  void SetUp() override { ASSERT_TRUE(set_language("en")); }
  ChatStyle style = chat_style(ThemeMode::Dark);
};

// Each row names text that must be gone and text that must be there. The second half matters: a
// renderer that simply dropped the input would pass the first.
TEST_F(ChatHtmlTest, MarkupInModelTextStaysInert) {
  struct Case {
    const char* markdown;
    const char* absent;
    const char* present;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", "<script", "&lt;script&gt;"},
      {"hi <img src=x onerror=alert(1)>", "<img", "&lt;img"},
      {"[x](javascript:alert(1))", "javascript:", "href=\"#\""},
      {"![p](http://evil.example/p.png)", "", "<img"},  // images are refused by the view, not here
      {"<a href=\"http://x\">x</a>", "<a href=\"http://x\"", "&lt;a href="},
  };
  for (const Case& c : cases) {
    const std::string html = chat_markdown_html(style, c.markdown);
    // An empty `absent` means there is nothing to rule out. It has to be skipped, because find("")
    // matches at 0 and the check would fail on every output.
    if (*c.absent) EXPECT_FALSE(contains(html, c.absent)) << c.markdown << " -> " << html;
    EXPECT_TRUE(contains(html, c.present)) << c.markdown << " -> " << html;
  }
}

TEST_F(ChatHtmlTest, PlainTextsAreEscaped) {
  EXPECT_EQ(escape_chat_text("<b>&\"'"), "&lt;b&gt;&amp;&quot;&#39;");
  // A "\r\n" gives one <br>, just as "\n" does, and the breaks remain markup while the "<" of the
  // text is escaped.
  EXPECT_EQ(escape_chat_lines("a<\r\nb\nc"), "a&lt;<br>b<br>c");
  // A role header, a thinking line and link labels carry no markup of the text.
  EXPECT_FALSE(contains(full_role_header_html(style, "<i>x</i>", "12:00:00"), "<i>"));
  // The last argument must be false here: with true the panel leaves the thought out, and the
  // escaped text expected below would be missing.
  const std::string thought = thought_panel_html(style, "<img src=x> plan", "1.0s", false);
  EXPECT_FALSE(contains(thought, "<img")) << thought;
  EXPECT_TRUE(contains(thought, "&lt;img src=x&gt; plan"));
  // The quote and bracket in the id would end the href attribute and open a tag if the id were
  // inserted as it is. The retry label is text between tags and needs escaping too.
  TurnLinks links{"turn_1\"><script>", true, false, "Retry <now>"};
  const std::string row = turn_links_html(style, links);
  EXPECT_FALSE(contains(row, "<script>")) << row;
  EXPECT_FALSE(contains(row, "<now>")) << row;
}

TEST_F(ChatHtmlTest, ToolLinesAreEscapedBeforeBolding) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Escaping after bolding would turn the added <b> into &lt;b&gt;. Paired backticks are removed
  // without any styling, while unpaired markers stay as typed.
  const Case cases[] = {
      {"Running `search_records`...", "Running search_records..."},
      {"**Tool blocked** `takeout`: 2 item(s)", "<b>Tool blocked</b> takeout: 2 item(s)"},
      {"**<script>x</script>**", "<b>&lt;script&gt;x&lt;/script&gt;</b>"},
      {"`<img src=x>`", "&lt;img src=x&gt;"},
      {"unpaired ** and ` stay", "unpaired ** and ` stay"},
      {"line\nnext", "line<br>next"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_line_html(c.text), c.expected) << c.text;
}

TEST_F(ChatHtmlTest, RenderedMarkdownGetsTheChatStyles) {
  const std::string html = chat_markdown_html(
      style, "| a | b |\n|---|---|\n| 1 | 2 |\n\nuse `x` here\n\n```\ncode\n```\n\n> quoted\n\n[site](https://example.org)\n");
  EXPECT_TRUE(contains(html, "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\"")) << html;
  EXPECT_TRUE(contains(html, "border-collapse: collapse")) << html;
  EXPECT_TRUE(contains(html, "<th style=\"background-color: " + style.panel_header_bg + "; font-weight: 600; text-align: left;\""));
  EXPECT_TRUE(contains(html, "<code style=\"background-color: " + style.inline_code_bg)) << html;
  EXPECT_TRUE(contains(html, "<pre style=\"background-color: " + style.code_bg + "; color: " + style.code_text)) << html;
  EXPECT_TRUE(contains(html, "<pre style=")) << html;
  // The code inside a code block is not styled as inline code.
  const std::size_t pre = html.find("<pre");
  // Stops here if there is no <pre>: a search from npos gives npos again, adding 1 wraps to 0, and
  // the next check would compare the start of the HTML.
  ASSERT_NE(pre, std::string::npos);
  // Reads the six characters right after the opening pre tag. A styled element would begin with
  // "<code " and differ at the sixth character.
  EXPECT_EQ(html.compare(html.find('>', pre) + 1, 6, "<code>"), 0) << html;
  EXPECT_TRUE(contains(html, "<a style=\"color: " + style.link + ";\" href=\"https://example.org\"")) << html;
  EXPECT_TRUE(contains(html, "<blockquote style=\"border-left: 3px solid " + style.panel_border)) << html;
  EXPECT_TRUE(contains(html, "font-family: " + MONO_FONT_CSS_FAMILY)) << html;
}

TEST_F(ChatHtmlTest, HeadersAndColours) {
  const std::string full = full_role_header_html(style, CHAT_ROLE_YOU, "09:05:07");
  // rfind with position 0 can match only at the start, so this tests a prefix. The compact header
  // below has no such break.
  EXPECT_EQ(full.rfind("<br>", 0), 0u);
  EXPECT_TRUE(contains(full, "color: " + style.role_you + "; font-weight: 600;\">You</span>&nbsp;&nbsp;"));
  EXPECT_TRUE(contains(full, "font-size: 12px;\">09:05:07</span>"));
  EXPECT_EQ(compact_role_header_html(style, CHAT_ROLE_TOOL),
            "<span style=\"color: " + style.role_tool + "; font-weight: 600;\">Tool</span> ");
  // A role without a colour of its own gets the muted one.
  EXPECT_EQ(role_color(style, "Other"), style.role_muted);
  // Token values of the theme, the fallback only where a token is missing.
  EXPECT_EQ(style.role_agent, resolve_theme_token("chat-role-agent", ThemeMode::Dark, "#a3e635"));
  // Fails if the mode does not reach the token lookup and both themes end up with the same colour.
  EXPECT_NE(chat_style(ThemeMode::Light).role_agent, style.role_agent);
}

TEST_F(ChatHtmlTest, ThinkingLineAndAnswer) {
  EXPECT_TRUE(contains(thought_panel_html(style, "plan the move", "1.2s", false), "Thinking 1.2s<br>plan the move"));
  // With the last argument true only the time is left: the paragraph closes straight after it and
  // the thought is gone.
  const std::string frozen = thought_panel_html(style, "plan the move", "3.4s", true);
  EXPECT_TRUE(contains(frozen, "Thinking 3.4s</p>")) << frozen;
  EXPECT_FALSE(contains(frozen, "plan the move"));
  EXPECT_TRUE(contains(thought_panel_html(style, "", "0.3s", false), "Waiting for model 0.3s"));
  EXPECT_TRUE(contains(thought_panel_html(style, "", "0.3s", false), "class=\"tundrel-ai-thought\""));

  // Two leading spaces become two &nbsp;, since HTML would otherwise collapse them. Passing false,
  // as for a later part of an answer, leaves them unconverted.
  const std::string answer = answer_html(style, "  indented start");
  EXPECT_TRUE(contains(answer, "<div class=\"tundrel-ai-answer\"><p>&nbsp;&nbsp;indented start")) << answer;
  EXPECT_FALSE(contains(answer_html(style, "  later part", false), "&nbsp;"));
}

TEST_F(ChatHtmlTest, TurnLinks) {
  struct Case {
    TurnLinks links;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The first flag decides whether there is a copy link, the second whether it reads "Copied".
  // Without a copy link the separator " · " must go as well, or the row would start with it.
  const Case cases[] = {
      {{"turn_1", true, false, "Try again"},
       {"href=\"ai_action:copy:turn_1\"", ">Copy</a> · <a", "href=\"ai_action:retry:turn_1\"", ">Try again</a>",
        "font-size: 11px", "opacity: 0.75", "margin-top: 4px"},
       {"Copied"}},
      {{"turn_2", true, true, "Try again"}, {">Copied</a>"}, {">Copy</a>"}},
      {{"turn_3", false, false, "Retry"}, {">Retry</a>"}, {"ai_action:copy", " · "}},
  };
  for (const Case& c : cases) {
    const std::string html = turn_links_html(style, c.links);
    for (const auto& p : c.present) EXPECT_TRUE(contains(html, p)) << c.links.turn_id << " lacks " << p << ": " << html;
    for (const auto& a : c.absent) EXPECT_FALSE(contains(html, a)) << c.links.turn_id << " has " << a << ": " << html;
  }
}

TEST_F(ChatHtmlTest, DetailBlocks) {
  std::string ten;
  // Every line ends in a newline, yet the expected count is 10, not 11: the final newline opens no
  // further line.
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string content;
    bool collapsed;
    int preview;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"two lines within the preview", "a\nb", true, 3, {"a<br>b"}, {"Expand", "Collapse"}},
      {"ten lines, three shown", ten, true, 3,
       {"&#9660; Expand (10 lines)", "line 1<br>line 2<br>line 3</td>"}, {"line 4", "Collapse"}},
      {"no preview: the link alone", ten, true, 0, {"&#9660; Expand (10 lines)"}, {"line 1", "<table"}},
      {"expanded: everything, scrolled", ten, false, 3,
       {"&#9650; Collapse", "line 10", "max-height: 300px", "white-space: pre-wrap"}, {"Expand"}},
      {"markup in details is text", "<b>x</b>", true, 3, {"&lt;b&gt;x&lt;/b&gt;"}, {"<b>"}},
  };
  for (const Case& c : cases) {
    const std::string html = collapsible_block_html(style, "toggle_details_4", c.content, c.collapsed, c.preview);
    for (const auto& p : c.present) EXPECT_TRUE(contains(html, p)) << c.name << " lacks " << p << ": " << html;
    for (const auto& a : c.absent) EXPECT_FALSE(contains(html, a)) << c.name << " has " << a << ": " << html;
  }
  EXPECT_TRUE(contains(collapsible_block_html(style, "toggle_details_4", ten, true, 3), "href=\"toggle_details_4\""));
  // The lines are "a", "b", an empty one and "c": blank lines inside count, the trailing newline
  // does not. Empty text still counts as one line.
  EXPECT_EQ(detail_lines("a\r\nb\n\nc\n").size(), 4u);
  EXPECT_EQ(detail_lines("").size(), 1u);
}

TEST_F(ChatHtmlTest, GrowingAnswersAreCutOnlyWhereNothingBeforeCanChange) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t from;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"no blank line yet", "one paragraph\nstill going", 0, 0},
      {"a blank line, then a new paragraph", "first\n\nsecond", 0, 7},
      {"the last of several cuts", "a\n\nb\n\nc", 0, 6},
      {"a blank line at the very end: nothing follows yet", "first\n\n", 0, 0},
      {"not inside fenced code", "```\ncode\n\nmore\n```\n", 0, 0},
      {"after the fence closes", "```\ncode\n\nmore\n```\n\nnext", 0, 20},
      {"tilde fences too", "~~~\nx\n\ny\n", 0, 0},
      {"an indented line may continue a list or code", "- item\n\n  continued", 0, 0},
      {"a list after a blank line may continue the list before", "- a\n\n- b", 0, 0},
      {"an ordered list likewise", "1. a\n\n2. b", 0, 0},
      {"a reference definition may change links above", "see [x]\n\n[x]: http://a", 0, 0},
      {"a heading starts a new block", "text\n\n# Title", 0, 6},
      {"from an earlier cut", "a\n\nb\n\nc", 3, 6},
      {"nothing after `from`", "a\n\nb", 3, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_stable_prefix(c.text, c.from), c.expected) << c.name;
}

TEST(ElapsedTextTest, Formats) {
  struct Case {
    double seconds;
    const char* tenths;
    const char* activity;
  };
  // 1.25 is exact in binary, so that row fixes the tie, which goes down to 1.2. The activity text
  // drops fractions and changes to minutes at 60 with two-digit seconds: 61.5 gives 1m 01s. It has
  // no hours, and negative times count as 0.
  const Case cases[] = {
      {0, "0.0s", "0s"},      {1.25, "1.2s", "1s"},  {59.9, "59.9s", "59s"}, {60, "60.0s", "1m 00s"},
      {61.5, "61.5s", "1m 01s"}, {3599, "3599.0s", "59m 59s"}, {3600, "3600.0s", "60m 00s"}, {-1, "0.0s", "0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seconds_text(c.seconds), c.tenths) << c.seconds;
    EXPECT_EQ(activity_elapsed_text(c.seconds), c.activity) << c.seconds;
  }
}

}  // namespace
}  // namespace tundrel
