// Markdown to HTML for the AI chat and the help texts (md4c: CommonMark with
// tables, fenced code and strikethrough). Raw HTML in the input is shown as
// text, and links or images whose address could run script lose it.
#pragma once

#include <string>
#include <string_view>

namespace tundrel {

// "" for empty text.
std::string md_to_html(std::string_view markdown);

// True when a link address (as written in HTML, entities allowed) is relative
// or uses http, https, mailto, ftp, file or tel.
bool is_safe_link_url(std::string_view url);

}  // namespace tundrel
