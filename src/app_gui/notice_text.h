// The window's words for the core's notices: the core reports a code and the
// values of its text (lib/base/notice.h); here they become a line in the
// current language.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/notice.h"
#include "lib/base/value.h"

namespace tundrel {

// "notices." + code: the translation key of a notice code.
std::string notice_translation_key(std::string_view code);

// The translation of the notice's code filled with its values; the notice's
// own text when there is no translation or a value the translation names is
// missing.
std::string notice_text(const Notice& notice);

// A system notice of it (code, level, the translated text, source, data: the
// values), for the status bar and the AI panel.
Value system_notice_of(const Notice& notice, std::string_view source = "file_store");

}  // namespace tundrel
