/*
 * Builds style sheets from theme files whose `:root` blocks declare tokens that rules refer to as
 * var(--name). Declarations are parsed into a token map, and replace_token_references puts values
 * in place of references, in a bounded number of rounds because a value may hold references
 * itself. build_theme_stylesheet does this for a whole sheet and resolve_inline_fragment for a
 * short one; the cell style functions cache what they build. A call without a mode asks the
 * registered probe, so registration has to come first. File texts, resolved tokens and cell styles
 * are shared by the whole process.
 */
#include "app_gui/theme_tokens.h"

#include <iostream>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "app_gui/resources.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// Constant-initialised: null before any static object of the program is built.
ThemeModeProbe mode_probe = nullptr;


// The declaration check and the reference search share this test, so a name that can be declared
// can also be referenced.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}


// Index just past a quoted string that starts at `i`.
std::size_t skip_quoted(std::string_view s, std::size_t i) {
  // The opening quote at `i` decides the closing one. A backslash skips the character after it, so
  // an escaped quote does not end the string. Without a closing quote, the rest of the text counts
  // as quoted.
  char quote = s[i];
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == quote) return i + 1;
  }
  return s.size();
}

// Index just past a comment that starts at `i`.
std::size_t skip_comment(std::string_view s, std::size_t i) {
  std::size_t end = s.find("*/", i + 2);
  return end == std::string_view::npos ? s.size() : end + 2;
}

// compare stops at the end of the text, so a slash as the last character does not match.
bool comment_at(std::string_view s, std::size_t i) { return s.compare(i, 2, "/*") == 0; }

// Offsets into the text given to find_root_blocks. body_end is the text size when the closing
// brace is missing.
struct RootBlock {
  std::size_t start;       // the ':' of ":root"
  std::size_t body_begin;  // just past '{'
  std::size_t body_end;    // the closing '}'
};

// Every ":root { ... }" outside comments and quotes.
std::vector<RootBlock> find_root_blocks(std::string_view s) {
  std::vector<RootBlock> blocks;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (comment_at(s, i)) {
      i = skip_comment(s, i);
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_quoted(s, i);
      continue;
    }
    // The test of the next character keeps ":rooted" and ":root-x" out. Only white space may stand
    // before the '{'; otherwise the text is left as an ordinary rule.
    if (c == ':' && s.compare(i, 5, ":root") == 0 && (i + 5 == s.size() || !is_name_char(s[i + 5]))) {
      std::size_t j = i + 5;
      while (j < s.size() && is_ascii_space(s[j])) ++j;
      if (j < s.size() && s[j] == '{') {
        std::size_t k = j + 1;
        // Quotes and comments are skipped inside the body too, so a '}' within them does not end
        // the block.
        while (k < s.size() && s[k] != '}') {
          if (comment_at(s, k))
            k = skip_comment(s, k);
          else if (s[k] == '"' || s[k] == '\'')
            k = skip_quoted(s, k);
          else
            ++k;
        }
        blocks.push_back({i, j + 1, std::min(k, s.size())});
        i = k < s.size() ? k + 1 : s.size();
        continue;
      }
    }
    ++i;
  }
  return blocks;
}

// Appends to `out`, so several blocks add up in text order. A piece that is not a usable token
// declaration is passed over and reading goes on with the next.
void parse_block_body(std::string_view body, ThemeDeclarations& out) {
  std::size_t i = 0;
  while (i < body.size()) {
    // One declaration: up to a ';' outside quotes, parentheses and comments.
    std::string decl;
    // Keeps a ';' within parentheses in the value, as in url(data:image/png;base64,AA). A stray
    // ')' must not take the count below zero, or no later ';' at the outer level would end the
    // declaration.
    int depth = 0;
    while (i < body.size()) {
      char c = body[i];
      if (comment_at(body, i)) {
        i = skip_comment(body, i);
        decl += ' ';
        continue;
      }
      if (c == '"' || c == '\'') {
        std::size_t end = skip_quoted(body, i);
        decl.append(body.substr(i, end - i));
        i = end;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      if (c == ';' && depth == 0) {
        ++i;
        break;
      }
      decl += c;
      ++i;
    }
    std::string_view d = trim_ascii_space(decl);
    // The first colon splits name and value; later ones, as in a URL, belong to the value.
    std::size_t colon = d.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim_ascii_space(d.substr(0, colon));
    std::string_view value = trim_ascii_space(d.substr(colon + 1));
    if (name.substr(0, 2) != "--") continue;
    name.remove_prefix(2);
    if (name.empty() || value.empty()) continue;
    bool valid = true;
    for (char c : name) valid = valid && is_name_char(c);
    if (!valid) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
}

ThemeTokens to_map(const ThemeDeclarations& declarations) {
  ThemeTokens map;
  // A name declared twice keeps its last value, which lets `extra` override the theme file in
  // build_theme_stylesheet.
  for (const auto& [name, value] : declarations) map[name] = value;
  return map;
}

const char* theme_file_name(ThemeMode mode) { return mode == ThemeMode::Dark ? "dark.qss" : "light.qss"; }

std::string declaration_block(const ThemeDeclarations& declarations, const ThemeDeclarations& extra) {
  // This text is parsed again by resolve_stylesheet_tokens, so a value must not hold a bare ';' or
  // '}'.
  std::string out = ":root {\n";
  for (const auto* list : {&declarations, &extra})
    for (const auto& [name, value] : *list) out += "  --" + name + ": " + value + ";\n";
  out += "}\n";
  return out;
}

// One mutex guards both maps.
struct CellStyleCaches {
  std::mutex mutex;
  std::map<std::tuple<std::string, bool, ThemeMode>, std::string> occupied;
  std::map<std::pair<bool, ThemeMode>, std::string> empty;
};

CellStyleCaches& cell_style_caches() {
  static CellStyleCaches caches;
  return caches;
}

}  // namespace

ThemeModeProbeRegistration::ThemeModeProbeRegistration(ThemeModeProbe probe) {
  // The pointer is read without a lock, so registration must be over before other threads ask for
  // the mode.
  if (mode_probe) throw std::logic_error("the theme mode probe is registered once");
  mode_probe = probe;
}

ThemeMode current_theme_mode() { return mode_probe ? mode_probe() : ThemeMode::Dark; }

ThemeMode theme_mode_or_current(std::optional<ThemeMode> mode) { return mode ? *mode : current_theme_mode(); }

ThemeMode theme_mode_from_setting(std::string_view setting) {
  // The match is exact: "Light" or an empty setting gives Dark.
  return setting == "light" ? ThemeMode::Light : ThemeMode::Dark;
}

ThemeDeclarations parse_theme_declarations(std::string_view text) {
  ThemeDeclarations out;
  for (const RootBlock& block : find_root_blocks(text))
    parse_block_body(text.substr(block.body_begin, block.body_end - block.body_begin), out);
  return out;
}

std::string remove_root_blocks(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (const RootBlock& block : find_root_blocks(text)) {
    out.append(text.substr(pos, block.start - pos));
    // Steps over the closing brace, and the loop below over the white space after it, so a removed
    // block leaves no blank lines. The minimum covers an unclosed block, whose body_end is already
    // the text size.
    pos = std::min(block.body_end + 1, text.size());
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
  }
  out.append(text.substr(pos));
  return out;
}

// Makes one pass. Inserted values are not searched again, so nested references wait for the
// caller's next round and a self-reference cannot loop here. The result is true when at least one
// reference was replaced; otherwise `text` is untouched.
bool replace_token_references(std::string& text, const ThemeTokens& values) {
  static constexpr std::string_view open = "var(--";
  if (text.find(open) == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(open, pos);
    if (at == std::string::npos) break;
    std::size_t name_begin = at + open.size();
    std::size_t name_end = name_begin;
    while (name_end < text.size() && is_name_char(text[name_end])) ++name_end;
    // Not a plain reference, for example var(--x, red). The opening is copied and the search
    // resumes right behind it, so in "var(--var(--a)" the inner reference is still found.
    if (name_end == name_begin || name_end >= text.size() || text[name_end] != ')') {
      out.append(text, pos, name_begin - pos);
      pos = name_begin;
      continue;
    }
    auto it = values.find(std::string_view(text).substr(name_begin, name_end - name_begin));
    out.append(text, pos, at - pos);
    if (it == values.end()) {
      // An unknown name is copied as it stands and does not count as a change.
      out.append(text, at, name_end + 1 - at);
    } else {
      out.append(it->second);
      changed = true;
    }
    pos = name_end + 1;
  }
  if (!changed) return false;
  out.append(text, pos, std::string::npos);
  text.swap(out);
  return true;
}

ThemeTokens resolve_token_map(const ThemeDeclarations& declarations, int rounds) {
  // Each round puts the declared values in, so a round goes one level deeper
  // whatever the order of the declarations.
  const ThemeTokens declared = to_map(declarations);
  ThemeTokens current = declared;
  // With a = var(--b), b = var(--c) and c = 1, the first round gives a = var(--c) and b = 1, the
  // second a = 1, and the third changes nothing and ends the loop. Tokens that refer to each other
  // in a circle are stopped by `rounds` and keep a reference.
  for (int round = 0; round < rounds; ++round) {
    bool changed = false;
    // The call stands before `|| changed`; the other way round, entries after the first change
    // would be skipped in that round.
    for (auto& entry : current) changed = replace_token_references(entry.second, declared) || changed;
    if (!changed) break;
  }
  return current;
}

std::string resolve_stylesheet_tokens(std::string_view stylesheet) {
  // Values are collected from the whole sheet before its blocks are removed, so a rule may use a
  // token declared further down.
  ThemeTokens values = to_map(parse_theme_declarations(stylesheet));
  std::string out = remove_root_blocks(stylesheet);
  for (int round = 0; round < STYLESHEET_RESOLVE_ROUNDS; ++round) {
    std::string before = out;
    replace_token_references(out, values);
    // Compares texts instead of using the return value, because a token defined as itself reports
    // a replacement although the text stays the same.
    if (out == before) break;
  }
  return out;
}

std::string fill_typography_placeholders(std::string_view text) {
  static const std::pair<const char*, int> constants[] = {
      {"FONT_SIZE_CELL", FONT_SIZE_CELL},
      {"FONT_SIZE_MONO", FONT_SIZE_MONO},
      {"FONT_SIZE_XS", FONT_SIZE_XS},
      {"FONT_SIZE_SM", FONT_SIZE_SM},
      {"FONT_SIZE_MD", FONT_SIZE_MD},
      {"FONT_SIZE_LG", FONT_SIZE_LG},
      {"FONT_SIZE_XL", FONT_SIZE_XL},
      {"FONT_SIZE_XXL", FONT_SIZE_XXL},
      {"FONT_POINT_SIZE", FONT_POINT_SIZE},
      {"FONT_WEIGHT_NORMAL", FONT_WEIGHT_NORMAL},
      {"FONT_WEIGHT_MEDIUM", FONT_WEIGHT_MEDIUM},
      {"FONT_WEIGHT_SEMIBOLD", FONT_WEIGHT_SEMIBOLD},
      {"FONT_WEIGHT_BOLD", FONT_WEIGHT_BOLD},
  };
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Braces of ordinary rules pass through here too. In "QLabel { font-size: {FONT_SIZE_MD}px; }"
    // the first '{' pairs with the placeholder's '}' and matches no constant, so that brace alone
    // is copied. The search resumes behind it, finds the placeholder and writes 13.
    std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open + 1);
    out.append(text.substr(pos, open - pos));
    if (close != std::string_view::npos) {
      std::string_view name = text.substr(open + 1, close - open - 1);
      bool replaced = false;
      for (const auto& [constant, value] : constants) {
        if (name == constant) {
          out += std::to_string(value);
          replaced = true;
          break;
        }
      }
      if (replaced) {
        pos = close + 1;
        continue;
      }
    }
    out += '{';
    pos = open + 1;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

const std::string& theme_file_text(std::string_view file_name) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> files;
  // Held during the read as well, so threads asking for the same file read it once. The returned
  // references stay valid because std::map does not move its entries and none is erased.
  std::lock_guard<std::mutex> lock(mutex);
  auto it = files.find(file_name);
  if (it != files.end()) return it->second;
  std::optional<std::string> text = read_resource_text("assets/qss/" + std::string(file_name));
  if (!text) std::cerr << "warning: theme file " << file_name << " cannot be read\n";
  // A failed read is stored as an empty text, so the warning comes once per file and later calls
  // do not try again.
  return files.emplace(std::string(file_name), text.value_or(std::string())).first->second;
}

const ThemeTokens& get_theme_tokens(std::optional<ThemeMode> mode) {
  // The first call resolves both themes, whichever is asked for, and the maps stay fixed from then
  // on.
  static const ThemeTokens dark = resolve_token_map(parse_theme_declarations(theme_file_text("dark.qss")));
  static const ThemeTokens light = resolve_token_map(parse_theme_declarations(theme_file_text("light.qss")));
  return theme_mode_or_current(mode) == ThemeMode::Dark ? dark : light;
}

std::string resolve_theme_token(std::string_view name, std::optional<ThemeMode> mode, std::string_view fallback) {
  std::string_view key = trim_ascii_space(name);
  // The name may come with or without its dashes: " --accent " and "accent" find the same token.
  if (key.substr(0, 2) == "--") key.remove_prefix(2);
  if (key.empty()) return std::string(fallback);
  const ThemeTokens& tokens = get_theme_tokens(mode);
  auto it = tokens.find(key);
  return it == tokens.end() ? std::string(fallback) : it->second;
}

std::string build_theme_stylesheet(ThemeMode mode, const ThemeDeclarations& extra) {
  std::string sheet = declaration_block(parse_theme_declarations(theme_file_text(theme_file_name(mode))), extra);
  // Placeholders are filled in common.qss alone; one in a theme file or in `extra` stays as it is.
  // Tokens are resolved last, over the joined text.
  sheet += fill_typography_placeholders(theme_file_text("common.qss"));
  return resolve_stylesheet_tokens(sheet);
}

std::string resolve_inline_fragment(std::string_view fragment, std::optional<ThemeMode> mode) {
  const ThemeTokens& tokens = get_theme_tokens(mode);
  std::string out(fragment);
  // The tokens come already resolved, so one replacing pass is normally enough and the next one
  // ends the loop. The bound matters for circular tokens.
  for (int round = 0; round < STYLESHEET_RESOLVE_ROUNDS; ++round)
    if (!replace_token_references(out, tokens)) break;
  return out;
}

std::string cell_occupied_style(std::string_view color, bool selected, std::optional<ThemeMode> mode) {
  // The mode is settled once, so the key and the style built for it belong to the same theme even
  // if the current mode changes meanwhile.
  ThemeMode m = theme_mode_or_current(mode);
  CellStyleCaches& caches = cell_style_caches();
  auto key = std::make_tuple(std::string(color), selected, m);
  {
    // The lock is released before the style is built. Two threads may then build the same style;
    // emplace keeps the first, and both texts are equal.
    std::lock_guard<std::mutex> lock(caches.mutex);
    auto it = caches.occupied.find(key);
    if (it != caches.occupied.end()) return it->second;
  }
  const std::string tint = color_hex(cell_tint(color, m));
  // The text colour is chosen against the tint, since that is what lies behind the text, not the
  // full cell colour.
  const std::string text = pick_contrasting_text_color(tint);
  const std::string border = selected ? "1px solid var(--cell-occupied-hairline)" : "1px solid transparent";
  // A selected cell repeats its border, so hovering does not change it.
  const std::string hover = selected ? border : "2px solid var(--accent)";
  std::string style = "QPushButton { background-color: " + tint + "; color: " + text + "; border: " + border +
                      "; border-radius: 3px; font-weight: 500; padding: 1px; }\n"
                      "QPushButton:hover { border: " +
                      hover + "; }\n";
  style = resolve_inline_fragment(style, m);
  std::lock_guard<std::mutex> lock(caches.mutex);
  // A full cache is emptied as a whole, which bounds its size without tracking use; styles are
  // rebuilt on demand.
  if (caches.occupied.size() >= CELL_OCCUPIED_STYLE_CACHE_LIMIT) caches.occupied.clear();
  caches.occupied.emplace(std::move(key), style);
  return style;
}

std::string cell_empty_style(bool selected, std::optional<ThemeMode> mode) {
  ThemeMode m = theme_mode_or_current(mode);
  CellStyleCaches& caches = cell_style_caches();
  // Two flags and two modes give four possible keys.
  auto key = std::make_pair(selected, m);
  {
    std::lock_guard<std::mutex> lock(caches.mutex);
    auto it = caches.empty.find(key);
    if (it != caches.empty.end()) return it->second;
  }
  std::string style;
  if (selected) {
    const std::string look =
        "background-color: var(--cell-empty-fresh-selected-bg); color: var(--cell-empty-fresh-selected-text); "
        "border: 1px solid transparent; border-radius: 3px; padding: 1px;";
    // Both states get the same look, so hovering does not change a selected empty cell.
    style = "QPushButton { " + look + " }\nQPushButton:hover { " + look + " }\n";
  } else {
    style =
        "QPushButton { background-color: transparent; color: var(--cell-empty-fresh-text); "
        "border: 1px dashed var(--cell-empty-fresh-border); border-radius: 3px; padding: 1px; }\n"
        "QPushButton:hover { border: 1px solid var(--border-strong); background-color: var(--background-raised); "
        "color: var(--text-weak); }\n";
  }
  style = resolve_inline_fragment(style, m);
  std::lock_guard<std::mutex> lock(caches.mutex);
  if (caches.empty.size() >= CELL_EMPTY_STYLE_CACHE_LIMIT) caches.empty.clear();
  caches.empty.emplace(key, style);
  return style;
}

void clear_cell_style_caches() {
  CellStyleCaches& caches = cell_style_caches();
  std::lock_guard<std::mutex> lock(caches.mutex);
  caches.occupied.clear();
  caches.empty.clear();
}

const std::vector<std::string> MONO_FONT_FAMILIES = {
    "Cascadia Mono", "Consolas",         "JetBrains Mono",       "SF Mono",        "Menlo",
    "Monaco",        "Source Code Pro",  "DejaVu Sans Mono",     "Noto Sans Mono CJK SC", "Sarasa Mono SC",
    "Microsoft YaHei UI", "Microsoft YaHei", "SimHei",           "SimSun",
};

// Must stay below MONO_FONT_FAMILIES: objects in one file are initialised in the order of their
// definitions, and this one reads the list. The text runs from 'Cascadia Mono' to 'SimSun',
// monospace; the last is a generic CSS family and must not be quoted.
const std::string MONO_FONT_CSS_FAMILY = [] {
  std::string out;
  for (const std::string& family : MONO_FONT_FAMILIES) out += "'" + family + "', ";
  return out + "monospace";
}();

}  // namespace tundrel
