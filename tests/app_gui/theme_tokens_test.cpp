/*
 * Follows theme data from style sheet text to finished styles. Declarations are parsed out of
 * :root blocks into an ordered list, references between them are resolved in a bounded number of
 * rounds, and the resulting tokens and typography numbers are substituted into the application
 * sheet and the cell styles. The early tests feed small hand-written inputs to one step at a time;
 * the later ones run on the real theme data for both modes. Where no mode is passed, the result
 * rests on the current theme being dark, which holds because no application object is created
 * here.
 */
#include "app_gui/theme_tokens.h"

#include <gtest/gtest.h>

#include <regex>

namespace tundrel {
namespace {

// The token names the panes ask for; both themes must define every one with a
// value that is fully resolved.
const char* const VOCABULARY[] = {
    "accent", "cell-selected-border", "cell-occupied-hairline", "cell-empty-fresh-text", "cell-empty-fresh-border",
    "cell-empty-fresh-selected-bg", "cell-empty-fresh-selected-text", "border-strong", "background-raised",
    "text-weak", "marker-add", "marker-takeout", "marker-edit", "marker-move", "status-success", "status-warning",
    "status-error", "status-muted", "text-muted", "text-strong", "primary-btn-text", "icon-default",
    "icon-on-primary", "icon-on-danger", "indicator-active", "badge-bg", "watermark-tint", "chat-panel-bg",
    "chat-panel-header-bg", "chat-panel-border", "chat-link", "chat-code-bg", "chat-code-text",
    "chat-inline-code-bg", "chat-role-agent", "chat-role-you", "chat-role-tool", "chat-role-system",
    "chat-role-muted",
};

// ctest runs each test in its own process; run alone, this one sees no widget layer.
TEST(ThemeTokensTest, WithoutAnApplicationTheCurrentThemeIsDark) {
  EXPECT_EQ(current_theme_mode(), ThemeMode::Dark);
  // An explicit mode wins over the current theme, which the line above has just shown to be dark.
  EXPECT_EQ(theme_mode_or_current(ThemeMode::Light), ThemeMode::Light);
  EXPECT_EQ(theme_mode_from_setting("light"), ThemeMode::Light);
  // Only the exact lower-case word selects the light theme. "Light" and "auto" fall back to dark
  // like any other text, so matching is case-sensitive and there is no automatic choice.
  for (const char* setting : {"dark", "", "Light", "auto"})
    EXPECT_EQ(theme_mode_from_setting(setting), ThemeMode::Dark) << setting;
}

TEST(ThemeTokensTest, DeclarationsComeOnlyFromRootBlocks) {
  // Each line probes one parsing rule: a semicolon inside a comment or a quoted url does not end a
  // declaration, spaces around the name and value are trimmed, and a missing value, a missing "--"
  // or a space in the name drops the entry. ":rooted" must not pass for ":root", and the last
  // block shows that the closing brace can end a declaration without a semicolon.
  const std::string sheet = R"(
    QWidget { --outside: #111111; color: red; }
    :root {
      --a: #010203;   /* a comment; with a semicolon */
      --b :  var(--a) ;
      --url: url("/tmp/a;b.svg");
      --rgba: rgba(1, 2, 3, 0.5);
      --empty: ;
      no-dashes: #222222;
      --bad name: #333333;
      --a: #040506;
    }
    :rooted { --not-root: 1; }
    :root{--last:x}
  )";
  ThemeDeclarations decls = parse_theme_declarations(sheet);
  // The result is a list in source order, not a map, so both declarations of "a" are kept.
  ThemeDeclarations expected = {{"a", "#010203"},
                                {"b", "var(--a)"},
                                {"url", "url(\"/tmp/a;b.svg\")"},
                                {"rgba", "rgba(1, 2, 3, 0.5)"},
                                {"a", "#040506"},
                                {"last", "x"}};
  EXPECT_EQ(decls, expected);

  // Whitespace after a removed block goes with it, while whitespace before it stays. The two
  // spaces, newline and tab after the first block vanish, but the space between B and the second
  // block survives.
  const std::string removed = remove_root_blocks("A\n:root { --x: 1; }  \n\tB :root{--y:2}");
  EXPECT_EQ(removed, "A\nB ");
}

TEST(ThemeTokensTest, ReferencesResolveChainsCyclesAndUnknownNames) {
  // A chain a0 -> a1 -> ... -> a8 is deeper than the rounds allowed.
  ThemeDeclarations chain;
  // Declares a0 as var(--a1) and so on up to a7 as var(--a8); only a8 holds a colour, so a name's
  // distance from a8 is the number of rounds it needs.
  for (int i = 0; i < 8; ++i) chain.emplace_back("a" + std::to_string(i), "var(--a" + std::to_string(i + 1) + ")");
  chain.emplace_back("a8", "#abcdef");
  ThemeTokens resolved = resolve_token_map(chain);
  EXPECT_EQ(resolved["a7"], "#abcdef");
  EXPECT_EQ(resolved["a2"], "#abcdef") << "six levels down";
  // Each round moves a reference one link along the chain as declared. From var(--a2), six rounds
  // give a3, a4, a5, a6, a7 and then a8, whose colour would need a seventh.
  EXPECT_EQ(resolved["a1"], "var(--a8)") << "deeper than six rounds stays partly unresolved";
  EXPECT_EQ(resolved["a0"], "var(--a7)");

  struct Case {
    const char* name;
    ThemeDeclarations decls;
    const char* token;
    const char* expected;
  };
  const Case cases[] = {
      {"reference", {{"base", "#123456"}, {"accent", "var(--base)"}}, "accent", "#123456"},
      {"inside a value", {{"w", "2px"}, {"border", "var(--w) solid var(--c)"}, {"c", "red"}}, "border",
       "2px solid red"},
      {"unknown stays", {{"x", "var(--nope)"}}, "x", "var(--nope)"},
      {"malformed stays", {{"x", "var(--)"}, {"y", "var(--a b)"}}, "x", "var(--)"},
      {"self reference ends", {{"a", "var(--a)"}}, "a", "var(--a)"},
  };
  // operator[] yields an empty string for a missing token, so a token that got lost fails the
  // comparison instead of throwing.
  for (const Case& c : cases) EXPECT_EQ(resolve_token_map(c.decls)[c.token], c.expected) << c.name;

  // A cycle ends after the rounds allowed, still unresolved.
  ThemeTokens cycle = resolve_token_map({{"a", "var(--b)"}, {"b", "var(--a)"}, {"c", "var(--a)"}});
  // rfind with position 0 is a starts-with test. Only the prefix is checked, because the name left
  // inside depends on how many rounds ran.
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(cycle[name].rfind("var(--", 0), 0u) << name;

  // A value that grows by referring to itself is bounded by the rounds.
  ThemeTokens grown = resolve_token_map({{"g", "x var(--g)"}});
  // The declared value holds one x and each of the six rounds adds one more, so the count is 1 + 6
  // = 7. A change to the round limit changes this number.
  EXPECT_EQ(std::count(grown["g"].begin(), grown["g"].end(), 'x'), 7);
}

TEST(ThemeTokensTest, StyleSheetsLoseTheirRootBlocksAndTakeTheTokens) {
  const std::string sheet =
      ":root { --a: var(--b); --b: var(--c); --c: var(--d); --d: var(--e); --e: #fff; --f: #000; }\n"
      "QLabel { color: var(--f); background: var(--a); border: 1px solid var(--unknown); }";
  // Substitution in the sheet has its own limit of four rounds and works from the values as
  // declared: var(--a) becomes b, c, d and then e, and stops before #fff. A direct value such as
  // --f needs one round, and an unknown name is left as written.
  EXPECT_EQ(resolve_stylesheet_tokens(sheet),
            "QLabel { color: #000; background: var(--e); border: 1px solid var(--unknown); }")
      << "four rounds over the sheet reach four levels";
}

TEST(ThemeTokensTest, TypographyPlaceholdersOnly) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Only a brace pair around a known name is replaced. A lone opening brace must not swallow the
  // placeholder after it, and in the doubled form just the inner pair is consumed, so the outer
  // braces remain as text.
  const Case cases[] = {
      {"font-size: {FONT_SIZE_MD}px;", "font-size: 13px;"},
      {"{FONT_SIZE_XXL}/{FONT_SIZE_XS}/{FONT_POINT_SIZE}", "24/12/10"},
      {"font-weight: {FONT_WEIGHT_BOLD};", "font-weight: 700;"},
      {"QWidget { color: red; }", "QWidget { color: red; }"},
      {"{FONT_SIZE_HUGE} {SPACE_1}", "{FONT_SIZE_HUGE} {SPACE_1}"},
      {"open { {FONT_SIZE_LG}", "open { 16"},
      {"{{FONT_SIZE_CELL}}", "{13}"},
      {"trailing {", "trailing {"},
  };
  for (const Case& c : cases) EXPECT_EQ(fill_typography_placeholders(c.text), c.expected) << c.text;
}

TEST(ThemeTokensTest, BothThemesDefineTheVocabularyFullyResolved) {
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    const ThemeTokens& tokens = get_theme_tokens(mode);
    for (const char* name : VOCABULARY) {
      auto it = tokens.find(name);
      // Has to be an ASSERT, since the iterator is dereferenced below and end() must not be.
      ASSERT_NE(it, tokens.end()) << name;
      EXPECT_EQ(it->second.find("var("), std::string::npos) << name << " = " << it->second;
      // The panes read these as colours.
      EXPECT_TRUE(parse_color(it->second).has_value()) << name << " = " << it->second;
    }
  }
  // Guards against both modes returning the same table, which the loop above would not notice.
  EXPECT_NE(get_theme_tokens(ThemeMode::Dark).at("text-muted"), get_theme_tokens(ThemeMode::Light).at("text-muted"));
}

TEST(ThemeTokensTest, TokenLookupTakesEitherFormAndFallsBack) {
  const std::string accent = get_theme_tokens(ThemeMode::Light).at("accent");
  EXPECT_EQ(resolve_theme_token("accent", ThemeMode::Light), accent);
  EXPECT_EQ(resolve_theme_token("--accent", ThemeMode::Light), accent);
  // The fallback is returned as given, without being looked up or checked as a colour; "fb" below
  // comes back unchanged too.
  EXPECT_EQ(resolve_theme_token("no-such-token", ThemeMode::Light, "#123456"), "#123456");
  EXPECT_EQ(resolve_theme_token("no-such-token", ThemeMode::Light), "");
  EXPECT_EQ(resolve_theme_token("", ThemeMode::Light, "#654321"), "#654321");
  EXPECT_EQ(resolve_theme_token("--", ThemeMode::Dark, "fb"), "fb");
  // Without a mode: the current theme, dark here.
  EXPECT_EQ(resolve_theme_token("accent"), get_theme_tokens(ThemeMode::Dark).at("accent"));
}

TEST(ThemeTokensTest, TheApplicationStyleSheetIsFullyResolved) {
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    // The icon tokens are handed in by the caller as extra declarations, in the same form the
    // parser produces, so references to them in the sheet resolve like any other token.
    const ThemeDeclarations glyphs = {{"icon-chevron-down", "url(\"/c/chevron-down-64748b.svg\")"},
                                      {"icon-chevron-up", "none"},
                                      {"icon-check-on-primary", "none"}};
    const std::string sheet = build_theme_stylesheet(mode, glyphs);
    // The message is evaluated only when the check fails, so find() has a real position by then.
    // Calling substr with npos on a passing run would throw.
    EXPECT_EQ(sheet.find("var(--"), std::string::npos) << sheet.substr(sheet.find("var(--"), 80);
    EXPECT_EQ(sheet.find("{FONT_"), std::string::npos);
    EXPECT_EQ(sheet.find(":root"), std::string::npos);
    EXPECT_NE(sheet.find("image: url(\"/c/chevron-down-64748b.svg\")"), std::string::npos);
    EXPECT_NE(sheet.find("QToolButton#mainToolbarIconBtn"), std::string::npos);
    EXPECT_NE(sheet.find("color: " + get_theme_tokens(mode).at("text-muted")), std::string::npos);
    // An equal count of braces shows that neither removing the root blocks nor filling the
    // placeholders cut a rule in half.
    EXPECT_EQ(std::count(sheet.begin(), sheet.end(), '{'), std::count(sheet.begin(), sheet.end(), '}'));
  }
  // The general widget rule carries no font size: cells zoom through their font.
  const std::string& common = theme_file_text("common.qss");
  std::smatch m;
  // The leading newline ties the match to a rule that starts its line, so a selector that merely
  // ends in QWidget is not picked up. The group takes everything up to the first closing brace.
  ASSERT_TRUE(std::regex_search(common, m, std::regex(R"(\nQWidget \{([^}]*)\})")));
  EXPECT_EQ(m[1].str().find("font"), std::string::npos);
  EXPECT_TRUE(theme_file_text("no-such.qss").empty());
}

TEST(ThemeTokensTest, CellStylesTintTheColourAndResolveTheirTokens) {
  const ThemeTokens& dark = get_theme_tokens(ThemeMode::Dark);
  // White blended into #1e293b at 0.25, channels truncated.
  EXPECT_EQ(cell_tint("#ffffff", ThemeMode::Dark), (Rgb{86, 94, 108}));
  EXPECT_EQ(cell_tint("#ffffff", ThemeMode::Light), (Rgb{255, 255, 255}));
  // Text that is no colour is tinted as if #8A949B had been given, so a bad value still yields a
  // usable cell.
  EXPECT_EQ(cell_tint("not a colour", ThemeMode::Dark), cell_tint("#8A949B", ThemeMode::Dark));

  const std::string occupied = cell_occupied_style("#ffffff", false, ThemeMode::Dark);
  EXPECT_NE(occupied.find("background-color: #565e6c"), std::string::npos) << occupied;
  // The text colour is chosen against the tinted background, #565e6c being 86, 94, 108 in hex, and
  // not against the colour passed in.
  EXPECT_NE(occupied.find("color: " + pick_contrasting_text_color("#565e6c")), std::string::npos);
  EXPECT_NE(occupied.find("QPushButton:hover { border: 2px solid " + dark.at("accent")), std::string::npos);
  EXPECT_NE(occupied.find("border: 1px solid transparent"), std::string::npos);
  EXPECT_EQ(occupied.find("font-size"), std::string::npos);

  const std::string selected = cell_occupied_style("#ffffff", true, ThemeMode::Dark);
  EXPECT_NE(selected.find("border: 1px solid " + dark.at("cell-occupied-hairline")), std::string::npos);
  // The accent would appear only through the hover rule, so its absence shows that a selected cell
  // gets no accent border on hover.
  EXPECT_EQ(selected.find(dark.at("accent")), std::string::npos) << "hover unchanged when selected";

  const std::string empty = cell_empty_style(false, ThemeMode::Light);
  const ThemeTokens& light = get_theme_tokens(ThemeMode::Light);
  EXPECT_NE(empty.find("1px dashed " + light.at("cell-empty-fresh-border")), std::string::npos) << empty;
  EXPECT_NE(empty.find("background-color: " + light.at("background-raised")), std::string::npos);
  const std::string empty_selected = cell_empty_style(true, ThemeMode::Light);
  EXPECT_NE(empty_selected.find("background-color: " + light.at("cell-empty-fresh-selected-bg")), std::string::npos);

  for (const std::string* s : {&occupied, &selected, &empty, &empty_selected})
    EXPECT_EQ(s->find("var("), std::string::npos) << *s;

  // Cached, and the cache keeps working past its bound.
  EXPECT_EQ(cell_occupied_style("#ffffff", false, ThemeMode::Dark), occupied);
  // Makes 300 distinct six-digit colours, #100000 to #100299, alternating selected and unselected,
  // to push the earlier entry through the cache limit.
  for (int i = 0; i < 300; ++i) cell_occupied_style("#" + std::to_string(100000 + i), i % 2 == 0, ThemeMode::Light);
  EXPECT_EQ(cell_occupied_style("#ffffff", false, ThemeMode::Dark), occupied);
  clear_cell_style_caches();
  // With the caches cleared the style must be built anew, and has to come out identical to the
  // first one.
  EXPECT_EQ(cell_empty_style(true, ThemeMode::Light), empty_selected);
}

TEST(ThemeTokensTest, MonospaceFamilies) {
  ASSERT_EQ(MONO_FONT_FAMILIES.size(), 14u);
  EXPECT_EQ(MONO_FONT_FAMILIES.front(), "Cascadia Mono");
  // Thirty-five characters reach into the middle of the third name, which pins the quoting, the
  // separators and the order of the first families.
  EXPECT_EQ(MONO_FONT_CSS_FAMILY.substr(0, 35), "'Cascadia Mono', 'Consolas', 'JetBr");
  const std::string tail = "'SimHei', 'SimSun', monospace";
  // The generic family comes last and unquoted; in quotes CSS would take it as the name of a real
  // font.
  EXPECT_EQ(MONO_FONT_CSS_FAMILY.substr(MONO_FONT_CSS_FAMILY.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tundrel
