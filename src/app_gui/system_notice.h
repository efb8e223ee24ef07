// System notices: the one mapping in which every pane reports what just
// happened. The AI panel keeps them and hands them to the agent; their text
// also goes to the status bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/base/value.h"

namespace tundrel {

inline constexpr std::int64_t SYSTEM_NOTICE_DEFAULT_TIMEOUT_MS = 2000;

// {type "system_notice", code, level, text, source, timeout_ms[, details][, data]}
// in that order. An empty code, level or source takes its default ("notice",
// "info", "app"); a timeout of none (or one that is not a number) is 0;
// `details` is kept only when non-empty (texts of other values), `data` only
// when it is a mapping.
Value build_system_notice(std::string_view code, std::string_view text, std::string_view level = "info",
                          std::string_view source = "app",
                          std::optional<std::int64_t> timeout_ms = SYSTEM_NOTICE_DEFAULT_TIMEOUT_MS,
                          const Value& details = Value(), const Value& data = Value());
// The same with the timeout as any value (a number, a numeric text, or none).
Value build_system_notice_from(std::string_view code, std::string_view text, std::string_view level,
                               std::string_view source, const Value& timeout_ms, const Value& details = Value(),
                               const Value& data = Value());

// A notice from an operation event: a notice as it is (missing keys given their
// defaults), one of the older event shapes converted, or none.
std::optional<Value> coerce_system_notice(const Value& event);

}  // namespace tundrel
