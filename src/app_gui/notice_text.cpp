/*
 * Words a notice from the core in the current language and packs it as a system notice, falling
 * back to the notice's own text where the translation cannot serve.
 */
#include "app_gui/notice_text.h"

#include "app_gui/i18n.h"
#include "app_gui/system_notice.h"

namespace tundrel {

std::string notice_translation_key(std::string_view code) { return "notices." + std::string(code); }

std::string notice_text(const Notice& notice) {
  // The empty default tells a missing translation apart; a pattern without braces needs no values
  // and is returned as it stands.
  const std::string pattern = tr(notice_translation_key(notice.code), "");
  if (pattern.empty()) return notice.text;
  if (pattern.find('{') == std::string::npos) return pattern;
  const Value params = notice.params.is_map() ? notice.params : Value::make_map();
  std::string line = format_placeholders(pattern, params);
  // An unfilled translation would show its braces: the core's line says more.
  return line == pattern ? notice.text : line;
}

Value system_notice_of(const Notice& notice, std::string_view source) {
  return build_system_notice(notice.code, notice_text(notice), notice_level_name(notice.level), source,
                             SYSTEM_NOTICE_DEFAULT_TIMEOUT_MS, Value(),
                             notice.params.is_map() ? notice.params : Value::make_map());
}

}  // namespace tundrel
