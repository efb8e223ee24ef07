/*
 * Compares typed or stored texts with an option field's choices and works out what the popup under
 * the field shows and how high it is. Comparisons that ignore case go through one folding step
 * done by Qt, while the strings handed back keep the spelling of the option list.
 * normalize_choice_options turns the raw option value into the list of texts that the state,
 * filter and match functions take. No state is kept between calls.
 */
#include "app_gui/operations/form_choices.h"

#include <QString>

#include <algorithm>

#include "app_gui/i18n.h"
#include "lib/base/helpers.h"

namespace tundrel {

namespace {

// Case folding for any script: the options are user texts (often Chinese or
// with Greek letters), so plain ASCII lower-casing is not enough.
QString folded(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toCaseFolded();
}

std::string trimmed(std::string_view text) { return std::string(trim_space_tab_newline(text)); }

}  // namespace

std::vector<std::string> normalize_choice_options(const Value& options) {
  std::vector<std::string> out;
  if (!options.is_list()) return out;
  std::vector<QString> seen;
  for (const Value& option : options.as_list()) {
    std::string text = trimmed(scalar_text(option));
    if (text.empty()) continue;
    // The folded text decides what is a repeat, so "HeLa" followed by "hela" leaves only "HeLa" in
    // the result.
    QString key = folded(text);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(text));
  }
  return out;
}

ChoiceTextState choice_text_state(std::string_view text, const std::vector<std::string>& options, bool allow_empty) {
  if (text.empty()) return allow_empty ? ChoiceTextState::acceptable : ChoiceTextState::intermediate;
  const QString typed = folded(text);
  bool prefix = false;
  for (const std::string& option : options) {
    const QString candidate = folded(option);
    // A full match wins over a prefix seen earlier: with "K562-A" and "K562" as options, "k562"
    // first sets prefix and then returns acceptable.
    if (candidate == typed) return ChoiceTextState::acceptable;
    if (candidate.startsWith(typed)) prefix = true;
  }
  return prefix ? ChoiceTextState::intermediate : ChoiceTextState::invalid;
}

std::vector<std::string> filter_choice_options(std::string_view text, const std::vector<std::string>& options) {
  // The text is trimmed here but not in choice_text_state, so " A5" still lists "A549" here while
  // it is no prefix there.
  const QString typed = folded(trimmed(text));
  if (typed.isEmpty()) return options;
  std::vector<std::string> out;
  for (const std::string& option : options)
    if (folded(option).startsWith(typed)) out.push_back(option);
  return out;
}

std::optional<std::string> match_choice_option(std::string_view value, const std::vector<std::string>& options) {
  // The exact pass covers the whole list before any folding, so options that differ only in case
  // can still be told apart.
  for (const std::string& option : options)
    if (option == value) return option;
  const QString wanted = folded(value);
  for (const std::string& option : options)
    if (folded(option) == wanted) return option;
  return std::nullopt;
}

std::vector<std::string> choice_hint_rows(std::string_view field_key) {
  std::vector<std::string> out;
  if (field_key != "cell_line") return out;
  for (const char* key : {tr_key("operations.cellLineOptionsHintLine1"), tr_key("operations.cellLineOptionsHintLine2")}) {
    std::string text = trimmed(t(key));
    if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

int choice_popup_height(int rows, int row_height, int font_height, int frame_width) {
  // Without a usable row height the font decides: a font height of 10 gives max(18, 16) = 18, one
  // of 14 gives 20.
  const int row = row_height > 0 ? row_height : std::max(18, font_height + 6);
  // Negative rows or frames count as 0. Three rows of 20 with a frame of 1 give 3 * 20 + 2 = 62.
  return std::max(0, rows) * row + 2 * std::max(0, frame_width);
}

}  // namespace tundrel
