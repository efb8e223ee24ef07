// The HTML of the AI chat: role headers, model text rendered from Markdown
// and styled, tool lines, the thinking line of a streamed reply, turn links
// and detail blocks. Every text that is not Markdown is escaped here; Markdown
// goes only through md_to_html, which keeps no raw HTML.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_gui/theme_colors.h"

namespace tundrel {

// Role names as the chat writes them.
inline constexpr std::string_view CHAT_ROLE_AGENT = "Agent";
inline constexpr std::string_view CHAT_ROLE_YOU = "You";
inline constexpr std::string_view CHAT_ROLE_TOOL = "Tool";
inline constexpr std::string_view CHAT_ROLE_SYSTEM = "System";

inline constexpr std::string_view CHAT_DETAILS_LINK_PREFIX = "toggle_details_";
inline constexpr std::string_view CHAT_ACTION_LINK_PREFIX = "ai_action:";
inline constexpr int CHAT_DEFAULT_PREVIEW_LINES = 3;

// The colours of the chat in one theme, from its tokens or the fallbacks.
struct ChatStyle {
  std::string role_agent, role_you, role_tool, role_system, role_muted;
  std::string panel_border, panel_header_bg, inline_code_bg, code_bg, code_text, link;
  // Detail boxes have fallbacks of their own (they are dark by default).
  std::string box_border, box_bg, box_text, box_link;
  std::string mono_family;
};
ChatStyle chat_style(std::optional<ThemeMode> mode = std::nullopt);

// The colour of a role name ("Agent", "You", "Tool", "System"; others muted).
const std::string& role_color(const ChatStyle& style, std::string_view role);

// & < > " ' as entities; line breaks stay as they are.
std::string escape_chat_text(std::string_view text);
// Escaped, with line breaks as <br>.
std::string escape_chat_lines(std::string_view text);

// "<br>" + role at weight 600, two no-break spaces and the time (hh:mm:ss) muted at 12 px.
std::string full_role_header_html(const ChatStyle& style, std::string_view role, std::string_view time_text);
// The role at weight 600 and a space.
std::string compact_role_header_html(const ChatStyle& style, std::string_view role);

// md_to_html of the text with the chat's styles on tables, code, links and quotes.
std::string chat_markdown_html(const ChatStyle& style, std::string_view markdown);
// md_to_html of the text without the line breaks between tags, unstyled.
std::string chat_markdown_body(std::string_view markdown);
// The styles added to HTML as md_to_html writes it.
std::string style_markdown_html(const ChatStyle& style, std::string_view html);

// A tool line without Markdown: escaped, then **bold** made bold and the
// backquotes of each `pair` dropped.
std::string tool_line_html(std::string_view text);

// The thinking line of a streamed reply: "Thinking 1.2s" and the thought text,
// or (frozen) only the label and time; "Waiting for model 0.3s" without thought.
std::string thought_panel_html(const ChatStyle& style, std::string_view thought, std::string_view elapsed_text,
                               bool frozen);
// A 4 px gap between the thinking line and the answer.
std::string stream_spacer_html();
// The answer (a part of it) inside the answer division. With `first`, leading
// blanks of the text are kept as no-break spaces at the start of its first paragraph.
std::string answer_html(const ChatStyle& style, std::string_view markdown, bool first = true);
// The same from the body of the text without its leading blanks (chat_markdown_body)
// and the number of leading blanks to keep.
std::string answer_html_of_body(const ChatStyle& style, std::string_view body, std::size_t leading_spaces);
// The number of blanks an answer starts with.
std::size_t leading_spaces(std::string_view markdown);

// The links after a finished turn.
struct TurnLinks {
  std::string turn_id;
  bool include_copy = true;
  bool copied = false;
  std::string retry_label;
};
std::string turn_links_html(const ChatStyle& style, const TurnLinks& links);

// A detail block: collapsed with an expand link and a preview, or expanded
// with a collapse link and the whole text.
std::string collapsible_block_html(const ChatStyle& style, std::string_view block_id, std::string_view content,
                                   bool collapsed, int preview_lines);
// The lines of a detail block's text (at least one).
std::vector<std::string> detail_lines(std::string_view content);

// Where a growing Markdown text can be cut so that what comes before will not
// change as more text arrives: after a blank line, outside fenced code, before
// a line that starts a new unindented block. Gives the cut at or before the
// end (the byte offset where the next part starts), or `from` when there is none.
std::size_t markdown_stable_prefix(std::string_view text, std::size_t from);

}  // namespace tundrel
