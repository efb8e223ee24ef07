/*
 * Builds the HTML pieces of a chat: role headers, answers, tool lines, the thought panel, action
 * links and collapsible blocks. Colours are resolved into a ChatStyle, which the builders that
 * need them receive, so they keep no state of their own. Plain text is escaped before tags are put
 * around it, while Markdown is rendered first and has its styles written into the finished tags.
 * For text that is still growing, the last function finds how far it can be cut off at a block
 * boundary.
 */
#include "app_gui/ai/chat_html.h"

#include "app_gui/i18n.h"
#include "app_gui/markdown.h"
#include "app_gui/operation_sheet.h"
#include "app_gui/theme_tokens.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

constexpr std::string_view ROLE_FALLBACK = "#a3e635";

std::string token(std::string_view name, std::optional<ThemeMode> mode, std::string_view fallback) {
  return resolve_theme_token(name, mode, fallback);
}

// Inserts `attributes` into every opening tag `<name>` or `<name ...>`.
std::string add_to_tags(std::string_view html, std::string_view name, std::string_view attributes) {
  std::string out;
  out.reserve(html.size() + 64);
  const std::string open = "<" + std::string(name);
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = html.find(open, pos);
    if (hit == std::string_view::npos) break;
    const std::size_t after = hit + open.size();
    const char next = after < html.size() ? html[after] : '\0';
    // The name th is also the start of thead, so the next character must end the name. Other hits
    // are copied unchanged.
    if (next != '>' && next != ' ') {
      out.append(html.substr(pos, after - pos));
      pos = after;
      continue;
    }
    out.append(html.substr(pos, after - pos));
    out += ' ';
    out.append(attributes);
    pos = after;
  }
  out.append(html.substr(pos));
  return out;
}

// `<code>` not directly inside `<pre>` (md4c writes code blocks as
// `<pre><code>`): inline code.
std::string style_inline_code(std::string_view html, std::string_view style) {
  std::string out;
  out.reserve(html.size() + 64);
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = html.find("<code", pos);
    if (hit == std::string_view::npos) break;
    const std::size_t after = hit + 5;
    const char next = after < html.size() ? html[after] : '\0';
    // The exact match on a bare pre tag ties this to the order of steps in style_markdown_html.
    // The test of hit keeps substr from starting before the text.
    const bool in_pre = hit >= 5 && html.substr(hit - 5, 5) == "<pre>";
    out.append(html.substr(pos, after - pos));
    if ((next == '>' || next == ' ') && !in_pre) {
      out += " style=\"";
      out.append(style);
      out += '"';
    }
    pos = after;
  }
  out.append(html.substr(pos));
  return out;
}

// Escapes the address but takes the label as finished HTML, since some labels hold entities such
// as the arrows; the caller escapes plain ones. A size of 0 or less leaves the font size out.
std::string link_html(std::string_view href, std::string_view label, const std::string& color, int size_px) {
  std::string out = "<a href=\"" + escape_chat_text(href) + "\" style=\"color: " + color + ";";
  if (size_px > 0) out += " font-size: " + std::to_string(size_px) + "px;";
  out += " text-decoration: none;\">" + std::string(label) + "</a>";
  return out;
}

}  // namespace

ChatStyle chat_style(std::optional<ThemeMode> mode) {
  ChatStyle s;
  s.role_agent = token("chat-role-agent", mode, ROLE_FALLBACK);
  s.role_you = token("chat-role-you", mode, ROLE_FALLBACK);
  s.role_tool = token("chat-role-tool", mode, ROLE_FALLBACK);
  s.role_system = token("chat-role-system", mode, ROLE_FALLBACK);
  s.role_muted = token("chat-role-muted", mode, ROLE_FALLBACK);
  s.panel_border = token("chat-panel-border", mode, "rgba(0,0,0,0.08)");
  s.panel_header_bg = token("chat-panel-header-bg", mode, "#f5f5f5");
  s.inline_code_bg = token("chat-inline-code-bg", mode, "rgba(0,0,0,0.06)");
  s.code_bg = token("chat-code-bg", mode, "#f5f5f5");
  s.code_text = token("chat-code-text", mode, "#1e1e1e");
  s.link = token("chat-link", mode, "#2563eb");
  s.box_border = token("chat-panel-border", mode, "rgba(255,255,255,0.08)");
  s.box_bg = token("chat-panel-bg", mode, "#1f1f1f");
  s.box_text = token("chat-code-text", mode, "#c8c8c8");
  s.box_link = token("chat-link", mode, "#38bdf8");
  s.mono_family = MONO_FONT_CSS_FAMILY;
  return s;
}

// Returns a reference into style, so the style must outlive the result. An unknown role gets the
// muted colour.
const std::string& role_color(const ChatStyle& style, std::string_view role) {
  if (role == CHAT_ROLE_AGENT) return style.role_agent;
  if (role == CHAT_ROLE_YOU) return style.role_you;
  if (role == CHAT_ROLE_TOOL) return style.role_tool;
  if (role == CHAT_ROLE_SYSTEM) return style.role_system;
  return style.role_muted;
}

std::string escape_chat_text(std::string_view text) { return html_escape(text); }

std::string escape_chat_lines(std::string_view text) {
  // Escaping comes first, or the line break tags added below would turn into visible text. Windows
  // line ends are reduced before single ones, so they leave no carriage return in front of a
  // break.
  std::string escaped = escape_chat_text(text);
  escaped = replace_all_text(std::move(escaped), "\r\n", "\n");
  return replace_all_text(std::move(escaped), "\n", "<br>");
}

std::string full_role_header_html(const ChatStyle& style, std::string_view role, std::string_view time_text) {
  return "<br><span style=\"color: " + role_color(style, role) + "; font-weight: 600;\">" + escape_chat_text(role) +
         "</span>&nbsp;&nbsp;<span style=\"color: " + style.role_muted + "; font-size: 12px;\">" +
         escape_chat_text(time_text) + "</span>";
}

std::string compact_role_header_html(const ChatStyle& style, std::string_view role) {
  return "<span style=\"color: " + role_color(style, role) + "; font-weight: 600;\">" + escape_chat_text(role) +
         "</span> ";
}

std::string style_markdown_html(const ChatStyle& style, std::string_view html) {
  const std::string mono = "font-family: " + style.mono_family + ";";
  std::string out(html);
  out = add_to_tags(out, "table",
                    "border=\"1\" cellspacing=\"0\" cellpadding=\"4\" style=\"border-collapse: collapse; border-color: " +
                        style.panel_border + "; border-style: solid; margin: 4px 0;\"");
  out = add_to_tags(out, "th",
                    "style=\"background-color: " + style.panel_header_bg + "; font-weight: 600; text-align: left;\"");
  // Must come before the pre step: once pre has attributes, its code would no longer be recognised
  // as a block and would get the inline look too.
  out = style_inline_code(out, "background-color: " + style.inline_code_bg + "; " + mono +
                                   " font-size: 12px; padding: 0 3px;");
  out = add_to_tags(out, "pre",
                    "style=\"background-color: " + style.code_bg + "; color: " + style.code_text +
                        "; padding: 6px 8px; margin: 4px 0; " + mono + " font-size: 12px;\"");
  out = add_to_tags(out, "a", "style=\"color: " + style.link + ";\"");
  out = add_to_tags(out, "blockquote",
                    "style=\"border-left: 3px solid " + style.panel_border + "; margin: 4px 0; padding-left: 8px;\"");
  return out;
}

std::string chat_markdown_html(const ChatStyle& style, std::string_view markdown) {
  return style_markdown_html(style, chat_markdown_body(markdown));
}

// The result depends on the Markdown alone and holds no colours, so a caller can keep it and pass
// it to answer_html_of_body again with another style.
std::string chat_markdown_body(std::string_view markdown) {
  // The renderer ends block tags with line breaks, which the rich-text
  // import would show as trailing blanks; code keeps its own (no tag ends a
  // line inside code, since its text is escaped).
  std::string html = replace_all_text(md_to_html(markdown), ">\n<", "><");
  while (!html.empty() && (html.back() == '\n' || html.back() == ' ')) html.pop_back();
  return html;
}

std::string tool_line_html(std::string_view text) {
  // Escaped first, so the bold tags added below stay tags. As an example, **Run** `ls` becomes a
  // bold Run followed by a plain ls.
  const std::string escaped = escape_chat_lines(text);
  std::string bold;
  bold.reserve(escaped.size() + 16);
  std::size_t pos = 0;
  while (true) {
    std::size_t open = escaped.find("**", pos);
    if (open == std::string::npos) break;
    std::size_t close = escaped.find("**", open + 2);
    if (close == std::string::npos) break;
    bold.append(escaped, pos, open - pos);
    bold += "<b>";
    bold.append(escaped, open + 2, close - open - 2);
    bold += "</b>";
    pos = close + 2;
  }
  bold.append(escaped, pos, std::string::npos);

  // Second pass over the result of the first: backtick pairs are removed and their content kept
  // without styling. In both passes a marker without a partner ends the loop and stays in the
  // text.
  std::string out;
  out.reserve(bold.size());
  pos = 0;
  while (true) {
    std::size_t open = bold.find('`', pos);
    if (open == std::string::npos) break;
    std::size_t close = bold.find('`', open + 1);
    if (close == std::string::npos) break;
    out.append(bold, pos, open - pos);
    out.append(bold, open + 1, close - open - 1);
    pos = close + 1;
  }
  out.append(bold, pos, std::string::npos);
  return out;
}

std::string thought_panel_html(const ChatStyle& style, std::string_view thought, std::string_view elapsed_text,
                               bool frozen) {
  std::string out = "<p class=\"tundrel-ai-thought\" style=\"margin-top: 2px; margin-bottom: 2px; color: " +
                    style.role_muted + "; font-size: 12px;\">";
  if (!thought.empty()) {
    out += escape_chat_text(tr("ai.streamThinking", "Thinking")) + " " + escape_chat_text(elapsed_text);
    if (!frozen) out += "<br>" + escape_chat_lines(thought);
  } else {
    out += escape_chat_text(tr("ai.streamWaiting", "Waiting for model")) + " " + escape_chat_text(elapsed_text);
  }
  out += "</p>";
  return out;
}

std::string stream_spacer_html() { return "<p style=\"margin: 0; font-size: 4px; line-height: 4px;\">&nbsp;</p>"; }

std::size_t leading_spaces(std::string_view markdown) {
  std::size_t n = 0;
  while (n < markdown.size() && markdown[n] == ' ') ++n;
  return n;
}

std::string answer_html_of_body(const ChatStyle& style, std::string_view body, std::size_t leading) {
  std::string html = style_markdown_html(style, body);
  if (leading > 0) {
    std::string spaces;
    for (std::size_t i = 0; i < leading; ++i) spaces += "&nbsp;";
    // HTML would collapse plain spaces, hence the non-breaking ones. style_markdown_html leaves p
    // tags alone, so the bare tag can still be found, and 3 is its length. A body without a
    // paragraph, such as a lone code block, gets the spaces at the front.
    std::size_t p = html.find("<p>");
    if (p != std::string::npos)
      html.insert(p + 3, spaces);
    else
      html.insert(0, spaces);
  }
  return "<div class=\"tundrel-ai-answer\">" + html + "</div>";
}

std::string answer_html(const ChatStyle& style, std::string_view markdown, bool first) {
  // Leading spaces are cut off before rendering, since four of them would make Markdown read the
  // line as a code block, and come back as non-breaking ones. When first is false they stay in the
  // text given to the renderer.
  const std::size_t leading = first ? leading_spaces(markdown) : 0;
  return answer_html_of_body(style, chat_markdown_body(markdown.substr(leading)), leading);
}

std::string turn_links_html(const ChatStyle& style, const TurnLinks& links) {
  std::string out = "<p style=\"font-size: 11px; opacity: 0.75; margin-top: 4px; margin-bottom: 2px; color: " +
                    style.role_muted + ";\">";
  bool any = false;
  if (links.include_copy) {
    const std::string label =
        links.copied ? tr("ai.actionCopiedInline", "Copied") : tr("ai.actionCopy", "Copy");
    // The address is the prefix, the action and the turn id, so id 7 gives copy:7 after the
    // prefix; whoever handles the click has to take it apart in the same way.
    out += link_html(std::string(CHAT_ACTION_LINK_PREFIX) + "copy:" + links.turn_id, escape_chat_text(label),
                     style.link, 11);
    any = true;
  }
  if (!links.retry_label.empty()) {
    if (any) out += " · ";
    out += link_html(std::string(CHAT_ACTION_LINK_PREFIX) + "retry:" + links.turn_id,
                     escape_chat_text(links.retry_label), style.link, 11);
  }
  out += "</p>";
  return out;
}

// Gives at least one line, as empty content yields a single empty string. Line ends at the end are
// dropped, so a and b followed by two line ends count as 2 lines, while blank lines in between are
// kept.
std::vector<std::string> detail_lines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::string text = replace_all_text(std::string(content), "\r\n", "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The block id becomes the link's address. With 10 lines and a preview of 3, the collapsed form is
// a box with an "Expand (10 lines)" link and the first three lines; a preview of 0 or less shows
// the link alone. When all lines fit into the preview, they are shown without a link.
std::string collapsible_block_html(const ChatStyle& style, std::string_view block_id, std::string_view content,
                                   bool collapsed, int preview_lines) {
  const std::vector<std::string> lines = detail_lines(content);
  const std::size_t n = lines.size();
  const std::size_t p = preview_lines > 0 ? static_cast<std::size_t>(preview_lines) : 0;
  auto box = [&](const std::string& inner, bool scrolled) {
    std::string cell_style = "padding: 6px 8px; font-family: " + style.mono_family + "; font-size: 13px; color: " +
                             style.box_text + "; white-space: pre-wrap;";
    if (scrolled) cell_style += " max-height: 300px; overflow-y: auto;";
    return "<table width=\"100%\" border=\"1\" cellspacing=\"0\" cellpadding=\"6\" bgcolor=\"" + style.box_bg +
           "\" style=\"border-collapse: collapse; border-style: solid; border-color: " + style.box_border +
           "; border-radius: 4px; background-color: " + style.box_bg + "; margin: 2px 0;\"><tr><td style=\"" +
           cell_style + "\">" + inner + "</td></tr></table>";
  };
  auto joined = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < n; ++i) {
      if (i) out += "<br>";
      out += escape_chat_text(lines[i]);
    }
    return out;
  };
  if (!collapsed) {
    const std::string link = link_html(block_id, "&#9650; Collapse", style.box_link, 12);
    return "<p style=\"margin: 2px 0;\">" + link + "</p>" + box(joined(n), true);
  }
  if (n > p) {
    const std::string link =
        link_html(block_id, "&#9660; Expand (" + std::to_string(n) + " lines)", style.box_link, 12);
    if (p == 0) return "<p style=\"margin: 2px 0;\">" + link + "</p>";
    return box(link + "<br>" + joined(p), false);
  }
  return box(joined(p), false);
}

// Returns the start of the last block that can be split off from what is before it, or from if
// there is none. The scan begins with no fence open, so from must lie at a block start outside a
// code fence. For "Hi", a blank line and "Next", with from 0, the result is 4, the start of
// "Next", even while that line is still growing.
std::size_t markdown_stable_prefix(std::string_view text, std::size_t from) {
  std::size_t cut = from;
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  bool blank_before = false;
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool complete = end != std::string_view::npos;
    if (!complete) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Otherwise an empty line ending in CRLF would hold a carriage return and not count as blank.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t indent = 0;
    while (indent < line.size() && line[indent] == ' ') ++indent;
    std::string_view body = line.substr(indent);
    const bool blank = body.find_first_not_of(" \t") == std::string_view::npos;

    // A cut needs an unindented line after a blank one, as an indented line may still belong to a
    // list item above.
    if (!in_fence && !blank && blank_before && indent == 0 && pos > from) {
      const char c = body[0];
      bool list_marker = false;
      if ((c == '-' || c == '*' || c == '+') && body.size() > 1 && (body[1] == ' ' || body[1] == '\t'))
        list_marker = true;
      // Digits count as a list marker with a dot or closing bracket right behind them: "12. x"
      // does, "2024 x" does not. A line that starts with 1.5 is taken for a list too, which only
      // delays the cut.
      if (c >= '0' && c <= '9') {
        std::size_t k = 0;
        while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k;
        if (k < body.size() && (body[k] == '.' || body[k] == ')')) list_marker = true;
      }
      // A list after a blank line may continue the list before it; a
      // reference definition may change links above it.
      if (!list_marker && c != '[' && c != '\t') cut = pos;
    }
    if (!complete) break;  // the last line is still growing
    if (indent <= 3 && body.size() >= 3 && (body[0] == '`' || body[0] == '~')) {
      std::size_t k = 0;
      while (k < body.size() && body[k] == body[0]) ++k;
      // Three or more of one character open a fence. To close it, a line needs the same character,
      // at least as many of them and nothing but blanks behind, so three backticks inside a fence
      // of four are content.
      if (k >= 3) {
        if (!in_fence) {
          in_fence = true;
          fence_char = body[0];
          fence_len = k;
        } else if (body[0] == fence_char && k >= fence_len &&
                   body.substr(k).find_first_not_of(" \t") == std::string_view::npos) {
          in_fence = false;
        }
      }
    }
    blank_before = blank && !in_fence;
    pos = end + 1;
  }
  return cut;
}

}  // namespace tundrel
