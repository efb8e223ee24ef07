/*
 * Computes colours as plain numbers and texts. parse_color is the entry for colour texts: the
 * contrast choice and the cell tint both go through it and fall back to fixed colours when it
 * gives nothing. The value colours rest on one shared map behind a mutex: build_color_palette
 * replaces it whole, and cell_color reads it, turning to a hash while it is empty. A lookup made
 * before the options are set can therefore give another colour than one made after.
 */
#include "app_gui/theme_colors.h"
#include "lib/base/helpers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>

namespace tundrel {

namespace {

// -1 marks a character that is not a hexadecimal digit; channel turns it into nullopt.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` hexadecimal digits from `s`, scaled to 0-255.
std::optional<int> channel(std::string_view s, std::size_t digits) {
  // `s` must hold at least `digits` characters, as there is no check here; parse_color ensures it
  // by its switch on the length.
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    int d = hex_digit(s[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + d;
  }
  // One digit is doubled: f is 15, and 15 * 17 = 255. Longer forms keep their top eight bits, so
  // fff (4095 >> 4) and ffff (65535 >> 8) both give 255. The default case serves four digits.
  switch (digits) {
    case 1:
      return value * 17;
    case 2:
      return value;
    case 3:
      return value >> 4;
    default:
      return value >> 8;
  }
}

// Names must be written in lower case, since parse_color lower-cases its input and then compares
// exactly.
struct NamedColor {
  const char* name;
  Rgb color;
};

// The names the theme files and callers use; Qt reads the same ones.
constexpr NamedColor NAMED_COLORS[] = {
    {"black", {0, 0, 0}},          {"white", {255, 255, 255}},    {"red", {255, 0, 0}},
    {"green", {0, 128, 0}},        {"lime", {0, 255, 0}},         {"blue", {0, 0, 255}},
    {"yellow", {255, 255, 0}},     {"cyan", {0, 255, 255}},       {"aqua", {0, 255, 255}},
    {"magenta", {255, 0, 255}},    {"fuchsia", {255, 0, 255}},    {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},     {"darkgray", {169, 169, 169}}, {"darkgrey", {169, 169, 169}},
    {"lightgray", {211, 211, 211}}, {"lightgrey", {211, 211, 211}}, {"silver", {192, 192, 192}},
    {"orange", {255, 165, 0}},     {"purple", {128, 0, 128}},     {"navy", {0, 0, 128}},
    {"teal", {0, 128, 128}},       {"maroon", {128, 0, 0}},       {"olive", {128, 128, 0}},
    {"transparent", {0, 0, 0}},
};


// Undoes the sRGB transfer curve, which is a straight line near black and a power curve above it.
// relative_luminance needs linear values for its weighted sum; 0 gives 0 and 255 gives 1.
double linearise(int channel_value) {
  double c = channel_value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Guards the map in palette(). Use the reference palette() returns under this lock, since another
// thread may swap the contents.
std::mutex palette_mutex;
std::map<std::string, std::string>& palette() {
  static std::map<std::string, std::string> p;
  return p;
}

}  // namespace

std::optional<Rgb> parse_color(std::string_view text) {
  std::string_view s = trim_space_tab_newline(text);
  if (s.empty()) return std::nullopt;
  if (s.front() == '#') {
    s.remove_prefix(1);
    std::size_t digits = 0;
    std::size_t offset = 0;
    switch (s.size()) {
      case 3:
        digits = 1;
        break;
      case 6:
        digits = 2;
        break;
      case 8:  // #aarrggbb
        digits = 2;
        offset = 2;
        // The alpha pair is dropped but must still be hexadecimal, so #zz112233 is refused.
        if (!channel(s, 2)) return std::nullopt;
        break;
      case 9:
        digits = 3;
        break;
      case 12:
        digits = 4;
        break;
      default:
        return std::nullopt;
    }
    // channel reads just the first `digits` characters of what substr leaves. For #80ff0000, with
    // two digits and offset 2, red comes from ff, and green and blue from 00.
    auto r = channel(s.substr(offset), digits);
    auto g = channel(s.substr(offset + digits), digits);
    auto b = channel(s.substr(offset + 2 * digits), digits);
    if (!r || !g || !b) return std::nullopt;
    return Rgb{*r, *g, *b};
  }
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const NamedColor& named : NAMED_COLORS)
    if (lower == named.name) return named.color;
  return std::nullopt;
}

std::string color_hex(const Rgb& c) {
  static const char* digits = "0123456789abcdef";
  std::string out = "#";
  for (int v : {c.r, c.g, c.b}) {
    // Without the clamp, a channel outside 0-255 would index past the sixteen digits.
    v = std::clamp(v, 0, 255);
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

double relative_luminance(const Rgb& c) {
  // The weights add up to 1, so white gives 1 and black 0.
  return 0.2126 * linearise(c.r) + 0.7152 * linearise(c.g) + 0.0722 * linearise(c.b);
}

double contrast_ratio(double a, double b) {
  double lighter = std::max(a, b);
  double darker = std::min(a, b);
  // The added 0.05 keeps the divisor above zero for black. Equal luminances give 1, and white
  // against black gives 1.05 / 0.05 = 21.
  return (lighter + 0.05) / (darker + 0.05);
}

std::string pick_contrasting_text_color(std::string_view background, std::string_view light, std::string_view dark) {
  static const Rgb default_light{255, 255, 255};
  static const Rgb default_dark{15, 23, 42};
  auto bg = parse_color(background);
  if (!bg) return color_hex(default_dark);
  Rgb light_color = parse_color(light).value_or(default_light);
  Rgb dark_color = parse_color(dark).value_or(default_dark);
  double lb = relative_luminance(*bg);
  double light_ratio = contrast_ratio(relative_luminance(light_color), lb);
  double dark_ratio = contrast_ratio(relative_luminance(dark_color), lb);
  // The winner is written as six-digit hex whatever form it came in, so "white" comes back as
  // "#ffffff".
  return color_hex(light_ratio >= dark_ratio ? light_color : dark_color);
}

Rgb get_theme_color(std::string_view name, bool dark) {
  struct Status {
    const char* name;
    Rgb dark;
    Rgb light;
  };
  static constexpr Status statuses[] = {
      {"success", {34, 197, 94}, {21, 128, 61}},
      {"warning", {245, 158, 11}, {180, 83, 9}},
      {"error", {239, 68, 68}, {185, 28, 28}},
      {"muted", {148, 163, 184}, {100, 116, 139}},
  };
  for (const Status& s : statuses)
    if (name == s.name) return dark ? s.dark : s.light;
  return {128, 128, 128};
}

const std::vector<PaletteEntry>& theme_palette(ThemeMode mode) {
  using R = PaletteRole;
  // Disabled entries stand after the general entry of the same role. Keep that order: code that
  // applies a general entry to all groups would otherwise overwrite the disabled colour.
  static const std::vector<PaletteEntry> dark = {
      {R::Window, false, {15, 23, 36}},
      {R::WindowText, false, {230, 241, 255}},
      {R::Base, false, {19, 32, 51}},
      {R::AlternateBase, false, {15, 23, 36}},
      {R::ToolTipBase, false, {230, 241, 255}},
      {R::ToolTipText, false, {19, 32, 51}},
      {R::Text, false, {230, 241, 255}},
      {R::Button, false, {27, 42, 63}},
      {R::ButtonText, false, {230, 241, 255}},
      {R::BrightText, false, {255, 0, 0}},
      {R::Link, false, {99, 179, 255}},
      {R::Highlight, false, {99, 179, 255}},
      {R::HighlightedText, false, {255, 255, 255}},
      {R::Text, true, {109, 130, 152}},
      {R::ButtonText, true, {109, 130, 152}},
      {R::PlaceholderText, false, {109, 130, 152}},
  };
  static const std::vector<PaletteEntry> light = {
      {R::Window, false, {247, 250, 252}},
      {R::WindowText, false, {15, 23, 42}},
      {R::Base, false, {241, 246, 251}},
      {R::AlternateBase, false, {247, 250, 252}},
      {R::ToolTipBase, false, {15, 23, 42}},
      {R::ToolTipText, false, {255, 255, 255}},
      {R::Text, false, {15, 23, 42}},
      {R::Button, false, {255, 255, 255}},
      {R::ButtonText, false, {15, 23, 42}},
      {R::BrightText, false, {255, 0, 0}},
      {R::Link, false, {43, 127, 229}},
      {R::Highlight, false, {43, 127, 229}},
      {R::HighlightedText, false, {255, 255, 255}},
      {R::Text, true, {148, 163, 184}},
      {R::ButtonText, true, {148, 163, 184}},
      {R::PlaceholderText, false, {148, 163, 184}},
  };
  return mode == ThemeMode::Dark ? dark : light;
}

void build_color_palette(const std::vector<std::string>& options) {
  // The new map is built before the lock is taken, so readers wait just for the swap. A text
  // listed twice takes the colour of its last position: in "a", "b", "a", the text "a" gets cycle
  // entry 2.
  std::map<std::string, std::string> next;
  for (std::size_t i = 0; i < options.size(); ++i) next[options[i]] = COLOR_CYCLE[i % COLOR_CYCLE.size()];
  std::lock_guard<std::mutex> lock(palette_mutex);
  palette().swap(next);
}

void build_color_palette(const Value& options) {
  std::vector<std::string> texts;
  // A null option still takes a place, as an empty text, so the options after it keep the cycle
  // entry of their index.
  if (options.is_list())
    for (const Value& option : options.as_list()) texts.push_back(option.is_null() ? std::string() : option.text());
  build_color_palette(texts);
}

std::string cell_color(std::string_view value) {
  if (value.empty()) return NEUTRAL_COLOR;
  {
    std::lock_guard<std::mutex> lock(palette_mutex);
    const auto& p = palette();
    // An empty map means that no options are set; the value then falls through to the hash, which
    // needs no lock.
    if (!p.empty()) {
      auto it = p.find(std::string(value));
      return it == p.end() ? std::string(NEUTRAL_COLOR) : it->second;
    }
  }
  // FNV-1a: a fixed hash, so a value keeps its colour from one run to the next.
  std::uint64_t h = 1469598103934665603ull;
  // Reading bytes as unsigned char keeps the result the same whether or not plain char is signed.
  for (unsigned char c : value) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return COLOR_CYCLE[h % COLOR_CYCLE.size()];
}

std::string cell_color(const Value& value) {
  if (value.is_null()) return NEUTRAL_COLOR;
  if (value.is_string()) return cell_color(value.as_string());
  // The view is used up within this statement, so even a temporary text would live long enough.
  return cell_color(std::string_view(value.text()));
}

Rgb cell_tint(std::string_view color, ThemeMode mode) {
  const Rgb background = mode == ThemeMode::Dark ? Rgb{0x1e, 0x29, 0x3b} : Rgb{0xff, 0xff, 0xff};
  const double weight = mode == ThemeMode::Dark ? 0.25 : 0.18;
  // value_or evaluates its argument even when `color` parses, so NEUTRAL_COLOR must stay a text
  // that parse_color accepts.
  Rgb c = parse_color(color).value_or(*parse_color(NEUTRAL_COLOR));
  // For a red of 143, dark gives 30 * 0.75 + 143 * 0.25 = 58.25, so 58, and light gives 255 * 0.82
  // + 143 * 0.18 = 234.84, so 234. The two weights add up to 1, so the result stays within 0-255.
  auto blend = [weight](int bg, int fg) { return static_cast<int>(bg * (1.0 - weight) + fg * weight); };
  return {blend(background.r, c.r), blend(background.g, c.g), blend(background.b, c.b)};
}

}  // namespace tundrel
