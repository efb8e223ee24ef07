#include "app_gui/markdown.h"

#include <md4c-html.h>

#include <cctype>

namespace tundrel {

namespace {

void append_output(const MD_CHAR* text, MD_SIZE size, void* userdata) {
  static_cast<std::string*>(userdata)->append(text, size);
}

// The few entities md4c writes into attributes, and numeric ones.
std::string decode_attribute(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '&') {
      out += value[i];
      continue;
    }
    std::size_t semi = value.find(';', i);
    if (semi == std::string_view::npos) {
      out += value[i];
      continue;
    }
    std::string_view name = value.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (!name.empty() && name[0] == '#') {
      unsigned long code = 0;
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      for (std::size_t k = hex ? 2 : 1; k < name.size(); ++k) {
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(name[k]))
                                                                        ? name[k] - '0'
                                                                        : (std::tolower(name[k]) - 'a' + 10));
        if (code > 0x10FFFF) break;
      }
      // Only the ASCII range can spell a scheme; anything else blocks it.
      out += code < 0x80 ? static_cast<char>(code) : '?';
    } else {
      out += '?';
    }
    i = semi;
  }
  return out;
}

// Rewrites the value of every `attr="..."` that is not a safe address.
void neutralise_attribute(std::string& html, std::string_view attr, std::string_view replacement) {
  std::string open(" ");  // built in steps: GCC 12 warns falsely (-Wrestrict) on a chain of +
  open.append(attr).append("=\"");
  std::size_t pos = 0;
  while ((pos = html.find(open, pos)) != std::string::npos) {
    std::size_t begin = pos + open.size();
    std::size_t end = html.find('"', begin);
    if (end == std::string::npos) break;
    if (!is_safe_link_url(std::string_view(html).substr(begin, end - begin))) {
      html.replace(begin, end - begin, replacement);
      end = begin + replacement.size();
    }
    pos = end + 1;
  }
}

}  // namespace

bool is_safe_link_url(std::string_view url) {
  std::string decoded = decode_attribute(url);
  // Browsers skip leading blanks and control characters before a scheme.
  std::size_t start = 0;
  while (start < decoded.size() && static_cast<unsigned char>(decoded[start]) <= 0x20) ++start;
  std::string scheme;
  for (std::size_t i = start; i < decoded.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(decoded[i]);
    if (c == ':') {
      for (const char* allowed : {"http", "https", "mailto", "ftp", "file", "tel"})
        if (scheme == allowed) return true;
      return false;
    }
    if (c == '/' || c == '?' || c == '#') return true;  // relative
    if (c < 0x20 || c == 0x7f) continue;               // ignored inside a scheme by browsers
    scheme += static_cast<char>(std::tolower(c));
  }
  return true;
}

std::string md_to_html(std::string_view markdown) {
  if (markdown.empty()) return "";
  std::string html;
  html.reserve(markdown.size() * 2);
  const unsigned parser_flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_NOHTML;
  if (md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), append_output, &html, parser_flags,
              MD_HTML_FLAG_SKIP_UTF8_BOM) != 0) {
    // md4c fails only when out of memory; show the text rather than nothing.
    html.clear();
    html += "<p>";
    for (char c : markdown) {
      switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        case '"': html += "&quot;"; break;
        default: html += c;
      }
    }
    html += "</p>\n";
    return html;
  }
  neutralise_attribute(html, "href", "#");
  neutralise_attribute(html, "src", "");
  return html;
}

}  // namespace tundrel
