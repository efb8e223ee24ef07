/*
 * Checks the colour helpers behind the themes: parsing and formatting colour text, picking
 * readable text by contrast, and the fixed status and palette colours. Most of them depend only on
 * their arguments and are tested from tables. The exception is the colour of a cell value:
 * build_color_palette replaces a shared palette that cell_color reads afterwards, so the order of
 * calls in that test matters.
 */
#include "app_gui/theme_colors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tundrel {
namespace {

TEST(ThemeColorsTest, ColourTextsParseAsQtReadsThem) {
  struct Case {
    const char* text;
    std::optional<Rgb> expected;
  };
  // The number of digits decides how they are split. Nine digits are three per channel, of which
  // the top two count, so "#123456789" splits into 123, 456 and 789 and gives 12, 45 and 78. Five
  // digits fit no form and are refused, as is rgba() notation.
  const Case cases[] = {
      {"#ffffff", Rgb{255, 255, 255}},
      {"  #0F172A ", Rgb{15, 23, 42}},
      {"#fff", Rgb{255, 255, 255}},
      {"#80112233", Rgb{0x11, 0x22, 0x33}},  // alpha first, then dropped
      {"#123456789", Rgb{0x12, 0x45, 0x78}},
      {"#111122223333", Rgb{0x11, 0x22, 0x33}},
      {"White", Rgb{255, 255, 255}},
      {"red", Rgb{255, 0, 0}},
      {"#ggg", std::nullopt},
      {"#12345", std::nullopt},
      {"", std::nullopt},
      {"rgba(1,2,3,0.5)", std::nullopt},
      {"not a colour", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_color(c.text), c.expected) << c.text;
  EXPECT_EQ(color_hex({15, 23, 42}), "#0f172a");
  // Channels are clamped to 0 to 255 before formatting: 300 becomes ff, -4 becomes 00, and 171 is
  // ab.
  EXPECT_EQ(color_hex({300, -4, 171}), "#ff00ab");
}

TEST(ThemeColorsTest, ContrastFollowsWcag) {
  EXPECT_NEAR(relative_luminance({255, 255, 255}), 1.0, 1e-12);
  EXPECT_NEAR(relative_luminance({0, 0, 0}), 0.0, 1e-12);
  // The ratio is (1.0 + 0.05) / (0.0 + 0.05) = 21, and the swapped call shows that the order of
  // arguments does not matter.
  EXPECT_NEAR(contrast_ratio(1.0, 0.0), 21.0, 1e-12);
  EXPECT_NEAR(contrast_ratio(0.0, 1.0), 21.0, 1e-12);
  // Channels at or below 0.04045 are linearised by division alone.
  EXPECT_NEAR(relative_luminance({10, 10, 10}), (10 / 255.0) / 12.92, 1e-12);

  struct Case {
    const char* background;
    const char* light;
    const char* dark;
    const char* expected;
  };
  // The candidate with the higher contrast wins. On #22c55e white reaches about 2.3 and #0f172a
  // about 7.8, so the dark one is returned. A background that cannot be parsed also gives the dark
  // colour. Results are written in the long lowercase form, so "#111" comes back as "#111111".
  const Case cases[] = {
      {"#ffffff", "#ffffff", "#0f172a", "#0f172a"},
      {"#000000", "#ffffff", "#0f172a", "#ffffff"},
      {"#22c55e", "#ffffff", "#0f172a", "#0f172a"},
      {"#1e293b", "#ffffff", "#0f172a", "#ffffff"},
      {"nonsense", "#ffffff", "#0f172a", "#0f172a"},
      {"#000000", "bogus", "#0f172a", "#ffffff"},   // invalid light counts as white
      {"#ffffff", "#ffffff", "bogus", "#0f172a"},   // invalid dark counts as #0f172a
      {"#777777", "#777777", "#777777", "#777777"}, // a tie goes to the light colour
      {"#FFF", "#EEE", "#111", "#111111"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pick_contrasting_text_color(c.background, c.light, c.dark), c.expected) << c.background;
  EXPECT_EQ(pick_contrasting_text_color("#000000"), "#ffffff");
}

TEST(ThemeColorsTest, StatusColoursOfBothThemes) {
  struct Case {
    const char* name;
    Rgb dark;
    Rgb light;
  };
  // Unknown and empty names give the same mid grey in both themes.
  const Case cases[] = {
      {"success", {34, 197, 94}, {21, 128, 61}},
      {"warning", {245, 158, 11}, {180, 83, 9}},
      {"error", {239, 68, 68}, {185, 28, 28}},
      {"muted", {148, 163, 184}, {100, 116, 139}},
      {"purple", {128, 128, 128}, {128, 128, 128}},
      {"", {128, 128, 128}, {128, 128, 128}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_theme_color(c.name), c.dark) << c.name;
    // Passing true selects the dark theme, which is also what leaving the argument out does.
    EXPECT_EQ(get_theme_color(c.name, true), c.dark) << c.name;
    EXPECT_EQ(get_theme_color(c.name, false), c.light) << c.name;
  }
}

TEST(ThemeColorsTest, PalettesSetEveryRoleOnce) {
  // Returns no value when the role is missing, so the comparisons below fail instead of matching
  // some default colour.
  auto colour_of = [](ThemeMode mode, PaletteRole role, bool disabled) -> std::optional<Rgb> {
    for (const PaletteEntry& e : theme_palette(mode))
      if (e.role == role && e.disabled == disabled) return e.color;
    return std::nullopt;
  };
  EXPECT_EQ(colour_of(ThemeMode::Dark, PaletteRole::Window, false), (Rgb{15, 23, 36}));
  EXPECT_EQ(colour_of(ThemeMode::Light, PaletteRole::Window, false), (Rgb{247, 250, 252}));
  EXPECT_EQ(colour_of(ThemeMode::Dark, PaletteRole::ToolTipText, false), (Rgb{19, 32, 51}));
  EXPECT_EQ(colour_of(ThemeMode::Light, PaletteRole::Highlight, false), (Rgb{43, 127, 229}));
  EXPECT_EQ(colour_of(ThemeMode::Dark, PaletteRole::BrightText, false), (Rgb{255, 0, 0}));
  EXPECT_EQ(colour_of(ThemeMode::Dark, PaletteRole::Text, true), (Rgb{109, 130, 152}));
  EXPECT_EQ(colour_of(ThemeMode::Light, PaletteRole::ButtonText, true), (Rgb{148, 163, 184}));
  EXPECT_EQ(colour_of(ThemeMode::Light, PaletteRole::PlaceholderText, false), (Rgb{148, 163, 184}));
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    // A role may appear once as enabled and once as disabled, so uniqueness is checked on the
    // pair. Each theme must define 16 such pairs.
    std::set<std::pair<int, bool>> seen;
    for (const PaletteEntry& e : theme_palette(mode))
      EXPECT_TRUE(seen.insert({static_cast<int>(e.role), e.disabled}).second) << "role set twice";
    EXPECT_EQ(seen.size(), 16u);
  }
}

TEST(ThemeColorsTest, ValuesOfTheColourField) {
  // The palette outlives a single test, so it is emptied first to make the checks on hashed
  // colours independent of what ran before.
  build_color_palette(std::vector<std::string>{});
  EXPECT_EQ(cell_color(""), "#8A949B");
  EXPECT_EQ(cell_color(Value()), "#8A949B");

  // Without options a value's colour comes from its hash and stays the same.
  const std::string hek = cell_color("HEK293");
  EXPECT_EQ(cell_color("HEK293"), hek);
  EXPECT_NE(std::find(COLOR_CYCLE.begin(), COLOR_CYCLE.end(), hek), COLOR_CYCLE.end());
  std::set<std::string> spread;
  for (int i = 0; i < 60; ++i) spread.insert(cell_color("line-" + std::to_string(i)));
  EXPECT_GE(spread.size(), 8u) << "values spread over the cycle";
  // A number is coloured by its text form, so 42 and "42" match.
  EXPECT_EQ(cell_color(Value(42)), cell_color("42"));

  // Options take their colours by position in the list. While a palette exists, a value outside it
  // gets the neutral colour and is not hashed.
  build_color_palette(vlist({"HeLa", "K562", "Jurkat"}));
  EXPECT_EQ(cell_color("HeLa"), "#8FA4B3");
  EXPECT_EQ(cell_color("Jurkat"), "#8EA892");
  EXPECT_EQ(cell_color("HEK293"), "#8A949B") << "not an option";
  EXPECT_EQ(cell_color(""), "#8A949B");

  // The 16th option wraps to the first colour; a rebuild replaces the palette.
  std::vector<std::string> many;
  // The last option, opt15, has index 15 and gets the first colour again, so the cycle holds 15
  // colours.
  for (int i = 0; i < 16; ++i) many.push_back("opt" + std::to_string(i));
  build_color_palette(many);
  EXPECT_EQ(cell_color("opt15"), COLOR_CYCLE[0]);
  EXPECT_EQ(cell_color("opt14"), "#8A949B");
  EXPECT_EQ(cell_color("HeLa"), "#8A949B");

  // Anything other than a list empties the palette, which brings back the same hashed colour as at
  // the start.
  build_color_palette(Value("not a list"));
  EXPECT_EQ(cell_color("HEK293"), hek) << "an empty palette hashes again";
}

}  // namespace
}  // namespace tundrel
