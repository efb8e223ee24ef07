/*
 * Turns theme tokens and a cell's colour into finished CellLook values and hands out references to
 * cached copies. A lookup takes the cache lock, builds the look on a miss and returns a reference
 * to the stored object. While building, a token's text goes through parse_theme_color, and a text
 * that yields no valid colour is replaced by the fallback for the mode. Clearing empties the
 * lookup maps but keeps the old looks alive, so pointers already held by cells stay good while
 * later lookups build fresh ones.
 */
#include "app_gui/ui/overview/cell_look.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <vector>

#include "app_gui/theme_tokens.h"

namespace tundrel::overview {

namespace {

// Used when a theme file lacks a token; the values the shipped themes give.
struct TokenFallback {
  const char* token;
  const char* dark;
  const char* light;
};
constexpr TokenFallback TOKEN_FALLBACKS[] = {
    {"accent", "#63b3ff", "#2b7fe5"},
    {"cell-occupied-hairline", "#e6f1ff", "#0f172a"},
    {"cell-empty-fresh-text", "#5f7690", "#94a3b8"},
    {"cell-empty-fresh-border", "#2c405a", "#cbd5e1"},
    {"cell-empty-fresh-selected-bg", "#1d3a5c", "#dbeafe"},
    {"cell-empty-fresh-selected-text", "#cfe6ff", "#1e3a8a"},
    {"border-strong", "#3a5170", "#b4c3d5"},
    {"background-raised", "#1b2a3f", "#ffffff"},
    {"text-weak", "#6d8298", "#94a3b8"},
};

// Comparing through string_view matches the characters of the token, not its pointer. Any mode
// other than Light takes the dark column.
const char* fallback_for(std::string_view token, ThemeMode mode) {
  for (const TokenFallback& f : TOKEN_FALLBACKS)
    if (token == f.token) return mode == ThemeMode::Light ? f.light : f.dark;
  return "";
}

QColor token_color(const char* token, ThemeMode mode) {
  return theme_token_color(token, mode, fallback_for(token, mode));
}

// Looks are never destroyed: cells hold pointers to them, so a cleared cache
// keeps its old entries alive here instead of freeing them.
struct LookCaches {
  // Guards both maps and the retired list; take it before touching any of them.
  std::mutex mutex;
  std::map<std::tuple<std::string, bool, ThemeMode>, std::unique_ptr<CellLook>> occupied;
  std::map<std::pair<bool, ThemeMode>, std::unique_ptr<CellLook>> empty;
  std::vector<std::unique_ptr<CellLook>> retired;
};

LookCaches& look_caches() {
  static LookCaches* caches = new LookCaches;  // outlives every widget at exit
  return *caches;
}

// The text colour is picked against the tint that is painted, not against the raw colour passed
// in. A selected look leaves the hover fields at their defaults, so it does not change under the
// mouse.
CellLook build_occupied_look(const std::string& color, bool selected, ThemeMode mode) {
  CellLook look;
  const Rgb tint = cell_tint(color, mode);
  look.background = QColor(tint.r, tint.g, tint.b);
  look.text = parse_theme_color(QString::fromStdString(pick_contrasting_text_color(color_hex(tint))));
  look.border = selected ? token_color("cell-occupied-hairline", mode) : QColor(Qt::transparent);
  look.border_width = 1;
  look.font_weight = 500;
  if (!selected) {
    look.hover_border = token_color("accent", mode);
    look.hover_border_width = 2;
  }
  return look;
}

CellLook build_empty_look(bool selected, ThemeMode mode) {
  CellLook look;
  look.border_width = 1;
  // Returns before the hover fields are set: a selected empty cell keeps its look under the mouse.
  if (selected) {
    look.background = token_color("cell-empty-fresh-selected-bg", mode);
    look.text = token_color("cell-empty-fresh-selected-text", mode);
    look.border = QColor(Qt::transparent);
    return look;
  }
  look.background = QColor(Qt::transparent);
  look.text = token_color("cell-empty-fresh-text", mode);
  look.border = token_color("cell-empty-fresh-border", mode);
  look.dashed = true;
  look.hover_border = token_color("border-strong", mode);
  look.hover_border_width = 1;
  look.hover_background = token_color("background-raised", mode);
  look.hover_text = token_color("text-weak", mode);
  return look;
}

// Rounds, then clamps to 0-255: "127.6" gives 128 and "300" gives 255. Text that is no number
// gives 0 with *ok false, so callers must check the flag; ok must not be null because it is read
// back here.
int channel(const QString& text, bool* ok) {
  const double v = text.trimmed().toDouble(ok);
  return *ok ? std::clamp(static_cast<int>(std::lround(v)), 0, 255) : 0;
}

}  // namespace

QColor parse_theme_color(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return {};
  // Three comma-separated parts and an optional fourth, which is accepted after "rgb(" as well as
  // "rgba(". The parts are captured loosely; channel() decides whether they are numbers.
  static const QRegularExpression functional(
      QStringLiteral("^rgba?\\(\\s*([^,]+),\\s*([^,]+),\\s*([^,)]+)(?:,\\s*([^)]+))?\\)$"),
      QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = functional.match(t);
  if (m.hasMatch()) {
    bool ok_r = false, ok_g = false, ok_b = false;
    // One flag per channel, because all three are converted before any is checked and a shared
    // flag would keep just one result.
    QColor c(channel(m.captured(1), &ok_r), channel(m.captured(2), &ok_g), channel(m.captured(3), &ok_b));
    if (!ok_r || !ok_g || !ok_b) return {};
    QString a = m.captured(4).trimmed();
    // The spelling picks the scale: "50%" and "0.5" both mean half, while "128" is 128 of 255. The
    // decimal point matters: "1.0" is opaque, but "1" is alpha 1 of 255 and almost invisible.
    if (!a.isEmpty()) {
      bool ok = false;
      if (a.endsWith(QLatin1Char('%'))) {
        a.chop(1);
        const double pct = a.toDouble(&ok);
        if (!ok) return {};
        c.setAlphaF(static_cast<float>(std::clamp(pct / 100.0, 0.0, 1.0)));
      } else if (a.contains(QLatin1Char('.'))) {
        const double f = a.toDouble(&ok);
        if (!ok) return {};
        c.setAlphaF(static_cast<float>(std::clamp(f, 0.0, 1.0)));
      } else {
        c.setAlpha(channel(a, &ok));
        if (!ok) return {};
      }
    }
    return c;
  }
  // Handles hex forms and colour names. Qt reads eight hex digits as #AARRGGBB, alpha first,
  // unlike CSS.
  QColor c = QColor::fromString(t);
  return c.isValid() ? c : QColor();
}

QColor theme_token_color(const char* token, ThemeMode mode, const char* fallback) {
  QColor c = parse_theme_color(QString::fromStdString(resolve_theme_token(token, mode)));
  return c.isValid() ? c : parse_theme_color(QString::fromUtf8(fallback));
}

// The lock is held while the look is built, so two threads cannot build the same entry twice. The
// mutex is not recursive, so the build functions must not call back into these lookups. The
// reference outlives the lock because the look sits on the heap behind a unique_ptr.
const CellLook& occupied_cell_look(const std::string& color, bool selected, ThemeMode mode) {
  LookCaches& caches = look_caches();
  std::lock_guard<std::mutex> lock(caches.mutex);
  auto key = std::make_tuple(color, selected, mode);
  auto it = caches.occupied.find(key);
  if (it == caches.occupied.end())
    it = caches.occupied
             .emplace(std::move(key), std::make_unique<CellLook>(build_occupied_look(color, selected, mode)))
             .first;
  return *it->second;
}

const CellLook& empty_cell_look(bool selected, ThemeMode mode) {
  LookCaches& caches = look_caches();
  std::lock_guard<std::mutex> lock(caches.mutex);
  const auto key = std::make_pair(selected, mode);
  auto it = caches.empty.find(key);
  if (it == caches.empty.end())
    it = caches.empty.emplace(key, std::make_unique<CellLook>(build_empty_look(selected, mode))).first;
  return *it->second;
}

void clear_cell_look_caches() {
  LookCaches& caches = look_caches();
  std::lock_guard<std::mutex> lock(caches.mutex);
  // Moving the unique_ptr changes its owner, not the address of the look, so pointers held by
  // cells stay valid. It leaves null pointers in the maps, which a lookup would dereference, so
  // the maps must be cleared before the lock is released.
  for (auto& [key, look] : caches.occupied) caches.retired.push_back(std::move(look));
  for (auto& [key, look] : caches.empty) caches.retired.push_back(std::move(look));
  caches.occupied.clear();
  caches.empty.clear();
}

}  // namespace tundrel::overview
