// Translation lookup: dot-separated keys into the table of the current
// language, with {name} placeholders filled from named arguments.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/value.h"

namespace tundrel {

// Language code and the name the language calls itself.
inline constexpr std::array<std::pair<const char*, const char*>, 2> SUPPORTED_LANGUAGES{{
    {"en", "English"},
    {"zh-CN", "简体中文"},
}};
inline constexpr const char* DEFAULT_LANGUAGE = "zh-CN";

bool is_supported_language(std::string_view code);

// Loads the table of a supported language and makes it current; an unsupported
// code gives false and changes nothing. A missing or unreadable file loads an
// empty table (every lookup then gives its default or its key).
bool set_language(std::string_view code);
// The current code ("en" until a language is set).
std::string get_language();

// The translation table of a language as shipped (empty map when unreadable).
Value load_translation_table(std::string_view code);

// Looks the key up in the current table. A part that meets a non-object, an
// absent leaf or a leaf that is itself an object gives `default_text`, or the
// key itself when there is none. With named arguments (a non-empty map) the
// placeholders are then filled as by format_placeholders.
std::string tr(std::string_view key, std::optional<std::string_view> default_text = std::nullopt,
               const Value& args = Value());
// tr of the key, then the same placeholder filling.
std::string t(std::string_view key, const Value& args = Value());

// Fills "{name}" from the map `args` ("{{" and "}}" stand for braces). A
// placeholder without an argument, or unbalanced braces, give the text unchanged.
std::string format_placeholders(std::string_view text, const Value& args);

// Marks a literal as a translation key where it is not looked up on the spot
// (tables of buttons), so the key check of the tests finds it.
constexpr const char* tr_key(const char* key) { return key; }

}  // namespace tundrel
