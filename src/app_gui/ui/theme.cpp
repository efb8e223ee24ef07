/*
 * Puts a light or dark theme on the whole application. apply_configured_theme() turns the setting
 * into a mode and sets the icon colour; apply_theme() then installs style, font, palette and style
 * sheet and empties the icon and cell caches. The style sheet gets its arrows and check mark as
 * file URLs, which glyph_token_value() produces by writing tinted SVG copies to the cache
 * directory. Three things last for the whole run: the mode applied last, the CJK family loaded
 * from a file, and the platform palette remembered for "auto". Applying a theme belongs on the GUI
 * thread; other threads may only ask for the mode.
 */
#include "app_gui/ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QThread>

#include <atomic>
#include <filesystem>

#include "app_gui/ui/icons.h"
#include "app_gui/ui/overview/cell_look.h"

namespace tundrel {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The core side asks the palette; registered before main(), see ThemeModeProbeRegistration.
const ThemeModeProbeRegistration palette_probe{&palette_theme_mode};

// -1 until a theme is applied, else the ThemeMode.
std::atomic<int> last_applied_mode{-1};

QPalette::ColorRole qt_role(PaletteRole role) {
  // There is no default label, so a compiler that checks switches can report a role added without
  // a case.
  switch (role) {
    case PaletteRole::Window: return QPalette::Window;
    case PaletteRole::WindowText: return QPalette::WindowText;
    case PaletteRole::Base: return QPalette::Base;
    case PaletteRole::AlternateBase: return QPalette::AlternateBase;
    case PaletteRole::ToolTipBase: return QPalette::ToolTipBase;
    case PaletteRole::ToolTipText: return QPalette::ToolTipText;
    case PaletteRole::Text: return QPalette::Text;
    case PaletteRole::Button: return QPalette::Button;
    case PaletteRole::ButtonText: return QPalette::ButtonText;
    case PaletteRole::BrightText: return QPalette::BrightText;
    case PaletteRole::Link: return QPalette::Link;
    case PaletteRole::Highlight: return QPalette::Highlight;
    case PaletteRole::HighlightedText: return QPalette::HighlightedText;
    case PaletteRole::PlaceholderText: return QPalette::PlaceholderText;
  }
  return QPalette::Window;
}

QStringList platform_font_families() {
#if defined(Q_OS_MACOS)
  return {"SF Pro Text", "SF Pro Display", "Helvetica Neue", "Arial", "Inter"};
#elif defined(Q_OS_WIN)
  return {"Segoe UI Variable", "Segoe UI", "Arial", "Inter"};
#else
  return {"Inter", "Noto Sans", "Cantarell", "Ubuntu", "DejaVu Sans", "Arial"};
#endif
}

// The order is the preference, since loaded_cjk_family() stops at the first file that loads. Paths
// of other systems may stay in the list because files that do not exist are skipped.
QStringList cjk_font_files() {
  QString windir = qEnvironmentVariable("WINDIR");
  if (windir.isEmpty()) windir = QStringLiteral("C:\\Windows");
  const QString fonts = QDir(windir).filePath(QStringLiteral("Fonts"));
  QStringList files;
  for (const char* name : {"msyh.ttc", "msyhbd.ttc", "simhei.ttf", "simsun.ttc"})
    files << QDir(fonts).filePath(QString::fromLatin1(name));
  files << "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Bold.ttc" << "/usr/share/fonts/noto-cjk/NotoSansCJK-Bold.ttc"
        << "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc"
        << "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc"
        << "/usr/share/fonts/google-droid/DroidSansFallback.ttf"
        << "/usr/share/fonts/truetype/droid/DroidSansFallback.ttf"
        << "/usr/share/fonts/wqy-microhei/wqy-microhei.ttc";
  return files;
}

// The first CJK font file that exists and loads, once per run.
QString loaded_cjk_family() {
  // The static also remembers a failure: if no file loads, the empty result stands until the
  // program is restarted.
  static const QString family = [] {
    for (const QString& file : cjk_font_files()) {
      if (!QFileInfo::exists(file)) continue;
      int id = QFontDatabase::addApplicationFont(file);
      if (id < 0) continue;
      const QStringList families = QFontDatabase::applicationFontFamilies(id);
      if (!families.isEmpty()) return families.front();
    }
    return QString();
  }();
  return family;
}

QSet<QString> installed_families() {
  QSet<QString> out;
  for (const QString& family : QFontDatabase::families()) out.insert(family.toLower());
  return out;
}

bool restrict_to_owner(const QString& dir) {
  std::error_code ec;
  std::filesystem::permissions(dir.toStdString(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return !ec;
}

}  // namespace

ThemeMode palette_theme_mode() {
  QCoreApplication* app = QCoreApplication::instance();
  // The cast also fails for a null instance and for a plain QCoreApplication, neither of which has
  // a palette to ask.
  if (!qobject_cast<QGuiApplication*>(app)) return ThemeMode::Dark;
  // A worker must not touch the palette, so it reads the atomic that apply_theme() stores. Before
  // the first theme it gets Dark, whatever the palette looks like.
  if (QThread::currentThread() != app->thread()) {
    const int applied = last_applied_mode.load();
    return applied < 0 ? ThemeMode::Dark : static_cast<ThemeMode>(applied);
  }
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? ThemeMode::Dark : ThemeMode::Light;
}

QPalette build_theme_palette(ThemeMode mode) {
  QPalette palette;
  // setColor() without a group writes the active, inactive and disabled colours together. An entry
  // for the disabled state therefore counts only if it comes after the general entry of the same
  // role; the other way round it would be overwritten.
  for (const PaletteEntry& entry : theme_palette(mode)) {
    const QColor color(entry.color.r, entry.color.g, entry.color.b);
    if (entry.disabled)
      palette.setColor(QPalette::Disabled, qt_role(entry.role), color);
    else
      palette.setColor(qt_role(entry.role), color);
  }
  return palette;
}

QStringList application_font_families() {
  const QSet<QString> installed = installed_families();
  const QString loaded = loaded_cjk_family();
  // The installed families were listed before the CJK file was loaded, so on the first call its
  // family can be missing from that set. The comparison with `loaded` lets it through.
  auto usable = [&](const QString& family) {
    return !family.isEmpty() && (installed.contains(family.toLower()) || family == loaded);
  };
  QString primary;
  for (const QString& family : platform_font_families()) {
    if (installed.contains(family.toLower())) {
      primary = family;
      break;
    }
  }
  // None of the platform's families is installed: start from the font the application has now.
  if (primary.isEmpty()) primary = QApplication::font().family();
  QStringList candidates;
  candidates << primary << platform_font_families();
  candidates << "Roboto" << "Cantarell" << "DejaVu Sans" << "Microsoft YaHei UI" << "Microsoft YaHei" << "PingFang SC"
             << "Hiragino Sans GB" << "Noto Sans CJK SC" << loaded << "SimHei" << "SimSun";
  QStringList chain;
  QSet<QString> seen;
  // Keeps the first mention of each usable family, ignoring case. On Windows without "Segoe UI
  // Variable" the primary is "Segoe UI"; the platform list then adds neither the missing family
  // nor "Segoe UI" again, and goes on with "Arial".
  for (const QString& family : candidates) {
    if (!usable(family) || seen.contains(family.toLower())) continue;
    seen.insert(family.toLower());
    chain << family;
  }
  return chain;
}

QFont build_application_font() {
  QFont font = QApplication::font();
  const QStringList chain = application_font_families();
  if (!chain.isEmpty()) {
    font.setFamily(chain.front());
    // The full list is set after the single family, so the whole chain stands.
    font.setFamilies(chain);
  }
  font.setPointSize(FONT_POINT_SIZE);
  return font;
}

QFont build_mono_font(int point_size) {
  QFont font;
  QStringList families;
  for (const std::string& family : MONO_FONT_FAMILIES) families << qs(family);
  font.setFamily(families.front());
  font.setFamilies(families);
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  // QFont accepts only point sizes above zero, so zero or a negative size means the default.
  font.setPointSize(point_size > 0 ? point_size : FONT_SIZE_MONO);
  return font;
}

QString glyph_cache_dir() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  if (base.isEmpty()) return QString();
  const QString dir = QDir(base).filePath(QStringLiteral("tundrel-qss-icons"));
  // Only this user may put pictures where the style sheet loads them from.
  for (const QString& level : {base, dir}) {
    if (!QFileInfo(level).isDir() && !QDir().mkpath(level)) return QString();
    if (!restrict_to_owner(level)) return QString();
  }
  return dir;
}

QString glyph_token_value(const QString& icon_name, const QString& color) {
  static const QString none = QStringLiteral("none");
  std::optional<QByteArray> svg = icon_svg(icon_name);
  if (!svg) return none;
  const QString dir = glyph_cache_dir();
  if (dir.isEmpty()) return none;
  QString stamp;
  // Only letters and digits go into the file name: "#64748b" becomes "64748b". Icon name and
  // colour together identify a copy, so it is written once and then reused.
  for (QChar c : color)
    if (c.isLetterOrNumber()) stamp += c;
  const QString path = QDir(dir).filePath(icon_name + QLatin1Char('-') + stamp + QStringLiteral(".svg"));
  if (!QFileInfo::exists(path)) {
    // QSaveFile writes to a temporary file and renames it in commit(), so no half-written SVG
    // appears under the final name. A failed write() makes commit() return false, which is why its
    // own result is not checked.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return none;
    file.write(tint_svg(*svg, color));
    if (!file.commit()) return none;
  }
  // Forward slashes, because a backslash starts an escape in a style sheet; the quotes allow
  // spaces in the path.
  return QStringLiteral("url(\"") + QDir::fromNativeSeparators(path) + QStringLiteral("\")");
}

ThemeDeclarations glyph_token_declarations(ThemeMode mode) {
  const QString muted = qs(resolve_theme_token("text-muted", mode, "#64748b"));
  const QString on_primary = qs(resolve_theme_token("primary-btn-text", mode, "#ffffff"));
  return {
      {"icon-chevron-down", glyph_token_value(QString::fromLatin1(Icons::CHEVRON_DOWN), muted).toStdString()},
      {"icon-chevron-up", glyph_token_value(QString::fromLatin1(Icons::CHEVRON_UP), muted).toStdString()},
      {"icon-check-on-primary", glyph_token_value(QString::fromLatin1(Icons::CHECK), on_primary).toStdString()},
  };
}

void apply_theme(ThemeMode mode) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  // The style goes first, so that nothing it does to the palette can replace ours, and the style
  // sheet goes on after font and palette are in place. A glyph that could not be written is just
  // "none" and does not stop the theme.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setFont(build_application_font());
  QApplication::setPalette(build_theme_palette(mode));
  // Stored once the palette is set, so worker threads are told of a theme that is really in use.
  last_applied_mode.store(static_cast<int>(mode));
  clear_icon_cache();
  app->setStyleSheet(qs(build_theme_stylesheet(mode, glyph_token_declarations(mode))));
  clear_cell_style_caches();
  clear_cell_look_caches();
}

void apply_dark_theme() { apply_theme(ThemeMode::Dark); }
void apply_light_theme() { apply_theme(ThemeMode::Light); }

ThemeMode theme_mode_for_setting(std::string_view setting, const QPalette& platform_palette) {
  // Exactly half counts as dark. A window colour of #f0f0f0 has a lightness of about 0.94 and
  // gives light; #1e1e1e has about 0.12 and gives dark.
  if (setting == "auto")
    return platform_palette.color(QPalette::Window).lightnessF() > 0.5 ? ThemeMode::Light : ThemeMode::Dark;
  return theme_mode_from_setting(setting);
}

void apply_configured_theme(const Value& gui_config) {
  // The platform's palette before any of ours is applied: what "auto" follows.
  static const QPalette platform_palette = QGuiApplication::palette();
  const Value& setting = gui_config.get("theme");
  const ThemeMode mode =
      theme_mode_for_setting(setting.is_string() ? setting.as_string() : std::string_view(), platform_palette);
  const char* fallback = mode == ThemeMode::Light ? "#000000" : "#ffffff";
  // Set before apply_theme(), which empties the icon cache, so icons made from then on take the
  // new colour.
  set_icon_color(qs(resolve_theme_token("icon-default", mode, fallback)));
  apply_theme(mode);
}

}  // namespace tundrel
