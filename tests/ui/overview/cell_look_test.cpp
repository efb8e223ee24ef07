/*
 * Checks that the CellLook values cells paint from match the cell style sheets, the theme tokens
 * and the caching that cells rely on. The first test turns sheet text into Rule values through
 * parse_rule and compares them with the look for the same state; the second skips the sheets and
 * compares looks with resolved tokens. The third compares addresses and contents around a cache
 * clear. The last pins down parse_theme_color, on which both comparisons rest, so a failure there
 * can make the others fail too.
 */
#include "app_gui/ui/overview/cell_look.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QRegularExpression>

#include "app_gui/theme_tokens.h"
#include "app_gui/ui/theme.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

using overview::parse_theme_color;
using overview::theme_token_color;
using test::ScopedEnv;
using test::TempDir;

class CellLookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Qt allows one application object per process, so an existing one is reused. The new one is
    // never deleted and lives until the process ends.
    if (!QApplication::instance()) {
      // QApplication keeps a reference to argc and uses argv for as long as it lives, so these
      // must be static and not locals that die when this function returns.
      static int argc = 1;
      static char name[] = "cell_look_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  // Must be declared before cache_env, whose initialiser reads cache.path(). Members are destroyed
  // in reverse, so the variable's override ends before the directory object does.
  TempDir cache;
  ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
};

// One rule of a cell style sheet ("QPushButton { ... }" or its ":hover"), as
// the colours and border it sets.
struct Rule {
  QColor background, color, border_color;
  qreal border_width = 0;
  QString border_style;
  // These flags tell a property the rule never set from one whose value parsed to an invalid
  // colour.
  bool has_background = false, has_color = false, has_border = false;
};

Rule parse_rule(const QString& sheet, const QString& selector) {
  Rule rule;
  // The selector must be followed directly by optional space and a brace, so "QPushButton" does
  // not match "QPushButton:hover {". Only the first matching block is read; with none, the
  // returned Rule has every flag false.
  const QRegularExpression block(QRegularExpression::escape(selector) + QStringLiteral("\\s*\\{([^}]*)\\}"));
  const QRegularExpressionMatch m = block.match(sheet);
  if (!m.hasMatch()) return rule;
  for (const QString& declaration : m.captured(1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const qsizetype colon = declaration.indexOf(QLatin1Char(':'));
    // Skips pieces without a colon, such as the white space left after the last semicolon.
    if (colon < 0) continue;
    const QString name = declaration.left(colon).trimmed();
    const QString value = declaration.mid(colon + 1).trimmed();
    // Names must match in full, so "border-radius" is not taken for "border". Properties not
    // listed here are ignored.
    if (name == QLatin1String("background-color")) {
      rule.background = parse_theme_color(value);
      rule.has_background = true;
    } else if (name == QLatin1String("color")) {
      rule.color = parse_theme_color(value);
      rule.has_color = true;
    } else if (name == QLatin1String("border")) {
      // A colour may itself contain spaces: "1px solid rgba(1, 2, 3, 4)" splits into six parts,
      // and those from the third on are joined again. value() yields an empty string for a missing
      // part, so "none" gives width 0 and an empty style.
      const QStringList parts = value.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      rule.border_width = QString(parts.value(0)).remove(QStringLiteral("px")).toDouble();
      rule.border_style = parts.value(1);
      rule.border_color = parse_theme_color(parts.mid(2).join(QLatin1Char(' ')));
      rule.has_border = true;
    }
  }
  return rule;
}

// The look and the style sheet of the same cell state must agree, in both
// themes: a cell that paints itself looks like one styled by the sheet.
TEST_F(CellLookTest, LooksAgreeWithTheCellStyleSheets) {
  struct Case {
    std::string color;  // "" = an empty cell
    bool selected;
  };
  // The unparsable colour is included because the look and the sheet must also agree on what they
  // fall back to.
  const Case cases[] = {
      {"#8FA4B3", false}, {"#8FA4B3", true}, {"#B38D8A", false}, {"not a colour", false}, {"", false}, {"", true},
  };
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((mode == ThemeMode::Dark ? "dark " : "light ") + c.color + (c.selected ? " selected" : ""));
      const bool empty = c.color.empty();
      const CellLook& look = empty ? empty_cell_look(c.selected, mode) : occupied_cell_look(c.color, c.selected, mode);
      const QString sheet = QString::fromStdString(empty ? cell_empty_style(c.selected, mode)
                                                         : cell_occupied_style(c.color, c.selected, mode));
      ASSERT_FALSE(sheet.contains(QStringLiteral("var(--"))) << "every token resolved";
      const Rule normal = parse_rule(sheet, QStringLiteral("QPushButton"));
      const Rule hover = parse_rule(sheet, QStringLiteral("QPushButton:hover"));

      // Without this, a missing rule would be compared through its default values. A failed ASSERT
      // ends the whole test, including the remaining cases.
      ASSERT_TRUE(normal.has_background && normal.has_color && normal.has_border);
      EXPECT_EQ(look.background, normal.background);
      EXPECT_EQ(look.text, normal.color);
      EXPECT_EQ(look.border, normal.border_color);
      EXPECT_EQ(look.border_width, normal.border_width);
      EXPECT_EQ(look.dashed, normal.border_style == QLatin1String("dashed"));
      // parse_rule does not read radius or font weight, so these are checked against fixed
      // numbers.
      EXPECT_EQ(look.radius, 3);
      EXPECT_EQ(look.font_weight, empty ? 400 : 500);

      // A selected cell's hover rule repeats what its normal one says: nothing changes under the mouse.
      const bool unchanged = (!hover.has_background || hover.background == normal.background) &&
                             (!hover.has_color || hover.color == normal.color) &&
                             (!hover.has_border || (hover.border_color == normal.border_color &&
                                                    hover.border_width == normal.border_width &&
                                                    hover.border_style == normal.border_style));
      // A look says "no hover change" through invalid hover colours and a width of 0. A sheet with
      // no hover rule at all also lands here, since all its flags are false.
      if (unchanged) {
        EXPECT_FALSE(look.hover_border.isValid());
        EXPECT_EQ(look.hover_border_width, 0);
        EXPECT_FALSE(look.hover_background.isValid());
        EXPECT_FALSE(look.hover_text.isValid());
        continue;
      }
      ASSERT_TRUE(hover.has_border);
      EXPECT_EQ(look.hover_border, hover.border_color);
      EXPECT_EQ(look.hover_border_width, hover.border_width);
      EXPECT_EQ(hover.border_style, QLatin1String("solid"));
      // An invalid hover colour in the look stands for a property the hover rule leaves alone, so
      // the values are compared only when the rule sets one.
      EXPECT_EQ(look.hover_background.isValid(), hover.has_background);
      if (hover.has_background) EXPECT_EQ(look.hover_background, hover.background);
      EXPECT_EQ(look.hover_text.isValid(), hover.has_color);
      if (hover.has_color) EXPECT_EQ(look.hover_text, hover.color);
    }
  }
}

// The same facts spelled out against the tokens, so a style sheet and a look
// that drifted together would still be caught.
TEST_F(CellLookTest, LooksUseTheirTokens) {
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    SCOPED_TRACE(mode == ThemeMode::Dark ? "dark" : "light");
    auto token = [mode](const char* name) {
      return parse_theme_color(QString::fromStdString(resolve_theme_token(name, mode)));
    };
    const Rgb tint = cell_tint("#B7A18A", mode);
    const CellLook& occupied = occupied_cell_look("#B7A18A", false, mode);
    EXPECT_EQ(occupied.background, QColor(tint.r, tint.g, tint.b));
    // The text colour is picked against the tint that is painted, not against the colour passed
    // in. name() gives lower-case "#rrggbb" without alpha.
    EXPECT_EQ(occupied.text.name(), QString::fromStdString(pick_contrasting_text_color(color_hex(tint))));
    EXPECT_EQ(occupied.border.alpha(), 0);
    EXPECT_EQ(occupied.hover_border, token("accent"));
    EXPECT_EQ(occupied.hover_border_width, 2);
    EXPECT_EQ(occupied_cell_look("#B7A18A", true, mode).border, token("cell-occupied-hairline"));

    const CellLook& empty = empty_cell_look(false, mode);
    // Fully transparent is not the same as unset: a default QColor is invalid and reports alpha
    // 255, so it would fail here.
    EXPECT_EQ(empty.background.alpha(), 0);
    EXPECT_EQ(empty.text, token("cell-empty-fresh-text"));
    EXPECT_EQ(empty.border, token("cell-empty-fresh-border"));
    EXPECT_TRUE(empty.dashed);
    EXPECT_EQ(empty.hover_border, token("border-strong"));
    EXPECT_EQ(empty.hover_border_width, 1);
    EXPECT_EQ(empty.hover_background, token("background-raised"));
    EXPECT_EQ(empty.hover_text, token("text-weak"));

    const CellLook& chosen = empty_cell_look(true, mode);
    EXPECT_EQ(chosen.background, token("cell-empty-fresh-selected-bg"));
    EXPECT_EQ(chosen.text, token("cell-empty-fresh-selected-text"));
    EXPECT_FALSE(chosen.dashed);
    EXPECT_EQ(chosen.border.alpha(), 0);
  }
  EXPECT_NE(occupied_cell_look("#B7A18A", false, ThemeMode::Dark).background,
            occupied_cell_look("#B7A18A", false, ThemeMode::Light).background);
  EXPECT_EQ(occupied_cell_look("not a colour", false, ThemeMode::Dark).background,
            occupied_cell_look(NEUTRAL_COLOR, false, ThemeMode::Dark).background)
      << "an invalid colour counts as the neutral one";
}

// Cells keep pointers to looks: a lookup gives the same object every time, and
// clearing the caches (a theme being applied) must not free what cells hold.
TEST_F(CellLookTest, CachedLooksStayAliveAcrossAClear) {
  const CellLook& first = occupied_cell_look("#7FA39C", true, ThemeMode::Light);
  EXPECT_EQ(&first, &occupied_cell_look("#7FA39C", true, ThemeMode::Light));
  EXPECT_NE(&first, &occupied_cell_look("#7FA39C", false, ThemeMode::Light));
  EXPECT_NE(&first, &occupied_cell_look("#7FA39C", true, ThemeMode::Dark));
  // Same colour, but spelled in lower case with a trailing space: it is expected to get an object
  // of its own.
  EXPECT_NE(&first, &occupied_cell_look("#7fa39c ", true, ThemeMode::Light));
  const CellLook& empty = empty_cell_look(false, ThemeMode::Dark);
  EXPECT_EQ(&empty, &empty_cell_look(false, ThemeMode::Dark));
  EXPECT_NE(&empty, &empty_cell_look(true, ThemeMode::Dark));
  EXPECT_NE(&empty, &empty_cell_look(false, ThemeMode::Light));

  // Copies, not references, so the checks after the clear compare against values taken before it.
  const QColor before = first.background;
  const QColor empty_border = empty.border;
  apply_light_theme();  // clears the caches
  const CellLook& again = occupied_cell_look("#7FA39C", true, ThemeMode::Light);
  // The addresses can be relied on to differ only because the old look still exists; a freed one's
  // address could be reused.
  EXPECT_NE(&again, &first) << "the theme change resolved the look afresh";
  EXPECT_EQ(again.background, before);
  EXPECT_EQ(first.background, before) << "the old look is still there for the cells that hold it";
  EXPECT_EQ(empty.border, empty_border);
  EXPECT_NE(&empty_cell_look(false, ThemeMode::Dark), &empty);
}

TEST_F(CellLookTest, ThemeColourTexts) {
  struct Case {
    const char* text;
    bool valid;
    QColor expected;
  };
  // Alpha comes in three forms: 180 is used as it is, 0.5 becomes 127.5 and rounds to 128, and
  // 100% becomes 255. Channels out of range are clamped, so 300 gives 255 and -4 gives 0, while a
  // missing or non-numeric channel makes the whole text invalid.
  const Case cases[] = {
      {"#abc", true, QColor(0xaa, 0xbb, 0xcc)},
      {" #1e293b ", true, QColor(0x1e, 0x29, 0x3b)},
      {"white", true, QColor(255, 255, 255)},
      {"transparent", true, QColor(0, 0, 0, 0)},
      {"rgb(1, 2, 3)", true, QColor(1, 2, 3)},
      {"rgba(0, 0, 0, 180)", true, QColor(0, 0, 0, 180)},
      {"RGBA(99,179,255,0.5)", true, QColor(99, 179, 255, 128)},
      {"rgba(10, 20, 30, 100%)", true, QColor(10, 20, 30, 255)},
      {"rgba(300, -4, 30, 0)", true, QColor(255, 0, 30, 0)},
      {"", false, {}},
      {"var(--accent)", false, {}},
      {"rgba(a, b, c, 1)", false, {}},
      {"rgb(1, 2)", false, {}},
      {"nonsense", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QColor got = parse_theme_color(QString::fromUtf8(c.text));
    EXPECT_EQ(got.isValid(), c.valid);
    // QColor holds 16 bits per channel and its == compares them all; rgba() compares at 8 bits, so
    // a fractional alpha can equal its rounded whole number.
    if (c.valid) EXPECT_EQ(got.rgba(), c.expected.rgba());
  }
  // The last argument is used for an unknown token and must not replace the value of a known one.
  EXPECT_EQ(theme_token_color("no-such-token", ThemeMode::Dark, "#123456"), QColor(0x12, 0x34, 0x56));
  EXPECT_EQ(theme_token_color("accent", ThemeMode::Dark, "#123456"),
            parse_theme_color(QString::fromStdString(resolve_theme_token("accent", ThemeMode::Dark))));
}

}  // namespace
}  // namespace tundrel
