/*
 * Applies themes to the running QApplication and reads the outcome back from Qt's palette, font
 * and style sheet, from the icon cache and from the glyph files on disk. Application state is
 * shared by the whole process, so tests that depend on a mode apply one first instead of relying
 * on the test before. The cache directory, in contrast, is new for each fixture test. The last
 * test needs no applied theme: it maps a setting and a given palette straight to a mode.
 */
#include "app_gui/ui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "app_gui/ui/icons.h"
#include "support/test_support.h"

namespace tundrel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Tinted glyphs go to the per-user cache; here a temporary one.
class ThemeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "theme_test";
      static char* argv[] = {name, nullptr};
      new QApplication(argc, argv);
    }
  }
  // The theme_test level is the application name, which Qt takes from argv[0] as set up above, so
  // the two must be changed together.
  QString cache_dir() const { return QString::fromStdString((cache.path() / "theme_test" / "tundrel-qss-icons").string()); }

  TempDir cache;
  // Takes its value from cache, which must therefore be declared first.
  ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().c_str()};
};

TEST_F(ThemeTest, ApplyingAThemeSetsStylePaletteFontAndStyleSheet) {
  apply_light_theme();
  // While a style sheet is set, Qt wraps the application style in a style of its own, which would
  // hide the Fusion class name. The sheet is taken off for that check and put back for the ones
  // that follow.
  const QString sheet = qApp->styleSheet();
  qApp->setStyleSheet(QString());  // the style under the sheet
  EXPECT_STREQ(QApplication::style()->metaObject()->className(), "QFusionStyle");
  qApp->setStyleSheet(sheet);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(247, 250, 252));
  EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text), QColor(148, 163, 184));
  EXPECT_EQ(palette_theme_mode(), ThemeMode::Light);
  EXPECT_EQ(current_theme_mode(), ThemeMode::Light) << "the core side asks the palette";
  // Starts as the opposite mode, so the check passes only if the worker really read Light. join()
  // finishes the write before the value is compared.
  ThemeMode on_worker = ThemeMode::Dark;
  std::thread([&] { on_worker = current_theme_mode(); }).join();
  EXPECT_EQ(on_worker, ThemeMode::Light) << "off the GUI thread: the theme applied last";
  EXPECT_EQ(QApplication::font().pointSize(), FONT_POINT_SIZE);
  const QString light_sheet = qApp->styleSheet();
  EXPECT_FALSE(light_sheet.isEmpty());
  // Qt style sheets do not know var(), so each placeholder must have been replaced by a value
  // before the sheet was set.
  EXPECT_FALSE(light_sheet.contains("var(--"));
  EXPECT_TRUE(light_sheet.contains(QString::fromStdString(resolve_theme_token("text-muted", ThemeMode::Light))));

  apply_dark_theme();
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(15, 23, 36));
  EXPECT_EQ(QApplication::palette().color(QPalette::ToolTipText), QColor(19, 32, 51));
  EXPECT_EQ(palette_theme_mode(), ThemeMode::Dark);
  // Without a mode argument, a token resolves for the theme now in force.
  EXPECT_EQ(resolve_theme_token("accent"), resolve_theme_token("accent", ThemeMode::Dark));
  EXPECT_NE(qApp->styleSheet(), light_sheet);
}

// The widget layer registered its probe before main(); threads read it without
// a lock only because nothing may replace it afterwards.
TEST_F(ThemeTest, TheThemeProbeIsRegisteredOnceBeforeMain) {
  apply_light_theme();
  EXPECT_EQ(current_theme_mode(), ThemeMode::Light);
  // The refused probe answers Dark while the light theme is applied; had it replaced the first
  // one, the next check would read Dark.
  EXPECT_THROW(ThemeModeProbeRegistration{[] { return ThemeMode::Dark; }}, std::logic_error);
  EXPECT_EQ(current_theme_mode(), ThemeMode::Light) << "the refused registration changed nothing";
}

TEST_F(ThemeTest, GlyphTokensAreTintedCopiesInAPrivateCache) {
  apply_light_theme();
  const QString muted = QString::fromStdString(resolve_theme_token("text-muted", ThemeMode::Light));
  // The file name carries the colour without its '#', as in check-ffffff.svg for #ffffff. Copies
  // for different colours can thus lie side by side, and a theme change does not overwrite the
  // other theme's glyphs.
  QString stamp = muted;
  stamp.remove('#');
  const QString chevron = QDir(cache_dir()).filePath("chevron-down-" + stamp + ".svg");
  ASSERT_TRUE(QFileInfo::exists(chevron)) << chevron.toStdString();
  EXPECT_TRUE(qApp->styleSheet().contains("url(\"" + chevron + "\")"));
  QFile file(chevron);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray svg = file.readAll();
  // The icon's stroke colour is written into the copy as a literal value, with no currentColor
  // left for the renderer to resolve.
  EXPECT_TRUE(svg.contains("stroke=\"" + muted.toLatin1() + "\"")) << svg.toStdString();
  EXPECT_FALSE(svg.contains("currentColor"));
  EXPECT_TRUE(QFileInfo::exists(QDir(cache_dir()).filePath("check-ffffff.svg")));

  // Owner-only, the directory and the cache root above it.
  for (const QString& dir : {cache_dir(), QFileInfo(cache_dir()).path()}) {
    auto perms = fs::status(dir.toStdString()).permissions();
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all) << dir.toStdString();
  }

  // An existing copy is reused as it is.
  {
    // The marker text tells reuse from rewriting, since a fresh copy would hold the chevron again.
    // The block closes the file, and so flushes it, before it is read back.
    QFile f(chevron);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("<svg kept/>");
  }
  EXPECT_EQ(glyph_token_value("chevron-down", muted), "url(\"" + chevron + "\")");
  QFile again(chevron);
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("<svg kept/>"));

  // An unknown name and one with a path in it both yield the style sheet word none, not a link to
  // a file that does not exist.
  EXPECT_EQ(glyph_token_value("no-such-icon", "#000000"), "none");
  EXPECT_EQ(glyph_token_value("../qss/dark", "#000000"), "none");

  // Without a cache directory the glyphs are left out rather than written elsewhere.
  const fs::path blocker = cache.path() / "a-file";
  // A regular file stands where the cache root should be, so no directory can be made below it,
  // whatever rights the test runs with.
  test::write_file(blocker, "x");
  ScopedEnv blocked{"XDG_CACHE_HOME", blocker.c_str()};
  EXPECT_EQ(glyph_token_value("chevron-up", "#123456"), "none");
}

TEST_F(ThemeTest, TheFontChainReachesAChineseFont) {
  const QStringList chain = application_font_families();
  ASSERT_FALSE(chain.isEmpty());
  // removeDuplicates returns how many entries it took out, here from a copy, so 0 means that no
  // family is listed twice.
  EXPECT_EQ(QStringList(chain).removeDuplicates(), 0);
  bool chinese = false;
  for (const QString& family : chain) {
    // Each family must be installed, so this test passes only on a machine with a font that covers
    // Simplified Chinese.
    EXPECT_TRUE(QFontDatabase::hasFamily(family)) << family.toStdString();
    chinese = chinese || QFontDatabase::writingSystems(family).contains(QFontDatabase::SimplifiedChinese);
  }
  EXPECT_TRUE(chinese) << chain.join(", ").toStdString();
  EXPECT_EQ(build_application_font().families(), chain);

  const QFont mono = build_mono_font();
  EXPECT_TRUE(mono.fixedPitch());
  EXPECT_EQ(mono.pointSize(), FONT_SIZE_MONO);
  // The fixed count and first name hold whatever fonts are installed, unlike the chain above,
  // whose families must all be present.
  EXPECT_EQ(mono.families().size(), 14);
  EXPECT_EQ(mono.families().front(), "Cascadia Mono");
  EXPECT_EQ(build_mono_font(9).pointSize(), 9);
}

TEST_F(ThemeTest, TheConfiguredThemeSetsTheIconColourFirst) {
  apply_configured_theme(vmap({{"theme", "light"}}));
  EXPECT_EQ(icon_color().toStdString(), resolve_theme_token("icon-default", ThemeMode::Light));
  EXPECT_EQ(palette_theme_mode(), ThemeMode::Light);
  // Only the exact word selects light: a null, a number and the capitalised "Light" all end in
  // dark. The light theme applied before makes the first round a real change of mode.
  for (const Value& setting : {Value("dark"), Value(), Value(3), Value("Light")}) {
    apply_configured_theme(vmap({{"theme", setting}}));
    EXPECT_EQ(palette_theme_mode(), ThemeMode::Dark) << setting.debug_string();
    EXPECT_EQ(icon_color().toStdString(), resolve_theme_token("icon-default", ThemeMode::Dark));
  }
}

TEST_F(ThemeTest, ApplyingAThemeEmptiesTheIconCache) {
  set_icon_color("#334155");
  // Copies of one QIcon share their cacheKey, so an equal key means the cached icon came back and
  // a different one that it was built again.
  const qint64 before = get_icon(Icons::PLUS, 16).cacheKey();
  EXPECT_EQ(get_icon(Icons::PLUS, 16).cacheKey(), before) << "cached";
  apply_light_theme();
  EXPECT_NE(get_icon(Icons::PLUS, 16).cacheKey(), before);
}

TEST(ThemeSettingTest, AutoFollowsThePlatformPaletteAndTheOthersAreFixed) {
  QPalette light;
  light.setColor(QPalette::Window, QColor("#f4f4f4"));
  QPalette dark;
  dark.setColor(QPalette::Window, QColor("#202020"));
  struct Case {
    const char* setting;
    // A reference to one of the palettes above, which outlive the table.
    const QPalette& platform;
    ThemeMode mode;
  } cases[] = {
      {"auto", light, ThemeMode::Light}, {"auto", dark, ThemeMode::Dark},   {"light", dark, ThemeMode::Light},
      {"dark", light, ThemeMode::Dark},  {"", light, ThemeMode::Dark},      {"Auto", light, ThemeMode::Dark},
  };
  // The empty setting and "Auto" are paired with a light platform and still give dark, so an
  // unrecognised word falls back to dark and does not follow the platform.
  for (const Case& c : cases)
    EXPECT_EQ(theme_mode_for_setting(c.setting, c.platform), c.mode) << c.setting;
}

}  // namespace
}  // namespace tundrel
